/*
 * Lets the user name and shift the cut marks of a stream, and turns them into output files for a
 * cutting job. The marks themselves live in bar_; rows_ and total_ are only text derived from
 * them, rebuilt by RefreshList. Mark names pass through OutputPathOf both when they are checked
 * and when the job is built, so the tested path is the one used.
 */
#include "reserve/cut_editor.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "reserve/names.h"

namespace vantra::reserve {

namespace {
// The casts are needed because tolower is undefined for negative char values.
bool SameIgnoringCase(const std::string& a, const std::string& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
         });
}
std::string LengthText(int64_t seconds, int64_t bytes) {
  return ClockText(seconds) + " (" + std::to_string(bytes >> 20) + "MB)";
}
}  // namespace

std::string ClockText(int64_t s) {
  if (s < 0) s = 0;
  char b[32];
  std::snprintf(b, sizeof b, "%.2lld:%.2lld:%.2lld", static_cast<long long>(s / 3600),
                static_cast<long long>(s / 60 % 60), static_cast<long long>(s % 60));
  return b;
}

std::filesystem::path CutEditor::OutputPathOf(const std::string& name) const {
  std::string part = std::filesystem::path(name).filename().string();
  // Cuts at the first occurrence of the extension, so with ".tp" both "a" and "a.tp" lead to
  // "a.tp". An empty extension is excluded because find would match it at 0 and erase the name.
  const size_t e = ext.empty() ? std::string::npos : part.find(ext);
  if (e != std::string::npos) part.resize(e);
  part = CleanRecordName(part, kMaxNameBytes - ext.size());
  return output_folder / (part + ext);
}

std::string CutEditor::FixMarkName(const std::string& name) const {
  std::string n = OutputPathOf(name).stem().string();
  if (n.empty()) n = "Cut";
  std::error_code ec;
  // A bounded number of "~": a name that long is still a name, and the loop always ends.
  for (int i = 0; i < 64; ++i) {
    const std::filesystem::path p = OutputPathOf(n);
    if (!SameIgnoringCase(p.string(), bar_.CurrentStreamFile()) && !std::filesystem::exists(p, ec)) break;
    // One byte is given up for the "~", so the name stays within the limit when OutputPathOf
    // shortens it again.
    n = CutUtf8(n, kMaxNameBytes - ext.size() - 1) + "~";
  }
  return n;
}

void CutEditor::RefreshList() {
  const int m = std::clamp(bar_.GetMarkCount(), 0, static_cast<int>(kMaxCutMarks));
  rows_.resize(static_cast<size_t>(m));
  int64_t total_s = 0, total_b = 0;
  for (int i = 0; i < m; ++i) {
    const std::string fixed = FixMarkName(bar_.GetMarkName(i));
    // Stored back in the bar so that BuildCutMarks later uses the corrected name.
    bar_.SetMarkName(i, fixed);
    int32_t in = 0, out = 0;
    int64_t pin = 0, pout = 0;
    bar_.GetMarkSeconds(i, &in, &out);
    bar_.GetMarkPositions(i, &pin, &pout);
    // Marks that are not in state 3, or whose end does not follow their start, keep their row but
    // add nothing to the totals.
    const bool whole = bar_.GetMarkState(i) == 3 && in < out;
    const int64_t s = whole ? int64_t{out} - in : 0, b = whole && pout > pin ? pout - pin : 0;
    total_s += s;
    total_b += b;
    rows_[static_cast<size_t>(i)] = {fixed, ClockText(in), ClockText(out), LengthText(s, b)};
  }
  total_ = LengthText(total_s, total_b);
}

// Refuses a name that is taken, where FixMarkName would alter it. The stored name is the cleaned
// stem, which can differ from the typed text.
bool CutEditor::EndNameEdit(int index, const std::string& text) {
  if (index < 0 || index >= bar_.GetMarkCount()) return false;
  const size_t a = text.find_first_not_of(" \t"), b = text.find_last_not_of(" \t");
  const std::string t = a == std::string::npos ? "" : text.substr(a, b - a + 1);
  if (t.empty() || OutputPathOf(t).stem().empty()) return false;
  const std::filesystem::path p = OutputPathOf(t);
  std::error_code ec;
  if (SameIgnoringCase(p.string(), bar_.CurrentStreamFile()) || std::filesystem::exists(p, ec)) return false;
  bar_.SetMarkName(index, p.stem().string());
  return true;
}

bool CutEditor::Step(int index, bool out_time, int step, bool up) {
  if (index < 0 || index >= bar_.GetMarkCount() || step <= 0) return false;
  int32_t in = 0, out = 0;
  bar_.GetMarkSeconds(index, &in, &out);
  const int32_t length = bar_.StreamLength();
  int32_t nin = in, nout = out;
  if (out_time) {
    // The strict comparisons keep both ends apart: with in 10, out 15 and step 5 the end does not
    // move.
    if (!up && in + step < out) nout = out - step;
    if (up && out + step < length) nout = out + step;
  } else {
    // An out time of 0, or one at or past the stream length, does not limit the start; the stream
    // length does.
    const int32_t bound = out != 0 && out < length ? out : length;
    if (!up && step < in) nin = in - step;
    if (up && in + step < bound) nin = in + step;
  }
  if (nin == in && nout == out) return false;
  int64_t pin = 0, pout = 0;
  int32_t xin = 0, xout = 0;
  bar_.GetMarkPositions(index, &pin, &pout);
  bar_.GetMarkPixels(index, &xin, &xout);
  if (out_time) {
    // Shifts the byte position by the converted difference, and passes TimeToBytes a positive span
    // in either direction.
    pout += nout > out ? bar_.TimeToBytes(nout - out) : -bar_.TimeToBytes(out - nout);
    xout = bar_.PositionToX(nout);
  } else {
    pin += nin > in ? bar_.TimeToBytes(nin - in) : -bar_.TimeToBytes(in - nin);
    xin = bar_.PositionToX(nin);
  }
  bar_.SetMarkSeconds(index, nin, nout);
  bar_.SetMarkPositions(index, std::max<int64_t>(0, pin), std::max<int64_t>(0, pout));
  bar_.SetMarkPixels(index, xin, xout);
  RefreshList();
  return true;
}

std::vector<CutMark> CutEditor::BuildCutMarks() {
  std::vector<CutMark> marks;
  const int m = std::clamp(bar_.GetMarkCount(), 0, static_cast<int>(kMaxCutMarks));
  for (int i = 0; i < m; ++i) {
    CutMark k;
    bar_.GetMarkPositions(i, &k.in, &k.out);
    // Incomplete marks stay in the result, so its indexes match those of the bar.
    k.complete = bar_.GetMarkState(i) == 3 && k.in < k.out;
    k.name = OutputPathOf(bar_.GetMarkName(i)).string();
    marks.push_back(std::move(k));
  }
  return marks;
}

std::filesystem::path CutEditor::JobOutputName(const std::vector<CutMark>& marks) const {
  // The first complete mark names the job, "News" giving "___News" plus the extension. Three bytes
  // are reserved for the prefix.
  for (const CutMark& m : marks)
    if (m.complete)
      return output_folder / ("___" + CutUtf8(std::filesystem::path(m.name).stem().string(), kMaxNameBytes - 3 - ext.size()) + ext);
  return output_folder / ("___Cut" + ext);
}

}  // namespace vantra::reserve
