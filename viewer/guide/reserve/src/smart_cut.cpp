/*
 * Drives a cutter library, loaded at run time, that copies marked segments of a recording into
 * numbered files. Activate has to succeed first, since Poll does nothing until it has opened the
 * cutter. StartCut turns the complete marks into one job and sets busy_; Poll, called with the
 * current time, then follows progress until the cutter reports done, gives a bad answer or falls
 * silent. On success the numbered files are renamed after their marks, using the copy of the marks
 * kept in sent_.
 */
#include "reserve/smart_cut.h"

#include <dlfcn.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <memory>

#include "reserve/names.h"
#include "time_text.h"
#include "win/module.h"

namespace vantra::reserve {

using detail::Secs;

namespace {
// Refuses a name rather than shortening it: 255 bytes is the longest that leaves room for the
// terminator, and an embedded NUL would end the name early for a reader of the field.
bool CopyName(char (&field)[256], const std::string& s) {
  if (s.empty() || s.size() > 255 || s.find('\0') != std::string::npos) return false;
  std::memcpy(field, s.data(), s.size());
  field[s.size()] = '\0';
  return true;
}
}  // namespace

// The number goes between stem and extension, so "___A.tp" with k 0 gives "___A000.tp".
// NameOutputs relies on this to find what the cutter wrote.
std::filesystem::path SegmentOutputName(const std::filesystem::path& output, int k) {
  char num[16];
  std::snprintf(num, sizeof num, "%03d", k);
  std::filesystem::path p = output;
  p.replace_filename(output.stem().string() + num + output.extension().string());
  return p;
}

TSmartCut::TSmartCut(std::filesystem::path folder) : folder_(folder.empty() ? win::program_folder() : folder) {}

// The library is unloaded last because handler_ points into it.
TSmartCut::~TSmartCut() {
  Stop();
  if (handler_) handler_(kCutClose, nullptr);
  if (lib_) dlclose(lib_);
}

// A failed open leaves the library loaded, so a later call skips the search and only sends
// kCutOpen again.
int TSmartCut::Activate(schedule::TDateTime now) {
  last_result_ = 0;
  if (!lib_) {
    for (const char* name : {"OskaCut.so", "LumacastCutter.so"}) {
      const std::filesystem::path p = folder_ / name;  // an absolute path: no search path is used
      lib_ = dlopen(p.c_str(), RTLD_NOW | RTLD_LOCAL);
      if (lib_) {
        loaded_ = p;
        break;
      }
    }
    if (!lib_) throw DllLoadError("Unable to load LumacastCutter.so");
    handler_ = reinterpret_cast<Handler>(dlsym(lib_, "IPvrCutterHandler"));
    if (!handler_) {
      // Clearing lib_ lets the next Activate search again and keeps the destructor from closing
      // the handle twice.
      dlclose(lib_);
      lib_ = nullptr;
      throw DllLoadError("Unable to find IPvrCutterHandler");
    }
  }
  last_result_ = static_cast<int>(handler_(kCutOpen, nullptr));
  if (last_result_ != 0) return last_result_ & 0xFF;
  polling_ = true;
  last_news_ = Secs(now);
  return 0;
}

// Everything is checked before the cutter is called, and one bad mark or name refuses the whole
// job. A call during a running cut is turned away without disturbing it.
int TSmartCut::StartCut(const std::vector<CutMark>& marks, int64_t length, schedule::TDateTime now) {
  if (!handler_ || busy_) return last_result_ = 1;
  std::vector<CutMark> use;
  for (const CutMark& m : marks)
    if (m.complete) use.push_back(m);
  if (use.empty() || use.size() > kMaxCutMarks || length <= 0) return last_result_ = 87;
  auto job = std::make_unique<CutJob>();
  std::memset(job.get(), 0, sizeof(CutJob));
  const std::vector<std::string> inputs = files_.empty() ? std::vector<std::string>{input_} : files_;
  if (inputs.size() > 256) return last_result_ = 87;
  job->file_count = static_cast<uint32_t>(inputs.size());
  for (size_t j = 0; j < inputs.size(); ++j)
    if (!CopyName(job->files[j], inputs[j])) return last_result_ = 87;
  job->segment_count = static_cast<uint32_t>(use.size());
  for (size_t i = 0; i < use.size(); ++i) {
    // Segment ends are inclusive: a mark out past the stream ends at its last byte.
    int64_t in = std::max<int64_t>(0, use[i].in), out = std::min(use[i].out, length - 1);
    // With length 1000, a mark 900 to 1200 becomes 900 to 999, while one starting at 999 is
    // refused as empty.
    if (in >= out) return last_result_ = 87;
    job->segments[i] = {in, out, 0};
  }
  if (std::filesystem::path(output_).filename().string().find('.') == std::string::npos ||
      !CopyName(job->output, output_))
    return last_result_ = 87;
  // Holds only the complete marks, in job order, so that index k here is the segment numbered k in
  // the output names.
  sent_ = use;
  // The job is freed when this function returns, so the pointer is valid only during the handler
  // call.
  CutStart start{1, job.get()};
  last_result_ = static_cast<int>(handler_(kCutStart, &start));
  if (last_result_ != 0) {
    if (OnError) OnError(last_result_);
    return last_result_ & 0xFF;
  }
  busy_ = true;
  segments_ = static_cast<int>(use.size());
  item_ = 0;
  percent_ = 0;
  error_.clear();
  outputs_.clear();
  last_news_ = Secs(now);
  return 0;
}

// When no cut is running, nothing is sent and the low byte of the previous result is returned.
int TSmartCut::Stop() {
  if (handler_ && busy_) last_result_ = static_cast<int>(handler_(kCutStop, nullptr));
  busy_ = false;
  return last_result_ & 0xFF;
}

// The handler gets a 260-byte block: the length in the first four bytes, then the data, then
// zeros. A refused length leaves last_result_ unchanged.
int TSmartCut::SendBlock(const void* data, int32_t length) {
  if (!handler_ || length < 0 || length > 256) return 87;
  unsigned char block[4 + 256] = {};
  std::memcpy(block, &length, 4);
  if (length > 0) std::memcpy(block + 4, data, static_cast<size_t>(length));
  return last_result_ = static_cast<int>(handler_(kCutBlock, block));
}

void TSmartCut::EndWithError(const std::string& text) {
  error_ = text;
  // Stopping comes before OnError, so the callback already finds busy_ false.
  Stop();
  if (OnError) OnError(-1);
}

void TSmartCut::Poll(schedule::TDateTime now) {
  if (!handler_ || !busy_ || !polling_) return;
  int32_t status[3] = {0, 0, 0};
  const intptr_t r = handler_(kCutStatus, status);
  const int item = status[1], percent = status[2];
  // An item one past the segment count is still accepted: with 3 segments, 0 to 4 pass.
  if (r != 0 || percent < 0 || percent > 100 || item < 0 || item > segments_ + 1) {
    EndWithError("The cutter answered out of range (result " + std::to_string(r) + ", item " + std::to_string(item) +
                 ", percent " + std::to_string(percent) + "); cutting stopped.");
    return;
  }
  bool news = false;
  if (item != item_) {
    item_ = item;
    news = true;
    if (OnEvent) OnEvent(kNextItem);
  }
  if (percent != percent_) {
    percent_ = percent;
    news = true;
    if (OnEvent) OnEvent(kProgress);
  }
  // The percent is the current segment's and a short last segment may end before it is ever
  // seen high: on the last item the cutter is asked every second as well.
  if (percent_ >= 96 || item_ >= segments_) {
    int32_t done = 0;
    const intptr_t d = handler_(kCutDone, &done);
    if (d != 0 || (done != 0 && done != 1)) {
      EndWithError("The cutter answered out of range; cutting stopped.");
      return;
    }
    if (done == 1) {
      busy_ = false;
      // Files are renamed before kFinished is raised, so a listener sees the final paths in
      // outputs_.
      NameOutputs();
      if (OnEvent) OnEvent(kFinished);
      return;
    }
  }
  // Only a changed item or percent counts as news; repeating the same values lets the silence
  // limit run out.
  if (news) last_news_ = Secs(now);
  else if (Secs(now) - last_news_ >= kCutterSilenceSeconds)
    EndWithError("The cutter stopped reporting; cutting stopped.");
}

void TSmartCut::NameOutputs() {
  const std::filesystem::path out(output_);
  const std::filesystem::path folder = out.parent_path();
  std::string ext = out.extension().string();
  outputs_.clear();
  std::error_code ec;
  for (size_t k = 0; k < sent_.size(); ++k) {
    const std::filesystem::path produced = SegmentOutputName(out, static_cast<int>(k));
    // A segment without a file is skipped, so outputs_ can be shorter than sent_ and its indexes
    // need not match.
    if (!std::filesystem::exists(produced, ec)) continue;
    // The wanted name's file name part only, cleaned, inside the output folder.
    std::filesystem::path wanted_name = std::filesystem::path(sent_[k].name).filename();
    // Only the output's own extension is dropped: for ".tp", "Goal.tp" gives "Goal" but "Vol.2"
    // stays whole.
    std::string stem = CleanRecordName(wanted_name.extension() == ext ? wanted_name.stem().string()
                                                                      : wanted_name.string());
    if (stem.empty()) {
      outputs_.push_back(produced);
      continue;
    }
    // Without this check the file would count as its own name clash and be given another name.
    if (folder / (stem + ext) == produced) {
      outputs_.push_back(produced);
      continue;
    }
    auto target = FreeNameInFolder(folder, stem, ext, [](const std::filesystem::path& p) {
      std::error_code e;
      return std::filesystem::exists(p, e);
    });
    if (!target) {
      outputs_.push_back(produced);
      continue;
    }
    std::filesystem::rename(produced, *target, ec);
    // A failed rename keeps the numbered file and lists it under that name.
    outputs_.push_back(ec ? produced : *target);
  }
}

}  // namespace vantra::reserve
