// The four recorded-file players on CPsPlayer (MPEG, AVI/DivX, DVR-MS, WMV), the MPEG file
// scan, and their makers in the player factory.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "avmedia/splitter.h"
#include "com/com.h"
#include "dshow/base.h"
#include "dshow/sbe/sbe.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "players/factory.h"
#include "players/ps_player.h"
#include "ts_player_ids.h"

namespace players {

namespace {

constexpr size_t kScanBlock = 10240;
constexpr size_t kScanLimit = 1024000;

inline constexpr CLSID kClsidOverlayMixer = guid("CD8743A1-3736-11D0-9E69-00C04FD7C15B");

template <class I>
ComPtr<I> As(IUnknown* p) {
  ComPtr<I> out;
  if (p) p->QueryInterface(iid_of<I>, out.put_void());
  return out;
}

bool StartCode(const uint8_t* p, size_t left, uint8_t code) {
  return left >= 4 && p[0] == 0 && p[1] == 0 && p[2] == 1 && p[3] == code;
}

int32_t CodeOf(int vertical, bool progressive) {
  if (vertical > 720) return vertical == 1080 || vertical == 1088 ? kPsFormat1080i : kPsFormatUnknown;
  switch (vertical) {
    case 720: return progressive ? kPsFormat720p : kPsFormat720i;
    case 480: return progressive ? kPsFormat480p : kPsFormat480i;
    case 576: return progressive ? kPsFormat576p : kPsFormat576i;
    default: return kPsFormatUnknown;
  }
}

// One block of the scan: true when it ended the scan (the user data after a sequence header
// was met).
bool ScanBlock(const uint8_t* b, size_t n, MpegScan* out) {
  for (size_t i = 0; i < n; ++i) {
    if (!StartCode(b + i, n - i, 0xB3)) continue;
    if (n - i < 7) return false;
    const int vertical = ((b[i + 5] & 0x0F) << 8) | b[i + 6];
    for (size_t j = i + 4; j < n; ++j) {
      if (StartCode(b + j, n - j, 0xB5)) {
        // The sequence extension's progressive bit (a block cut short gives interlaced).
        const bool progressive = n - j > 5 && (b[j + 5] & 0x08);
        out->code = CodeOf(vertical, progressive);
        // Only the marker below makes a file the suite's own.
        out->ownFile = 0;
      } else if (StartCode(b + j, n - j, 0xB2)) {
        static const uint8_t kMarker[6] = {'V', 'E', 'L', 'M', 'O', 0};
        if (n - j >= 10 && std::memcmp(b + j + 4, kMarker, 6) == 0) out->ownFile = 1;
        else out->code = kPsFormatUnknown;
        return true;
      }
    }
    return false;  // the block ended without the user data: the next block goes on
  }
  return false;
}

// The picture size and rate of the first MPEG video sequence header in the file's first
// bytes (the scan's bound); false without one.
bool FirstSequenceHeader(const std::string& path, int32_t* width, int32_t* height, int32_t* rate100) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  std::vector<uint8_t> b(kScanLimit);
  size_t got = 0;
  while (got < b.size()) {
    const ssize_t r = ::pread(fd, b.data() + got, b.size() - got, off_t(got));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += size_t(r);
  }
  ::close(fd);
  static const int32_t kRates[16] = {0, 2397, 2400, 2500, 2997, 3000, 5000, 5994, 6000};
  for (size_t i = 0; i + 8 <= got; ++i) {
    if (!StartCode(&b[i], got - i, 0xB3)) continue;
    const int32_t w = (b[i + 4] << 4) | (b[i + 5] >> 4), h = ((b[i + 5] & 0x0F) << 8) | b[i + 6];
    if (w == 0 || h == 0) continue;
    *width = w;
    *height = h;
    *rate100 = kRates[b[i + 7] & 0x0F];
    return true;
  }
  return false;
}

}  // namespace

