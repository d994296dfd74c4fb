#include "players/ts_file_player.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <strings.h>
#include <unistd.h>

#include <filesystem>

#include "graph/dshow_helper.h"
#include "players/factory.h"
#include "pump/ipump.h"
#include "tdmb/tdmb_demux.h"
#include "tdmb/tdmb_vdec.h"
#include "pump/multi_file_pumper.h"
#include "tsutil/tsutil.h"

namespace players {

namespace {
constexpr CLSID kClsidDmbAudio = guid("A216F52B-FB92-4892-8217-27A1637DE7E5");
}  // namespace
namespace {

bool EndsWithTpl(const std::string& name) {
  return name.size() >= 4 && strcasecmp(name.c_str() + name.size() - 4, ".tpl") == 0;
}

int32_t Clamp32(int64_t v) {
  return int32_t(std::clamp<int64_t>(v, INT32_MIN, INT32_MAX));
}

}  // namespace

CTsFilePlayer::CTsFilePlayer() : CTsPlayer(0, 0) {
  sourceType_ = 3;
  playerKind_ = 4;
}

CTsFilePlayer::~CTsFilePlayer() { CTsPlayer::Stop(); }

namespace {

// The section that starts in a packet of `pid` (payload unit start, pointer field), when it
// ends inside the packet; what it spans is [begin, end).
bool SectionIn(const uint8_t* p, int pid, const uint8_t*& begin, const uint8_t*& end) {
  if (p[0] != tsutil::kSyncByte || !tsutil::PayloadUnitStart(p) || tsutil::Pid(p) != pid) return false;
  const int control = tsutil::AdaptationFieldControl(p);
  if (!(control & 1)) return false;
  size_t at = 4;
  if (control == 3) at += 1 + size_t{p[4]};
  if (at >= 188) return false;
  at += 1 + size_t{p[at]};  // the pointer field
  if (at + 3 > 188) return false;
  const size_t length = size_t(p[at + 1] & 0x0F) << 8 | p[at + 2];
  if (length < 9 || at + 3 + length > 188) return false;
  begin = p + at;
  end = p + at + 3 + length - 4;  // without the CRC
  return true;
}

}  // namespace

int32_t ProbeStreamKind(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return 0;
  std::vector<uint8_t> bytes(4u << 20);
  in.read(reinterpret_cast<char*>(bytes.data()), std::streamsize(bytes.size()));
  bytes.resize(size_t(in.gcount()));
  // The first offset where three packets in a row start with their sync byte.
  size_t start = 0;
  while (start + 3 * 188 <= bytes.size() &&
         !(bytes[start] == 0x47 && bytes[start + 188] == 0x47 && bytes[start + 376] == 0x47))
    ++start;
  int pmt = -1;
  for (size_t at = start; at + 188 <= bytes.size(); at += 188) {
    const uint8_t *b = nullptr, *e = nullptr;
    if (pmt < 0) {
      if (!SectionIn(&bytes[at], 0, b, e) || b[0] != 0x00) continue;
      // The first programme other than the network's.
      for (const uint8_t* q = b + 8; q + 4 <= e; q += 4)
        if ((q[0] << 8 | q[1]) != 0) {
          pmt = (q[2] & 0x1F) << 8 | q[3];
          break;
        }
      continue;
    }
    if (!SectionIn(&bytes[at], pmt, b, e) || b[0] != 0x02) continue;
    const size_t info = size_t(b[10] & 0x0F) << 8 | b[11];
    for (const uint8_t* q = b + 12 + info; q + 5 <= e; q += 5 + (size_t(q[3] & 0x0F) << 8 | q[4]))
      if (q[0] == 0x12) return 3;
    return 0;
  }
  return 0;
}

int32_t CTsFilePlayer::SetPlayList(int32_t, const void* list) {
  if (!list) return 0;
  const auto* bytes = static_cast<const uint8_t*>(list);
  uint32_t count = 0;
  std::memcpy(&count, bytes, 4);
  count = std::min<uint32_t>(count, size_t{kPlayListMaxNames});
  std::vector<std::string> files;
  for (uint32_t i = 0; i < count; ++i) {
    // Each name sits in its own 256-byte place; one without a terminator there is refused
    // rather than read past its place.
    const char* name = reinterpret_cast<const char*>(bytes + 4 + size_t{i} * size_t{kPlayListNameBytes});
    const size_t n = strnlen(name, size_t{kPlayListNameBytes});
    if (n == size_t{kPlayListNameBytes}) return errParam;
    files.emplace_back(name, n);
  }
  std::lock_guard g(lock_);
  files_ = std::move(files);
  return 0;
}

ComPtr<IPump> CTsFilePlayer::PumpOf() {
  std::lock_guard g(lock_);
  return source_ ? source_.as<IPump>() : ComPtr<IPump>();
}

int32_t CTsFilePlayer::Render() {
  CTsPlayer::Stop();
  {
    std::lock_guard g(lock_);
    if (!graph_) graph::CDShowHelper::CreateFilterGraph(graph_.put());
    if (!graph_) return error_ = errDecoderRenderingFailed;
    if (!source_) {
      graph::CDShowHelper h(graph_.get());
      IBaseFilter* raw = nullptr;
      if (h.AddFilterEx(CLSID_OskaPump, kOskaPumpFilterName, &raw, 0) && raw) {
        source_ = ComPtr<IBaseFilter>::attach(raw);
        // Paced to the stream's own clock, as a live source would deliver it.
        if (auto p = source_.as<IPump>()) {
          int32_t on = 1;
          p->SetInfo(pump::kSetRealTime, &on);
        }
      }
    }
  }
  if (streamKind_ == pump::kKindTdmb) {
    if (!LoadPlayList()) {
      std::lock_guard g(lock_);
      if (error_ == errTargetFileNotFound) return error_;
    }
    std::lock_guard g(lock_);
    if (!RenderTdmb()) {
      DeleteFilters();
      return error_ = int32_t(0xC0000002);
    }
    rendered_ = 1;
    rate_ = 1000;
    return error_ = errNone;
  }
  // The play list goes to the pump before the graph is built, so the demultiplexer and the
  // PSI parser see the file's own tables from the first packet.
  if (!LoadPlayList()) {
    std::lock_guard g(lock_);
    if (error_ == errTargetFileNotFound) return error_;
  }
  return CTsPlayer::Render();
}

// A T-DMB recording: the pump feeds the T-DMB system parser in file mode, whose video goes
// through the DMB video decoder and whose audio through the DMB audio filter.
bool CTsFilePlayer::RenderTdmb() {
  graph::CDShowHelper h(graph_.get());
  IBaseFilter* raw = nullptr;
  if (!source_) return false;
  if (!h.AddFilterEx(CLSID_OskaDmbSystemParser, "Oska DMB System Parser", &raw, 0) || !raw)
    return Fail("Adding DMB System Parser failed");
  demux_ = ComPtr<IBaseFilter>::attach(raw);
  if (!h.Connect(source_.get(), "Out", demux_.get(), "DMB In", 0)) return Fail("Connect pump to DMB system parser failed");
  if (!preview_) return true;
  raw = nullptr;
  if (!h.AddFilterEx(CLSID_VelmoDmbVideo, "Velmo DMB Video", &raw, 0) || !raw)
    return Fail("Adding DMB video deocder failed");
  videoDecoder_ = ComPtr<IBaseFilter>::attach(raw);
  if (!h.Connect(demux_.get(), "Video Out", videoDecoder_.get(), "XForm In", 0))
    return Fail("Connect DMB system parser to video decoder failed.\n");
  if (!AddVideoRenderer()) return Fail("Adding video renderer failed");
  if (!h.Connect(videoDecoder_.get(), "XForm Out", videoRenderer_.get(), rendererIn_.c_str(), 0))
    return Fail("Connect video decoder to video renderer failed.\n");
  raw = nullptr;
  if (!h.AddFilterEx(kClsidDmbAudio, "Velmo DMB Audio", &raw, 0) || !raw)
    return Fail("Adding DMB Audio Decoder failed");
  audioDecoder_ = ComPtr<IBaseFilter>::attach(raw);
  if (!AddAudioRenderer()) return Fail("Adding audio renderer failed");
  if (!h.Connect(demux_.get(), "Audio Out", audioDecoder_.get(), "XForm In", 0))
    return Fail("Connect DMB system parser to audio decoder failed.\n");
  if (!h.ConnectByIndex(audioDecoder_.get(), 0, audioRenderer_.get(), 0))
    return Fail("Connect audio decoder to audio renderer failed.\n");
  SetPreviewParams();
  return true;
}

bool CTsFilePlayer::LoadPlayList() {
  std::lock_guard g(lock_);
  if (!source_ || files_.empty()) return false;
  // A file that cannot be opened refuses the list, and so does a recording missing one of its
  // parts, named here or in its ".tpl" list: nothing plays, rather than ending where the gap is.
  pump::CMultiFilePumper parts;
  if (FAILED(parts.SetFileList(files_)) || !parts.AllFilesReadable()) {
    error_ = errTargetFileNotFound;
    return false;
  }
  auto p = source_.as<IPump>();
  if (!p) return false;
  HRESULT hr = S_OK;
  if (files_.size() == 1 && EndsWithTpl(files_[0])) {
    std::string name = files_[0];
    hr = p->SetInfo(pump::kSetPlayList, name.data());
  } else {
    std::vector<uint8_t> record(4 + files_.size() * size_t{kPlayListNameBytes}, 0);
    const uint32_t count = uint32_t(files_.size());
    std::memcpy(record.data(), &count, 4);
    for (size_t i = 0; i < files_.size(); ++i)
      std::memcpy(record.data() + 4 + i * size_t{kPlayListNameBytes}, files_[i].data(),
                  std::min(files_[i].size(), size_t{kPlayListNameBytes} - 1));
    hr = p->SetInfo(pump::kSetFileList, record.data());
  }
  // Loading reads the rate from the files again; a rate the engine gave stays in force.
  if (SUCCEEDED(hr) && byteRateSet_) p->SetInfo(pump::kSetByteRate, &byteRateSet_);
  return SUCCEEDED(hr);
}

int32_t CTsFilePlayer::SetPlaybackRate(int32_t rate) {
  if (auto p = PumpOf()) p->SetInfo(pump::kSetRate, &rate);
  return CTsPlayer::SetPlaybackRate(rate);
}

int32_t CTsFilePlayer::GetInfo(uint32_t id, void* value) {
  if (id == kPropStreamKind) {
    if (!value) return errParam;
    *static_cast<int32_t*>(value) = streamKind_;
    return error_;
  }
  if (id == kPropSaveSupported) {
    if (!value) return errParam;
    static_cast<int32_t*>(value)[4] = 1;
    return error_;
  }
  return CTsPlayer::GetInfo(id, value);
}

int32_t CTsFilePlayer::SetInfo(uint32_t id, void* value) {
  if (id == kPropStreamKind) {
    if (!value) return errParam;
    streamKind_ = *static_cast<int32_t*>(value);
    return 0;
  }
  if (id == kPropSaveRequest) return Save(static_cast<const SaveRequestBlock*>(value));
  if (id == kPropRepeatFilePlay && value)
    if (auto p = PumpOf()) p->SetInfo(pump::kSetLoop, value);
  return error_ = CTsPlayer::SetInfo(id, value);
}

namespace {
bool Utf8(const char* s, size_t n) {
  for (size_t i = 0; i < n;) {
    const auto c = static_cast<unsigned char>(s[i]);
    const size_t len = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 0;
    if (!len || i + len > n) return false;
    for (size_t k = 1; k < len; ++k)
      if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80) return false;
    i += len;
  }
  return true;
}
}  // namespace

