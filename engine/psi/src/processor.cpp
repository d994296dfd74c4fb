// Intake, section bookkeeping, the programme tables (PAT, CAT, PMT) and stream classification.
#include <algorithm>
#include <cstring>
#include <ctime>

#include "psi/processor.h"
#include "psi/psi_util.h"
#include "vantra/bits.h"

namespace vantra::psi {

void SectionTracker::Init() {
  extension = version = stored_extension = stored_version = 255;
  section_length = section_number = 0;
  received_count = 0;
  changed = 0;
  last_id = last_version = 255;
  last_extra = 65535;
}

bool SectionTracker::ReadHeader(const uint8_t* s, size_t size) {
  if (size < 8 || !(s[5] & 1)) return false;
  extension = (uint32_t{s[3]} << 8) | s[4];
  version = (s[5] >> 1) & 0x1F;
  section_number = s[6];
  section_length = ((s[1] & 0x0Fu) << 8) | s[2];
  return true;
}

bool SectionTracker::Received(uint32_t sn) const {
  for (uint32_t i = 0; i < received_count; ++i)
    if (received[i] == sn) return true;
  return false;
}

void SectionTracker::Accept() {
  stored_extension = extension;
  stored_version = version;
  if (received_count >= 64) received_count = 0;
  received[received_count++] = static_cast<uint8_t>(section_number);
}

CPsiProcessor::CPsiProcessor(HRESULT* result) {
  for (SectionTracker* t : {&pat_, &cat_, &pmt_, &vct_, &mgt_, &eit_, &stt_, &nit_, &sdt_, &dvb_eit_, &tdt_, &tot_})
    t->Init();
  std::memset(programs_, 0, sizeof programs_);
  std::memset(pmt_list_, 0, sizeof pmt_list_);
  std::memset(&vct_store_, 0, sizeof vct_store_);
  std::memset(&mgt_store_, 0, sizeof mgt_store_);
  std::memset(&stt_store_, 0, sizeof stt_store_);
  std::memset(&eit_store_, 0, sizeof eit_store_);
  std::memset(eit_seen_, 0, sizeof eit_seen_);
  std::memset(&services_, 0, sizeof services_);
  std::memset(dvb_eit_services_, 0, sizeof dvb_eit_services_);
  std::memset(&dvb_events_, 0, sizeof dvb_events_);
  std::memset(&time_, 0, sizeof time_);
  ResetVct();
  local_time_ = [] {
    std::time_t now = std::time(nullptr);
    std::tm tm{};
    localtime_r(&now, &tm);
    SYSTEMTIME t{};
    t.wYear = static_cast<WORD>(tm.tm_year + 1900);
    t.wMonth = static_cast<WORD>(tm.tm_mon + 1);
    t.wDay = static_cast<WORD>(tm.tm_mday);
    t.wHour = static_cast<WORD>(tm.tm_hour);
    t.wMinute = static_cast<WORD>(tm.tm_min);
    t.wSecond = static_cast<WORD>(tm.tm_sec);
    return t;
  };
  if (result) *result = S_OK;
}

int CPsiProcessor::IsCorrectTable(uint32_t table_id) const {
  if (player_kind_ != 3 && player_kind_ != 5 && player_kind_ != 7) return 1;
  if (country_ != 1 && country_ != 82) return 1;
  if (dvb_ != 0) return 1;
  switch (table_id) {
    case 0x40: case 0x41: case 0x42: case 0x46: case 0x4A: case 0x4E: case 0x4F: case 0x5F:
    case 0x6F: case 0x70: case 0x71: case 0x72: case 0x73: case 0x7E: case 0x7F:
      return 0;
    default:
      return 1;
  }
}

int CPsiProcessor::Process(const uint8_t* s, size_t length) {
  if (!s || length < 3) return 0;
  const uint32_t table_id = s[0];
  const size_t total = 3 + (((s[1] & 0x0Fu) << 8) | s[2]);
  if (table_id != 0x70) {
    // The CRC covers the whole section as its length field gives it; bytes the caller
    // passed behind it (stuffing) are not part of it.
    if (total > length || total < 4 || Crc32Mpeg(s, total) != 0) return 0;
  }
  // Parsers never read behind the section (nor behind the 4,096-byte section buffer).
  size_t n = std::min({length, total, size_t{4096}});
  if (!IsCorrectTable(table_id)) return 0;
  if (table_id != 0x70 && table_id != 0x73) {
    size_t section_length = total - 3;
    if (section_length < 5 || section_length > 4096 || s[7] < s[6] || !(s[1] & 0x80)) return 1;
  }
  switch (table_id) {
    case 0x00: {
      // Tables that came before the first PAT belong to this transport stream: they are
      // kept. Only a PAT of another transport stream clears the services and network.
      const bool first = !pat_known_;
      const uint32_t before = pat_.last_id;
      ProcessPat(s, n);
      if (pat_.changed) {
        pat_known_ = true;
        if (!first) ResetPmt();
        if (!first && pat_.last_id != before) {
          nit_.Init();
          sdt_.Init();
          ClearDvbServices();
        }
      }
      break;
    }
    case 0x01: ProcessCat(s, n); break;
    case 0x02: ProcessPmt(s, n); break;
    case 0x40: ProcessNit(s, n); break;
    case 0x42: ProcessSdt(s, n); break;
    case 0x70: ProcessTdt(s, n, false); break;
    case 0x73: ProcessTdt(s, n, true); break;
    case 0xC7: ProcessMgt(s, n); break;
    case 0xC8: case 0xC9: ProcessVct(s, n); break;
    case 0xCB: ProcessAtscEit(s, n); break;
    case 0xCD: ProcessStt(s, n); break;
    default:
      if (table_id >= 0x4A && table_id <= 0x6F) ProcessDvbEit(s, n);
      break;
  }
  return 1;
}

namespace {
SectionHeader ParseHeader(const uint8_t* s) {
  SectionHeader h;
  h.table_id = s[0];
  h.syntax = s[1] >> 7;
  h.section_length = ((s[1] & 0x0Fu) << 8) | s[2];
  h.extension = (uint32_t{s[3]} << 8) | s[4];
  h.version = (s[5] >> 1) & 0x1F;
  h.current_next = s[5] & 1;
  h.section_number = s[6];
  h.last_section_number = s[7];
  return h;
}
}  // namespace

void CPsiProcessor::ProcessPat(const uint8_t* s, size_t n) {
  pat_.changed = 0;
  if (!pat_.ReadHeader(s, n)) return;
  const uint32_t tsid = pat_.extension;
  bool fresh = true;
  if (tsid == pat_.last_id) {
    if (!pat_.Received(pat_.section_number))
      fresh = false;
    else if (pat_.version == pat_.last_version)
      return;
  }
  if (fresh) {
    pat_.changed = 1;
    program_count_ = 0;
  }
  if (pat_.section_length < 9 || (pat_.section_length - 9) % 4 != 0 || s[0] != 0) return;
  pat_.Accept();
  // A further section of the same table adds its programmes too (a multi-section PAT).
  pat_.last_id = tsid;
  pat_.last_version = pat_.version;
  const SectionHeader h = ParseHeader(s);
  ByteReader r(s + 8, n - 8);
  size_t count = std::min<size_t>((pat_.section_length - 9) / 4, 253);
  for (size_t i = 0; i < count; ++i) {
    uint32_t number = r.u16be();
    uint32_t pid = r.u16be() & 0x1FFF;
    if (!r.ok()) break;
    AddProgram(number, pid, h);
  }
  pat_.changed = 1;
}

void CPsiProcessor::AddProgram(uint32_t number, uint32_t pmt_pid, const SectionHeader& h) {
  // A programme whose PMT would be on PID 0 or on the null PID has no map to read: it takes
  // no room from the programmes that do.
  if (number != 0 && (pmt_pid == 0 || pmt_pid >= 0x1FFF)) return;
  int i = FindProgram(number);
  if (i < 0) {
    if (program_count_ >= 64) return;
    i = static_cast<int>(program_count_++);
    programs_[i].program_number = number;
    programs_[i].pcr_pid = 0;
  }
  ProgramRecord& p = programs_[i];
  p.pmt_pid = pmt_pid;
  p.pat = h;
  p.es_count = 0;
}

void CPsiProcessor::ResetPmt() {
  pmt_.ClearReceived();
  pmt_list_count_ = 0;
}

void CPsiProcessor::ProcessCat(const uint8_t* s, size_t n) {
  cat_.changed = 0;
  if (!cat_.ReadHeader(s, n)) return;
  if (cat_.Received(cat_.section_number) && cat_.version == cat_.last_version) return;
  cat_.Accept();
  cat_.last_version = cat_.version;
  cat_.changed = 1;
  if (n >= 12) cat_parser_.Parse(s + 8, n - 12);
}

void CPsiProcessor::ProcessPmt(const uint8_t* s, size_t n) {
  pmt_.changed = 0;
  if (!pmt_.ReadHeader(s, n)) return;
  const uint32_t number = pmt_.extension;
  int listed = -1;
  for (uint32_t i = 0; i < pmt_list_count_; ++i)
    if (pmt_list_[i].program_number == number) {
      listed = static_cast<int>(i);
      break;
    }
  // A listed programme is parsed again when its version changes: streams move to new PIDs.
  if (listed >= 0 && pmt_list_[listed].version == pmt_.version) return;
  pmt_.changed = 1;
  if (n < 12 || s[0] != 2) return;
  const uint32_t program_info_length = ((s[10] & 0x0Fu) << 8) | s[11];
  if (pmt_.section_length < program_info_length + 13) return;
  pmt_.Accept();

  int slot = FindProgram(number);
  ProgramRecord& p = slot >= 0 ? programs_[slot] : pmt_work_;
  ByteReader r(s + 8, n - 12);  // up to the CRC
  p.pcr_pid = r.u16be() & 0x1FFF;
  r.u16be();
  ByteReader info = r.sub(program_info_length);
  uint32_t caption = 0;
  for (size_t pos = 0; pos + 2 <= info.size(); pos += 2 + info.data()[pos + 1]) {
    const uint8_t* d = info.data() + pos;
    if (d[0] == 5 && pos + 6 <= info.size() && d[1] >= 4 && std::memcmp(d + 2, "GA94", 4) == 0) caption = 1;
  }
  uint32_t count = 0;
  while (r.remaining() >= 5) {
    uint32_t type = r.u8();
    uint32_t pid = r.u16be() & 0x1FFF;
    uint32_t es_len = r.u16be() & 0x0FFF;
    ByteReader d = r.sub(es_len);
    if (count >= 202) continue;
    EsRecord& e = p.es[count++];
    e.stream_type = type;
    e.pid = pid;
    e.info_length = static_cast<uint32_t>(std::min<size_t>(d.size(), 128));
    std::memcpy(e.descriptors, d.data(), e.info_length);
    e.length_copy = e.info_length;
    e.language = 0;
    if (d.size() >= 2) {
      const uint8_t* first = d.data();
      size_t flen = first[1];
      if (first[0] == 10 && flen >= 3 && d.size() >= 5)
        e.language = (uint32_t{first[2]} << 16) | (uint32_t{first[3]} << 8) | first[4];
      if (first[0] == 0x86 && d.size() >= 3 && flen >= 1 && (first[2] & 0x1F) >= 1) caption = 1;
      if (first[0] == 5 && flen >= 4 && d.size() >= 6 && std::memcmp(first + 2, "GA94", 4) == 0) caption = 1;
    }
  }
  p.es_count = count;
  pmt_caption_ = caption;
  if (listed >= 0)
    pmt_list_[listed].version = pmt_.version;
  else if (pmt_list_count_ < 64)
    pmt_list_[pmt_list_count_++] = {number, pmt_.version};
}

int CPsiProcessor::FindProgram(uint32_t number) const {
  for (uint32_t i = 0; i < program_count_; ++i)
    if (programs_[i].program_number == number) return static_cast<int>(i);
  return -1;
}

uint32_t CPsiProcessor::PcrPid(uint32_t number) const {
  int i = FindProgram(number);
  return i < 0 ? 0 : programs_[i].pcr_pid;
}

uint32_t CPsiProcessor::EsCount(uint32_t number) const {
  int i = FindProgram(number);
  return i < 0 ? 0 : programs_[i].es_count;
}

bool CPsiProcessor::GetEsRecord(uint32_t number, uint32_t k, EsRecord& out) const {
  int i = FindProgram(number);
  if (i < 0 || k >= programs_[i].es_count) return false;
  out = programs_[i].es[k];
  return true;
}

uint32_t CPsiProcessor::VideoCodecOf(uint32_t stream_type) {
  switch (stream_type) {
    case 0x01: return kVideoMpeg1;
    case 0x02: case 0x80: return kVideoMpeg2;
    default: return kVideoNone;
  }
}

uint32_t CPsiProcessor::ClassifyStream(const EsRecord& es, StreamGroup& group) {
  CDescriptorParser& dp = classify_parser_;
  dp.Parse(es.descriptors, std::min<uint32_t>(es.info_length, 128));
  bool audio_desc = false, teletext = false, subtitling = false, other_private = false;
  uint32_t language = 0;
  for (unsigned i = 0; i < dp.Count(); ++i) {
    uint8_t tag = dp.Tag(i);
    if (tag == 3) audio_desc = true;
    if (tag == 10) language = dp.Get<LanguageDescriptor>(10)->language;
    if (tag == 0x56) teletext = true;
    if (tag == 0x59) subtitling = true;
    if (tag > 0x86) other_private = true;
  }
  uint32_t kind = kKindNone, minor = 0;
  switch (es.stream_type) {
    case 0x01: kind = kKindVideo; minor = kVideoMpeg1; break;
    case 0x02: case 0x80: kind = kKindVideo; minor = kVideoMpeg2; break;
    case 0x1B: kind = kKindVideo; minor = kVideoH264; break;
    case 0x03: kind = kKindAudio; minor = kAudioMpeg1; break;
    case 0x04: kind = kKindAudio; minor = kAudioMpeg2; break;
    case 0x0F: kind = kKindAudio; minor = kAudioAac; break;
    case 0x81: kind = kKindAudio; minor = kAudioAc3; break;
    case 0x06:
      if (teletext) kind = kKindTeletext;
      else if (subtitling) kind = kKindSubtitle;
      else if (!other_private) { kind = kKindAudio; minor = audio_desc ? kAudioMpeg1 : kAudioAc3; }
      break;
    default: break;
  }
  group.count += 1;
  group.kind = kind;
  auto add = [&](uint16_t type, uint32_t lang, uint32_t page) {
    if (group.entry_count < 32)
      group.entries[group.entry_count++] = {static_cast<uint16_t>(es.pid), type, lang, page};
  };
  if (kind == kKindTeletext) {
    const auto* t = dp.Get<TeletextDescriptor>(0x56);
    if (t->count == 0) add(0, 0, 0);
    for (uint32_t i = 0; i < t->count; ++i)
      add(t->entries[i].type, t->entries[i].language, (uint32_t{t->entries[i].magazine} << 16) | t->entries[i].page);
  } else if (kind == kKindSubtitle) {
    const auto* t = dp.Get<SubtitlingDescriptor>(0x59);
    if (t->count == 0) add(0, 0, 0);
    else add(t->entries[0].type, t->entries[0].language,
             (uint32_t{t->entries[0].composition_page_id} << 16) | t->entries[0].ancillary_page_id);
  } else {
    add(static_cast<uint16_t>(minor), language, 0);
  }
  return kind;
}

int CPsiProcessor::AudioCodecOf(EsRecord& es, uint32_t& codec) {
  switch (es.stream_type) {
    case 0x03: codec = kAudioMpeg1; return 1;
    case 0x04: codec = kAudioMpeg2; return 1;
    case 0x0F: codec = kAudioAac; return 1;
    case 0x81: codec = kAudioAc3; return 1;
    case 0x06: break;
    default: return 0;
  }
  CDescriptorParser& dp = classify_parser_;
  dp.Parse(es.descriptors, std::min<uint32_t>(es.info_length, 128));
  if (dp.Has(0x56)) return 0;
  codec = kAudioNone;
  if (dp.Has(0x6A)) codec = kAudioAc3;
  if (dp.Has(0x0A)) {
    codec = kAudioAc3;
    es.language = dp.Get<LanguageDescriptor>(0x0A)->language;
  }
  return 1;
}

void CPsiProcessor::ResetAll() {
  pat_.Init();
  pat_known_ = false;
  nit_.Init();
  sdt_.Init();
  ClearDvbServices();
  pmt_.Init();
  pmt_list_count_ = 0;
  cat_.Init();
  ResetVct();
  mgt_.Init();
  ResetAtscEitTable();
  ResetDvbEitTable();
  tdt_.Init();
  tot_.Init();
}

void CPsiProcessor::ResetAtsc() {
  ResetVct();
  mgt_.Init();
  ResetAtscEitTable();
  ResetDvbEitTable();
  ClearDvbServices();
}

}  // namespace vantra::psi