MpegScan ScanMpegBytes(const uint8_t* data, size_t size) {
  MpegScan out;
  for (size_t off = 0; off < size && off + kScanBlock <= kScanLimit + kScanBlock; off += kScanBlock) {
    if (off >= kScanLimit) break;
    if (ScanBlock(data + off, std::min(kScanBlock, size - off), &out)) return out;
  }
  out.code = kPsFormatUnknown;
  return out;
}

MpegScan ScanMpegFile(const std::string& path) {
  MpegScan out;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return out;
  std::vector<uint8_t> block(kScanBlock);
  for (size_t off = 0; off < kScanLimit; off += kScanBlock) {
    ssize_t got = 0;
    while (size_t(got) < kScanBlock) {
      const ssize_t r = ::pread(fd, block.data() + got, kScanBlock - size_t(got), off_t(off) + got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += r;
    }
    if (got <= 0) break;
    if (ScanBlock(block.data(), size_t(got), &out)) {
      ::close(fd);
      return out;
    }
    if (size_t(got) < kScanBlock) break;
  }
  ::close(fd);
  out.code = kPsFormatUnknown;
  return out;
}

// ---- MPEG ----

CMpegFilePlayer::CMpegFilePlayer() {
  sourceType_ = 3;
  playerKind_ = 2;
}

int32_t CMpegFilePlayer::SetPlayList(int32_t kind, const void* list) {
  const int32_t r = CPsPlayer::SetPlayList(kind, list);
  if (!playList_.empty()) {
    const MpegScan scan = ScanMpegFile(playList_[0]);
    videoFormat_ = scan.code;
    ownFile_ = scan.ownFile;
  }
  return r;
}

int32_t CMpegFilePlayer::Render() {
  Stop();
  CreateGraphBuilder();
  if (!source_) {
    graph::CDShowHelper h(graph_);
    if (!h.AddFilterEx(CLSID_AsyncReader, "MPEG FILE", &source_, 0) || !LoadSource()) {
      DeleteFilters();
      lastResult_ = errPsInterface;
      return 0;
    }
  }
  return CPsPlayer::Render();
}

int32_t CMpegFilePlayer::GetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) == 0xA0000700u) return GetFileInfo(id, value, kFileKindMpeg);
  return CPsPlayer::GetInfo(id, value);
}

int32_t CMpegFilePlayer::SetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) == 0xA0000200u) return SetSystemInfo(id, value);
  return CPsPlayer::SetInfo(id, value);
}

// ---- AVI / DivX ----

CDivxFilePlayer::CDivxFilePlayer() {
  sourceType_ = 3;
  playerKind_ = 8;
}

