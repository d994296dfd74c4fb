#include "psi/psi_parser_base.h"

#include <algorithm>
#include <cstring>

#include "psi/processor.h"

namespace vantra::psi {

int TeletextPageNumber(uint32_t magazine, uint32_t page) {
  uint32_t m = magazine & 7;
  if (m == 0) m = 8;
  return static_cast<int>(m * 100 + ((page >> 4) & 0xF) * 10 + (page & 0xF));
}

void CPsiParserCache::ClearCaches() {
  std::memset(&list_, 0, sizeof(list_));
  std::memset(&av_, 0, sizeof(av_));
  std::memset(&st_, 0, sizeof(st_));
  selected_ = 0;
  video_ = audio_ = teletext_ = subtitle_ = 0;
}

const StreamTableGroup* CPsiParserCache::Group(uint32_t kind) const {
  for (uint32_t i = 0; i < st_.group_count && i < 8; ++i)
    if (st_.groups[i].kind == kind) return &st_.groups[i];
  return nullptr;
}

namespace {
uint32_t Count(const StreamTableGroup* g) { return g ? std::min<uint32_t>(g->count, 16) : 0; }
// The selected entry, or the first when the index is out of range; null for an empty group.
const StreamTableEntry* Entry(const StreamTableGroup* g, uint32_t index) {
  uint32_t n = Count(g);
  if (!n) return nullptr;
  return &g->entries[index < n ? index : 0];
}
int Put(uint32_t* out, uint32_t v) {
  if (out) *out = v;
  return 1;
}
}  // namespace

int CPsiParserCache::GetProgramCount(uint32_t* out) { return Put(out, list_.count); }
int CPsiParserCache::GetProgramNumber(uint32_t* out) { return Put(out, selected_); }

int CPsiParserCache::SelectProgram(uint32_t number) {
  if (number == 0) return 0;
  for (uint32_t i = 0; i < std::min<uint32_t>(list_.count, kMaxListedPrograms); ++i) {
    if (list_.program_number[i] != number) continue;
    if (!Connected()) return 0;
    selected_ = number;
    uint32_t value = number & 0xFFFF;
    SetInfo(kInfoProgramNumber, &value);
    return 1;
  }
  return 0;
}

int CPsiParserCache::GetPmtPid(uint32_t* out) {
  for (uint32_t i = 0; i < std::min<uint32_t>(list_.count, kMaxListedPrograms); ++i)
    if (list_.program_number[i] == selected_ && selected_) return Put(out, list_.pmt_pid[i]);
  return 0;
}

int CPsiParserCache::GetAvPids(uint32_t* out) {
  const StreamTableEntry* v = Entry(Group(kKindVideo), video_);
  const StreamTableEntry* a = Entry(Group(kKindAudio), audio_);
  return Put(out, (uint32_t{v ? v->pid : 0u} << 16) + (a ? a->pid : 0u));
}

int CPsiParserCache::GetPcrPid(uint32_t* out) { return Put(out, st_.pcr_pid); }
int CPsiParserCache::GetAudioCount(uint32_t* out) { return Put(out, Count(Group(kKindAudio))); }
int CPsiParserCache::GetVideoCount(uint32_t* out) { return Put(out, Count(Group(kKindVideo))); }
int CPsiParserCache::GetTeletextCount(uint32_t* out) { return Put(out, Count(Group(kKindTeletext))); }
int CPsiParserCache::GetSubtitleCount(uint32_t* out) { return Put(out, Count(Group(kKindSubtitle))); }

namespace {
int SetIndex(uint32_t& index, uint32_t i, uint32_t count) {
  if (i >= count) return 0;
  index = i;
  return 1;
}
}  // namespace

int CPsiParserCache::SetAudioIndex(uint32_t i) { return SetIndex(audio_, i, Count(Group(kKindAudio))); }
int CPsiParserCache::SetVideoIndex(uint32_t i) { return SetIndex(video_, i, Count(Group(kKindVideo))); }
int CPsiParserCache::SetTeletextIndex(uint32_t i) { return SetIndex(teletext_, i, Count(Group(kKindTeletext))); }
int CPsiParserCache::SetSubtitleIndex(uint32_t i) { return SetIndex(subtitle_, i, Count(Group(kKindSubtitle))); }

int CPsiParserCache::GetAudioType(uint32_t* out) {
  const StreamTableEntry* e = Entry(Group(kKindAudio), audio_);
  return e ? Put(out, e->type) : 0;
}
int CPsiParserCache::GetAudioLanguage(uint32_t* out) {
  const StreamTableEntry* e = Entry(Group(kKindAudio), audio_);
  return e ? Put(out, e->language) : 0;
}
int CPsiParserCache::GetVideoType(uint32_t* out) {
  const StreamTableEntry* e = Entry(Group(kKindVideo), video_);
  return e ? Put(out, e->type) : 0;
}
int CPsiParserCache::GetTeletextPid(uint32_t* out) {
  const StreamTableEntry* e = Entry(Group(kKindTeletext), teletext_);
  return e ? Put(out, e->pid) : 0;
}
int CPsiParserCache::GetSubtitlePid(uint32_t* out) {
  const StreamTableEntry* e = Entry(Group(kKindSubtitle), subtitle_);
  return e ? Put(out, e->pid) : 0;
}

int CPsiParserCache::GetTeletextInfo(uint32_t* type, uint32_t* magazine, uint32_t* page, uint32_t* language) {
  const StreamTableEntry* e = Entry(Group(kKindTeletext), teletext_);
  Put(type, e ? e->type : 0);
  Put(magazine, e ? e->page >> 16 : 0);
  Put(page, e ? e->page & 0xFFFF : 0);
  Put(language, e ? e->language : 0);
  return e ? 1 : 0;
}

int CPsiParserCache::GetSubtitleInfo(uint32_t* type, uint32_t* composition, uint32_t* ancillary, uint32_t* language) {
  const StreamTableEntry* e = Entry(Group(kKindSubtitle), subtitle_);
  Put(type, e ? e->type : 0);
  Put(composition, e ? e->page >> 16 : 0);
  Put(ancillary, e ? e->page & 0xFFFF : 0);
  Put(language, e ? e->language : 0);
  return e ? 1 : 0;
}

int CPsiParserCache::GetTeletextSubtitlePage(int32_t* out) {
  const StreamTableGroup* g = Group(kKindTeletext);
  for (uint32_t i = 0; i < Count(g); ++i) {
    const StreamTableEntry& e = g->entries[i];
    if (e.type != 2 && e.type != 5) continue;
    if (out) *out = TeletextPageNumber(e.page >> 16, e.page & 0xFF);
    return 1;
  }
  if (out) *out = -1;
  return 0;
}

int CPsiParserCache::RefreshPrograms() {
  if (!Connected()) return 0;
  GetInfo(kInfoProgramList, &list_);
  uint32_t preferred = 0;
  GetInfo(kInfoPreferredProgram, &preferred);
  preferred &= 0xFFFF;
  uint32_t lowest = 0;
  bool listed = false;
  for (uint32_t i = 0; i < std::min<uint32_t>(list_.count, kMaxListedPrograms); ++i) {
    uint32_t n = list_.program_number[i];
    if (n && n == preferred) listed = true;
    if (n && (!lowest || n < lowest)) lowest = n;
  }
  selected_ = listed ? preferred : lowest ? lowest : 65535;
  return 1;
}

int CPsiParserCache::RefreshStreams() {
  if (!Connected()) return 0;
  GetInfo(kInfoAvBlock, &av_);
  GetInfo(kInfoStreamTable, &st_);
  return 1;
}

int CPsiParserCache::GetProgramList(ProgramList* block) {
  if (block) *block = list_;
  return block ? 1 : 0;
}
int CPsiParserCache::GetAvBlock(AvBlock* block) {
  if (block) *block = av_;
  return block ? 1 : 0;
}
int CPsiParserCache::GetStreamTable(StreamTable* block) {
  if (block) *block = st_;
  return block ? 1 : 0;
}

int CPsiParserCache::GetNitPid(uint32_t* out) {
  for (uint32_t i = 0; i < std::min<uint32_t>(list_.count, kMaxListedPrograms); ++i)
    if (list_.program_number[i] == 0) return Put(out, list_.pmt_pid[i]);
  return 0;
}

int CPsiParserCache::GetVideoPids(uint32_t* array) {
  if (!array || !Connected()) return 0;
  GetInfo(kInfoVideoPids, array);
  return 1;
}
int CPsiParserCache::GetElementaryPids(ElementaryPidList* block) {
  if (!block || !Connected()) return 0;
  GetInfo(kInfoElementaryPids, block);
  return 1;
}
int CPsiParserCache::GetAllStreamTables(AllStreamTables* block) {
  if (!block || !Connected()) return 0;
  GetInfo(kInfoAllStreamTables, block);
  return 1;
}

int CPsiParserCache::SetDvb(uint32_t flag) {
  dvb_ = flag;
  if (!Connected()) return 0;
  uint32_t v = flag != 0;
  SetInfo(kInfoDvb, &v);
  return 1;
}

}  // namespace vantra::psi