int32_t CheckSaveRequest(const SaveRequestBlock& block) {
  if (block.count > kPlayListMaxNames) return errParam;
  const size_t outLength = strnlen(block.output, sizeof block.output);
  if (outLength == 0 || outLength == sizeof block.output || !Utf8(block.output, outLength)) return errParam;
  const std::filesystem::path output(std::string(block.output, outLength));
  std::error_code ec;
  for (uint32_t i = 0; i < block.count; ++i) {
    const size_t n = strnlen(block.names[i], sizeof block.names[i]);
    if (n == sizeof block.names[i] || !Utf8(block.names[i], n)) return errParam;
    if (n && std::filesystem::equivalent(output, std::filesystem::path(std::string(block.names[i], n)), ec))
      return errParam;
  }
  // The folder the file goes to must be one the user may write to.
  std::filesystem::path folder = output.parent_path();
  if (folder.empty()) folder = ".";
  if (!std::filesystem::is_directory(folder, ec) || ::access(folder.c_str(), W_OK) != 0) return errParam;
  return 0;
}

// Saving copies the play list, cut to its segment, into a file through the recorder, with no
// picture. A paused graph is resumed instead (the request then only ends the pause).
int32_t CTsFilePlayer::Save(const SaveRequestBlock* block) {
  const int32_t state = [&] {
    std::lock_guard g(lock_);
    return GraphState();
  }();
  if (state == kGraphPaused) {
    Pause();
    return error_ = 0;
  }
  if (state != kGraphStopped && state != kGraphUnknown) CTsPlayer::Stop();
  if (!block) return 0;
  if (const int32_t rc = CheckSaveRequest(*block); rc != 0) return error_ = rc;
  SetPlayMode(kModeRecordFile);
  if (!IsRendered() && Render() != 0) return error_;
  if (const int32_t rc = SetPlayList(0, block); rc != 0) return error_ = rc;
  LoadPlayList();
  // The block holds the segment record's head and one segment; the pump takes the record at
  // its full size, so the rest is zero and the count cannot claim segments that are not there.
  std::vector<uint8_t> segments(pump::kTimeSegmentsRecordSize, 0);
  std::memcpy(segments.data(), block->segments, sizeof block->segments);
  uint32_t count = 0;
  std::memcpy(&count, segments.data(), 4);
  if (count) {
    count = 1;
    std::memcpy(segments.data(), &count, 4);
    if (auto p = PumpOf()) p->SetInfo(pump::kSetTimeSegments, segments.data());
  }
  // The output name is read only within its 256 bytes; the limit rides after it.
  std::vector<char> record(sizeof(RecordFileBlock), 0);
  std::memcpy(record.data(), block->output, strnlen(block->output, sizeof block->output - 1));
  SetRecordFile(kModeRecordFile, record.data());
  {
    std::lock_guard g(lock_);
    recordBlock_.splitMb = block->limit;
  }
  return error_ = Run();
}