int32_t CDivxFilePlayer::BuildAviGraph() {
  graph::CDShowHelper h(graph_);
  if (FAILED(dshow::avmedia::CreateSplitter(CLSID_AviSplitter, nullptr, IID_IBaseFilter,
                                            reinterpret_cast<void**>(&splitter_))) ||
      FAILED(graph_->AddFilter(splitter_, u"AVI Splitter")))
    return Fail(errPsFilter, "Adding AVI Splitter failed");
  if (!h.Connect(source_, nullptr, splitter_, nullptr, 0)) return Fail(errPsFilter, "Connect source to splitter failed");
  ComPtr<IPin> video;
  if (!h.FindPin(splitter_, PINDIR_OUTPUT, "Stream 00", video.put(), 0))
    return Fail(errPsFilter, "Invalid AVI file -- Use VantraHDTV encoded Divx file");
  if (!graph::CDShowHelper::PinHasVideoType(video.get(), 2)) {
    // Not the suite's DivX: the graph renders the file by itself.
    video.reset();
    IBaseFilter* f = source_;
    source_ = nullptr;
    graph_->RemoveFilter(f);
    f->Release();
    f = splitter_;
    splitter_ = nullptr;
    graph_->RemoveFilter(f);
    f->Release();
    const std::u16string name = dshow::ToUtf16(playList_.empty() ? std::string() : playList_[0]);
    if (FAILED(graph_->RenderFile(name.c_str(), nullptr)))
      return Fail(errPsFilter, "Invalid AVI file -- Use VantraHDTV encoded Divx file");
    graph::CDShowHelper::FindFilterByExactName(graph_, "Video Renderer", nullptr, &videoRenderer_);
    h.SetTimeFormat(TIME_FORMAT_MEDIA_TIME);
    graph_->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events_));
    return 1;
  }
  if (!h.AddFilterEx(CLSID_VelmoDivxDecoder, "Velmo Divx Video Decoder", &videoDecoder_, 0))
    return Fail(errPsFilter, "Adding Divx Video Decoder failed");
  if (!h.ConnectDirect(video.get(), videoDecoder_, "XForm In", 1))
    return Fail(errPsFilter, "Connect splitter to Divx video decoder failed");
  if (!ConnectRenderer(kClsidOverlayMixer, "Overlay Mixer", "XForm Out", "Input0")) return 0;
  ComPtr<IPin> audio;
  if (h.FindPin(splitter_, PINDIR_OUTPUT, "Stream 01", audio.put(), 0)) {
    if (!h.AddFilterEx(kClsidDsoundRender, "Default DirectSound Device", &audioRenderer_, 0))
      return Fail(int32_t(0xC0000010), "Adding directsound renderer failed");
    if (graph::CDShowHelper::PinHasAudioType(audio.get(), 4)) {
      if (FAILED(graph_->Render(audio.get())))
        return Fail(errPsFilter, "Cannot find the MP3 audio decoder. Please install the MP3 audio decoder.");
    } else if (graph::CDShowHelper::PinHasAudioType(audio.get(), 3)) {
      if (!h.ConnectDirect(audio.get(), audioRenderer_, "Audio Input pin (rendered)", 1))
        return Fail(int32_t(0xC0000012), "Connect audio decoder to renderer failed");
    } else {
      if (!h.AddFilterEx(kClsidAudioDecoder, "Velmo AC3 Audio Decoder", &audioDecoder_, 0))
        return Fail(errPsFilter, "Adding MPEG Audio Decoder failed");
      // AC-3, or MPEG audio (layer I/II) by the stream's own type.
      int32_t type = 1;
      graph::CDShowHelper::GetPinAudioType(audio.get(), &type);
      SetAudioDecoderType(type);
      if (!h.ConnectDirect(audio.get(), audioDecoder_, "XForm In", 1))
        return Fail(int32_t(0xC0000012), "Connect splitter audio-out to decoder audio-in failed");
      if (!h.Connect(audioDecoder_, "XForm Out", audioRenderer_, "Audio Input pin (rendered)", 1))
        return Fail(int32_t(0xC0000012), "Connect audio decoder to renderer failed");
    }
  }
  ReadVideoFormat(video.get());
  h.SetTimeFormat(TIME_FORMAT_MEDIA_TIME);
  graph_->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events_));
  return 1;
}

int32_t CDivxFilePlayer::Render() {
  Stop();
  CreateGraphBuilder();
  if (!source_) {
    graph::CDShowHelper h(graph_);
    if (!h.AddFilterEx(CLSID_AsyncReader, "DivX FILE", &source_, 0) || !LoadSource()) {
      DeleteFilters();
      lastResult_ = errPsInterface;
      return errPsInterface;
    }
  }
  rendered_ = BuildAviGraph();
  if (rendered_) {
    lastResult_ = 0;
    SetupWindow();
  }
  // A failed build answers its own code (the last result), not success.
  return lastResult_;
}

int32_t CDivxFilePlayer::GetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) == 0xA0000700u) return GetFileInfo(id, value, kFileKindAvi);
  return CPsPlayer::GetInfo(id, value);
}

int32_t CDivxFilePlayer::SetInfo(uint32_t id, void* value) { return CPsPlayer::SetInfo(id, value); }

// ---- DVR-MS ----

CPsDvrmsPlayer::CPsDvrmsPlayer() {
  sourceType_ = 3;
  playerKind_ = 12;
}

