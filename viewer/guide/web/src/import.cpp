/*
 * Turns parsed guide answers into rows and marks in the schedule database. A day block is parsed
 * before the transaction opens; then marks and links are read, rows replaced, and the kept values
 * written over the new rows. A marks list sets attributes by code and can clear overlapped
 * reservations. Repeat slots supply attributes while a day is imported and are turned back into
 * one-programme blocks that go through the same day import.
 */
#include "web/import.h"

#include <cmath>
#include <cstdio>
#include <strings.h>

#include "schedule/codes.h"

namespace vantra::guide::web {

namespace {

constexpr size_t kMaxRepeatSlots = 129;

bool NamesRecording(const std::string& url) {
  for (const char* ext : {".tp", ".tpl", ".mpg", ".mpl"})
    if (url.find(ext) != std::string::npos) return true;
  return false;
}

}  // namespace

std::string TGuideImport::LocalCode(const std::string& server_code) const {
  std::string code = server_code;
  // Characters 9 to 11 hold the channel: non-digits are dropped and the rest is padded to three
  // digits, so "A12" becomes "012". Reservation codes and codes under 12 characters go to the
  // conversion as they are.
  if (!schedule::IsReservationCode(code) && code.size() >= 12) {
    int channel = 0;
    for (char c : code.substr(9, 3)) channel = (c >= '0' && c <= '9') ? channel * 10 + (c - '0') : channel;
    char buf[8];
    std::snprintf(buf, sizeof buf, "%.3d", channel % 1000);
    code.replace(9, 3, buf);
  }
  auto local = schedule::Server2LocalGcode(code, prefix_);
  if (!local || !schedule::IsGCodeValid(*local)) return "";
  return *local;
}

ImportResult TGuideImport::ApplyGuideDayText(std::string_view text, int32_t attribute, bool check, TDateTime today) {
  ImportResult r;
  if (!IsGuideResponseOk(text)) {
    r.error = "not a usable answer";
    return r;
  }
  DayBlock block;
  if (auto e = ParseDayBlock(text, block)) {
    r.error = e.reason;
    return r;
  }
  r.count = block.header.count;
  if (r.count == 0) return r;
  const std::string& d = block.header.date;
  const TDateTime day = *schedule::EncodeDate(std::stoi(d.substr(0, 4)), std::stoi(d.substr(4, 2)), std::stoi(d.substr(6, 2)));

  db::Transaction tx(db_.connection());
  if (check) {
    const auto stored = q_.ReadDayVersion(day);
    // For a past day a newer version alone is not enough: with version 3 stored and 4 offered,
    // yesterday is replaced only if the row count differs too.
    bool needed = !stored || (*stored < block.header.version && day >= std::floor(today));
    if (!needed) needed = static_cast<int>(q_.Open(q_.MakeUnmarkedDayQuery(day)).size()) != r.count;
    if (!needed) return r;
    // A reload caused by the row count alone never lowers the stored version.
    if (!stored || *stored < block.header.version) q_.WriteDayVersion(day, block.header.version);
  }
  // The day's marks and recording links, kept while its rows are replaced.
  std::vector<std::pair<std::string, int32_t>> marks;
  std::vector<std::pair<std::string, std::string>> links;
  // Must be read before the delete below, which removes rows that carry these values.
  for (const auto& row : q_.Open(q_.MakeDayMarksQuery(day))) {
    if (row.attribute > 0) marks.emplace_back(row.code, row.attribute);
    if (NamesRecording(row.url)) links.emplace_back(row.code, row.url);
  }

  std::vector<schedule::TGuideItem> rows;
  for (const auto& rec : block.records) {
    schedule::TGuideItem it;
    it.code = LocalCode(rec.server_code);
    if (it.code.empty()) {
      ++r.skipped;
      continue;
    }
    it.title = rec.title;
    it.director = rec.director;
    it.cast1 = rec.cast1;
    it.cast2 = rec.cast2;
    it.cast3 = rec.cast3;
    it.genre = rec.genre;
    it.url = rec.url;
    it.summary = rec.synopsis;
    if (!check || attribute != 0) {
      it.attribute = attribute;
    } else {
      int32_t slot_attribute = 0;
      it.attribute = FindRepeatSlotAttribute(it.code, it.title, &slot_attribute) ? slot_attribute : 0;
    }
    rows.push_back(std::move(it));
  }
  if (check) {
    q_.DeleteDayRows(day);
  } else {
    for (const auto& it : rows) q_.DeleteProgramRows(it.code);
  }
  q_.InsertPrograms(rows);
  // Runs after the insert so that a kept mark wins over the attribute just given to the new row.
  for (const auto& [code, attr] : marks) q_.SetProgramAttribute(code, attr);
  for (const auto& [code, url] : links) q_.SetProgramUrl(code, url);
  tx.Commit();
  r.applied = true;
  return r;
}

bool TGuideImport::ApplyServerMarks(std::string_view text, schedule::ReservationStore* store) {
  if (!IsGuideResponseOk(text) || text == last_marks_) return false;
  std::vector<MarkPair> marks;
  if (ParseMarksList(text, marks) || marks.empty()) return false;
  // Remembered only once the list has parsed with at least one pair, so a refused answer does not
  // displace the last good one.
  last_marks_.assign(text);
  db::Transaction tx(db_.connection());
  for (const auto& m : marks) {
    const auto local = schedule::Server2LocalGcode(m.server_code, prefix_);
    if (!local) continue;
    q_.SetProgramAttribute(*local, m.attribute);
    // Attribute 0 clears a mark and so cannot displace a reservation; without a store, overlaps
    // are not looked up.
    if (m.attribute == 0 || store == nullptr) continue;
    const auto p = schedule::ParseGCode(*local);
    int index = -1;
    if (p && store->FindReservedOverlap(*local, p->date + p->start, p->date + p->end, &index) && index >= 0)
      q_.SetProgramAttribute(store->GetReservedCode(index), 0);
  }
  tx.Commit();
  return true;
}

void TGuideImport::ReAddRepeatingMarks(TDateTime d, TDateTime today) {
  for (const auto& slot : slots_) {
    const auto p = schedule::ParseGCode(slot.code);
    if (!p || !schedule::IsReservationCode(slot.code)) continue;
    const int step = schedule::GetRepeatPeriod(schedule::RepeatKind(slot.attribute), schedule::DayOfWeek(d));
    const TDateTime when = d < p->date + p->end ? std::floor(d) + step : p->date;
    // With today at day 100, day 101 passes and day 102 is left out.
    if (when >= std::floor(today) + 2) continue;
    const std::string code = schedule::SetGCodeDate(slot.code, when);
    // The slot becomes a block of one programme; with check off, the day's other rows and its
    // stored version stay as they are.
    ApplyGuideDayText(MakeSingleGuideText(code, slot.title, schedule::DateToCode(when)), slot.attribute, false, today);
  }
}

void TGuideImport::AddRepeatSlot(const std::string& code, const std::string& title, int32_t attribute) {
  // A full list drops the new slot silently, and the first slot added for a guide slot wins.
  if (slots_.size() >= kMaxRepeatSlots) return;
  for (const auto& s : slots_)
    if (schedule::IsSameGuideSlot(s.code, code)) return;
  slots_.push_back({code, title, attribute});
}

// A true result can leave *attribute untouched, when the slot does not repeat every day, so
// callers set it beforehand.
bool TGuideImport::FindRepeatSlotAttribute(const std::string& code, const std::string& title, int32_t* attribute) const {
  for (const auto& s : slots_) {
    if (!schedule::IsSameGuideSlot(s.code, code) || strcasecmp(s.title.c_str(), title.c_str()) != 0) continue;
    if (!schedule::ParseGCode(s.code) || !schedule::ParseGCode(code)) continue;
    if (schedule::RepeatKind(s.attribute) == 1 && attribute) *attribute = s.attribute;
    return true;
  }
  return false;
}

}  // namespace vantra::guide::web