// The pump learns the stream's byte rate from the PCRs of the file (wraps included); with none
// it uses its default, so the rate is never 0 here.
uint32_t CTsFilePlayer::ByteRate() {
  uint32_t rate = 0;
  if (auto p = PumpOf()) p->GetInfo(pump::kGetByteRate, &rate);
  return rate ? rate : 1;
}

uint64_t CTsFilePlayer::LengthBytes() {
  uint64_t v = 0;
  if (auto p = PumpOf()) p->GetInfo(pump::kGetTotalSize, &v);
  return v;
}

uint64_t CTsFilePlayer::PositionBytes() {
  uint64_t v = 0;
  if (auto p = PumpOf()) p->GetInfo(pump::kGetDisplayPosition, &v);
  return v;
}

int32_t CTsFilePlayer::SeekBytes(uint64_t bytes) {
  const uint64_t length = LengthBytes();
  if (length && bytes > length) bytes = length;
  uint64_t pos = (bytes >> 10) << 10;
  auto p = PumpOf();
  if (!p || FAILED(p->SetInfo(pump::kSetPosition, &pos))) return error_ = errEtc;
  return error_;
}

int32_t CTsFilePlayer::GetPositionInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  auto* v32 = static_cast<int32_t*>(value);
  auto* v64 = static_cast<uint64_t*>(value);
  // Milliseconds and seconds from kilobytes at the stream's byte rate; 64-bit throughout, so
  // files past 4 GiB convert without overflow.
  auto ms = [&](uint64_t bytes) { return Clamp32(int64_t(((bytes >> 10) * 1024 * 1000) / ByteRate())); };
  auto seconds = [&](uint64_t bytes) { return Clamp32(int64_t((bytes >> 10) * 1024 / ByteRate())); };
  switch (id) {
    case kFileLengthMs: *v32 = lastLengthMs_ = ms(LengthBytes()); break;
    case kFileLengthSeconds: *v32 = seconds(LengthBytes()); break;
    case kFileLengthBytes: *v64 = LengthBytes(); break;
    case kFilePositionMs: {
      const int32_t pos = ms(PositionBytes());
      // A rewind or slow play that reached the start, or a fast play that wrapped back to it
      // (repeat), returns to normal speed.
      int32_t rate = 1000;
      GetPlaybackRate(&rate);
      if ((rate < 1000 && lastPositionMs_ < 1000) || (rate > 1000 && pos < lastPositionMs_)) SetPlaybackRate(1000);
      *v32 = lastPositionMs_ = pos;
      break;
    }
    case kFilePositionSeconds:
    case kFilePositionSeconds2: *v32 = seconds(PositionBytes()); break;
    case kFilePositionBytes: *v64 = PositionBytes(); break;
    case kFilePumpPosition: *v64 = PositionBytes(); break;
    case kFileSecondsToBytes: *v64 = std::min<uint64_t>(*v64, UINT64_MAX / ByteRate()) * ByteRate(); break;
    case kPosBytesPerSecond: *v32 = int32_t(ByteRate()); break;
    case kPosAbsStreamPosition:
      if (auto p = PumpOf()) p->GetInfo(pump::kGetAbsolutePosition, value);
      break;
    default: break;
  }
  return error_;
}