int32_t CPsDvrmsPlayer::BuildDvrmsGraph() {
  graph::CDShowHelper h(graph_);
  if (!h.AddFilterEx(kClsidAudioDecoder, "Audio Decoder", &audioDecoder_, 0))
    return Fail(errPsFilter, "Adding audio decoder failed");
  {
    ComPtr<IPin> audio;
    int32_t type = 0;
    if (h.GetUnconnectedPin(source_, PINDIR_OUTPUT, audio.put()) &&
        graph::CDShowHelper::GetPinAudioType(audio.get(), &type) && type)
      audioType_ = type;
    SetAudioDecoderType(audioType_);
  }
  if (!AddAudioRenderer()) return Fail(errPsFilter, "Adding audio renderer failed");
  if (!h.Connect(source_, "DVR Out - 1", audioDecoder_, nullptr, 0))
    return Fail(errPsFilter, "Connect Source filter to audio decoder failed");
  if (!h.Connect(audioDecoder_, nullptr, audioRenderer_, nullptr, 0))
    return Fail(errPsFilter, "Connect audio decoder to renderer failed");
  if (!AddVideoDecoder(false)) return Fail(lastResult_, nullptr);
  if (!h.Connect(source_, "DVR Out - 2", videoDecoder_, nullptr, 0)) {
    bool ok = false;
    if (dxva_ && videoDecoderType_ == 3) {
      SetDecoderDxva(0);
      ok = h.Connect(source_, "DVR Out - 2", videoDecoder_, nullptr, 0) != 0;
    }
    if (!ok) return Fail(errPsFilter, "Connect Source filter to video decoder failed");
  }
  if (!ConnectRenderer(kClsidOverlayMixer2, "Overlay Mixer2", nullptr, nullptr)) return 0;
  SetupWindow();
  ComPtr<IPin> video;
  if (h.FindPin(source_, PINDIR_OUTPUT, "DVR Out - 2", video.put(), 0)) ReadVideoFormat(video.get());
  // A live recording's video type was made before the stream's first sequence header and may
  // carry no picture size: the recording's first sequence header gives it.
  if ((videoRecord_.width <= 0 || videoRecord_.height <= 0) && !playList_.empty()) {
    int32_t w = 0, ht = 0, rate = 0;
    if (FirstSequenceHeader(playList_[0], &w, &ht, &rate)) {
      videoRecord_.width = w;
      videoRecord_.height = ht;
      if (rate) videoRecord_.frameRate100 = rate;
    }
  }
  h.SetTimeFormat(TIME_FORMAT_MEDIA_TIME);
  graph_->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events_));
  return 1;
}

int32_t CPsDvrmsPlayer::Render() {
  Stop();
  CreateGraphBuilder();
  if (!graph_) return errPsNoGraph;
  if (!source_) {
    graph::CDShowHelper h(graph_);
    // A file the stream-buffer source cannot load (not one of this system's recordings)
    // answers the code the other file players give, so the caller does not take it as playing.
    if (!h.AddFilterEx(CLSID_StreamBufferSource, "DVR-MS FILE", &source_, 0) || !LoadSource()) {
      DeleteFilters();
      return lastResult_ = errPsInterface;
    }
  }
  rendered_ = BuildDvrmsGraph();
  if (rendered_) lastResult_ = 0;
  return lastResult_;
}

int32_t CPsDvrmsPlayer::SetPlaybackRate(int32_t rate) {
  auto s = As<IStreamBufferMediaSeeking>(source_);
  if (s && SUCCEEDED(s->SetRate(rate * 0.001))) rate_ = rate;
  return 0;
}

// Positions through the source's stream-buffer seeking: the duration is the latest time
// the recording holds, positions are its current time.
namespace {
CPsPlayer::PositionSource StreamBufferPositions(IStreamBufferMediaSeeking* s) {
  return {[s](LONGLONG* t) {
            LONGLONG earliest = 0;
            return s->GetAvailable(&earliest, t);
          },
          [s](LONGLONG* t) { return s->GetCurrentPosition(t); },
          [s](LONGLONG* t) { return s->SetPositions(t, AM_SEEKING_AbsolutePositioning, nullptr, AM_SEEKING_NoPositioning); }};
}
}  // namespace