int32_t CTsFilePlayer::SetPositionInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  const int64_t v32 = *static_cast<int32_t*>(value);
  switch (id) {
    case kFilePositionMs: return SeekBytes(uint64_t(std::max<int64_t>(v32, 0)) * ByteRate() / 1000);
    case kFilePositionSeconds: return SeekBytes(uint64_t(std::max<int64_t>(v32, 0)) * ByteRate());
    case kFilePositionBytes: {
      uint64_t b = 0;
      std::memcpy(&b, value, 8);
      return SeekBytes(b);
    }
    case kPosAbsStreamPosition:
      if (auto p = PumpOf()) p->SetInfo(pump::kSetAbsolutePosition, value);
      return error_;
    case kPosAbsStartPosition: {
      // PCR seconds: the clock's 33 bits span 95,443 s; beyond that (or below 0) it is no
      // clock value, and the pump would overflow turning it into milliseconds.
      if (v32 < 0 || v32 > int64_t((uint64_t{1} << 33) / 90000)) return errParam;
      uint32_t seconds = uint32_t(v32);
      if (auto p = PumpOf()) p->SetInfo(pump::kSetStartReference, &seconds);
      return error_;
    }
    case kPosBytesPerSecond: {
      // The engine sends 0 at every file start when it knows no rate: that keeps the rate read
      // from the file's clock rather than replacing it by a nominal one.
      if (v32 < 0) return errParam;
      if (v32 == 0) return error_;
      {
        std::lock_guard g(lock_);
        byteRateSet_ = uint32_t(v32);
        pumpByteRate_ = v32;
      }
      if (auto p = PumpOf()) p->SetInfo(pump::kSetByteRate, value);
      return error_;
    }
    default: return error_;
  }
}

void RegisterTsFilePlayer() {
  SetPlayerMaker(PlayerClass::TsFilePlayer, [](const PlayerArgs&) -> CPlayer* { return new CTsFilePlayer; });
}

}  // namespace players