int32_t CPsDvrmsPlayer::GetPositionInfo(uint32_t id, void* value) {
  auto s = As<IStreamBufferMediaSeeking>(source_);
  return s ? GetPositions(StreamBufferPositions(s.get()), id, value) : errPsNoGraph;
}

int32_t CPsDvrmsPlayer::SetPositionInfo(uint32_t id, void* value) {
  auto s = As<IStreamBufferMediaSeeking>(source_);
  return s ? SetPositions(StreamBufferPositions(s.get()), id, value) : errPsNoGraph;
}

int32_t CPsDvrmsPlayer::GetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) == 0xA0000700u) return GetFileInfo(id, value, kFileKindDvrms);
  if ((id & 0xFFFFFF00u) == 0xA0000600u) return CPsPlayer::GetPositionInfo(id, value);
  return CPsPlayer::GetInfo(id, value);
}

int32_t CPsDvrmsPlayer::SetInfo(uint32_t id, void* value) { return CPsPlayer::SetInfo(id, value); }

// ---- WMV ----

CWmvFilePlayer::CWmvFilePlayer() {
  sourceType_ = 3;
  playerKind_ = 13;
}

int32_t CWmvFilePlayer::Render() {
  Stop();
  CreateGraphBuilder();
  if (!graph_) return lastResult_ = errPsInterface;
  graph::CDShowHelper h(graph_);
  if (!source_) {
    if (FAILED(dshow::avmedia::CreateSplitter(CLSID_WMAsfReader, nullptr, IID_IBaseFilter,
                                              reinterpret_cast<void**>(&source_))) ||
        FAILED(graph_->AddFilter(source_, u"WMV FILE"))) {
      if (source_) source_->Release();
      source_ = nullptr;
      return lastResult_ = 13;
    }
    if (!LoadSource()) {
      DeleteFilters();
      return lastResult_ = errPsInterface;
    }
  }
  const std::u16string name = dshow::ToUtf16(playList_.empty() ? std::string() : playList_[0]);
  if (FAILED(graph_->RenderFile(name.c_str(), nullptr))) {
    DeleteFilters();
    return lastResult_ = int32_t(0xC0000002);
  }
  graph::CDShowHelper::FindFilterByExactName(graph_, "Video Renderer", nullptr, &videoRenderer_);
  h.SetTimeFormat(TIME_FORMAT_MEDIA_TIME);
  graph_->QueryInterface(IID_IMediaEventEx, reinterpret_cast<void**>(&events_));
  SetupWindow();
  rendered_ = 1;
  return lastResult_ = 0;
}

int32_t CWmvFilePlayer::GetInfo(uint32_t id, void* value) {
  if ((id & 0xFFFFFF00u) == 0xA0000700u) return GetFileInfo(id, value, kFileKindWmv);
  return CPsPlayer::GetInfo(id, value);
}

int32_t CWmvFilePlayer::SetInfo(uint32_t id, void* value) {
  const uint32_t cls = id & 0xFFFFFF00u;
  if (cls == 0xA0000700u || cls == 0xA0000800u) return lastResult_;
  if (cls == 0xA0000600u || cls == 0xA0000300u || cls == 0xA0000400u) return CPsPlayer::SetInfo(id, value);
  return SetSystemInfo(id, value);
}

namespace {
struct Makers {
  Makers() {
    SetPlayerMaker(PlayerClass::MpegFilePlayer, [](const PlayerArgs&) -> CPlayer* { return new CMpegFilePlayer; });
    SetPlayerMaker(PlayerClass::DivxFilePlayer, [](const PlayerArgs&) -> CPlayer* { return new CDivxFilePlayer; });
    SetPlayerMaker(PlayerClass::PsDvrmsPlayer, [](const PlayerArgs&) -> CPlayer* { return new CPsDvrmsPlayer; });
    SetPlayerMaker(PlayerClass::WmvFilePlayer, [](const PlayerArgs&) -> CPlayer* { return new CWmvFilePlayer; });
  }
} g_makers;
}  // namespace

}  // namespace players

extern "C" void vantra_players_ps_makers() {}
