// The transport-stream player's property dispatch: each property id goes by its class to the
// system, audio, video, tuner, position, PSI and channel slots; the slots return the player's
// error code. The system and video classes are answered here.
#include <algorithm>
#include <cstddef>
#include <cstring>

#include "api/pvr.h"
#include "graph/dshow_helper.h"
#include "players/ts_player.h"
#include "ts_player_ids.h"
#include "graph/trace.h"
#include "win/text.h"
#include "win/window.h"

namespace players {
namespace {

constexpr size_t kNameOffset = offsetof(pvr::PvrDecoderNames, names), kNameBytes = sizeof(pvr::PvrDecoderNames::names[0]);

// Writes the name a filter has in the graph into one name field (UTF-8, cut at a character
// boundary, terminated); an empty name without a filter.
void PutFilterName(void* value, size_t index, IBaseFilter* filter) {
  std::string name;
  FILTER_INFO info{};
  if (filter && SUCCEEDED(filter->QueryFilterInfo(&info))) {
    if (info.pGraph) info.pGraph->Release();
    std::u16string_view wide(info.achName);
    name = win::utf16_to_utf8(wide);
  }
  size_t n = std::min(name.size(), kNameBytes - 1);
  while (n > 0 && n < name.size() && (static_cast<unsigned char>(name[n]) & 0xC0) == 0x80) --n;
  char* field = static_cast<char*>(value) + kNameOffset + index * kNameBytes;
  std::memset(field, 0, kNameBytes);
  std::memcpy(field, name.data(), n);
}

int32_t Word(const void* value, size_t i = 0) {
  int32_t v;
  std::memcpy(&v, static_cast<const uint8_t*>(value) + i * 4, 4);
  return v;
}

// The answer of the renderer and side-filter queries: nine pointer-sized words, of which the
// first says the filter is there and the second is the filter.
void FilterBlock(void* value, IBaseFilter* filter) {
  uintptr_t block[9] = {1, reinterpret_cast<uintptr_t>(filter)};
  std::memcpy(value, block, sizeof block);
}

}  // namespace

int32_t CTsPlayer::GetInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  switch (id & 0xFFFFFF00u) {
    case 0xA0000200: GetSystemInfo(id, value); break;
    case 0xA0000300: GetAudioInfo(id, value); break;
    case 0xA0000400: GetVideoInfo(id, value); break;
    case 0xA0000500:
    case 0xA0000B00:
    case 0xA0000C00:
    case 0xA0000E00: GetPsiInfo(id, value); break;
    case 0xA0000600: GetPositionInfo(id, value); break;
    case 0xA0000700:
      if (id == 0xA0000707) *static_cast<int32_t*>(value) = 0;
      break;
    case 0xA0002000: {
      const int32_t r = GetTeletextInfo(id, value);
      if (r) return r;
      break;
    }
    case 0xA0003000: GetMultiviewInfo(id, value); break;
    case 0xA0000F00:
    case 0xA0001000: break;
    default: graph::DebugPrint("CTsPlayer::GetInfo(INVALID_PARAM(0x%x))\n", id); break;
  }
  std::lock_guard g(lock_);
  return error_;
}

int32_t CTsPlayer::SetInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  switch (id & 0xFFFFFF00u) {
    case 0xA0000200: SetSystemInfo(id, value); break;
    case 0xA0000300: SetAudioInfo(id, value); break;
    case 0xA0000400: SetVideoInfo(id, value); break;
    case 0xA0000500:
    case 0xA0000B00:
    case 0xA0001000: SetPsiInfo(id, value); break;
    case 0xA0000600: SetPositionInfo(id, value); break;
    case 0xA0000800: SetRecordInfo(id, value); break;
    case 0xA0000700:
    case 0xA0000A00:
    case 0xA0000C00:
    case 0xA0002000: SetTeletextInfo(id, value); break;
    case 0xA0003000: SetMultiviewInfo(id, value); break;
    case 0xA0000F00:
    case 0xA0005000: break;
    default: graph::DebugPrint("CTsPlayer::SetInfo(INVALID_PARAM(0x%x))\n", id); break;
  }
  std::lock_guard g(lock_);
  return error_;
}

int32_t CTsPlayer::GetSystemInfo(uint32_t id, void* value) {
  std::lock_guard g(lock_);
  auto* v = static_cast<int32_t*>(value);
  switch (id) {
    case 0xA0000207: {
      // The decoder-name query: word 0 the kind, word 1 the answer. Kind 4 asks for the
      // video filters in use by name: the decoder first, the renderer second (a caller asking
      // it hands the whole block of eight names).
      const int32_t kinds[] = {3, 1, decoderIndex_, audioDecoderIndex_};
      const int32_t kind = v[0];
      if (kind >= 0 && kind < 4) v[1] = kinds[kind];
      if (kind == pvr::kDecoderNamesInUse) {
        v[1] = 2;
        PutFilterName(value, 0, videoDecoder_.get());
        PutFilterName(value, 1, videoRenderer_.get());
      }
      break;
    }
    case 0xA000021E: FilterBlock(value, videoRenderer_.get()); break;
    case 0xA0000221: *v = playerKind_; break;
    case 0xA0000250: FilterBlock(value, descrambler_.get()); break;
    default: break;
  }
  return error_;
}

int32_t CTsPlayer::SetSystemInfo(uint32_t id, void* value) {
  std::lock_guard g(lock_);
  const int32_t v = Word(value);
  switch (id) {
    case kPropSystemInfo: {
      const uint32_t caps = uint32_t(v);
      dvhsWish_ = (caps & 0x4000) ? 1 : 0;
      if (caps & 0x8000) aacAllowed_ = 1;
      if (caps & (1u << 19)) tvFormat_ = 17;
      else if (caps & (1u << 20)) tvFormat_ = 18;
      else if (!(caps & (1u << 30))) tvFormat_ = 16;
      else tvFormat_ = signalType_ == 2 ? 20 : 16;
      teletextEnabled_ = (tvFormat_ == 17 || tvFormat_ == 18 || tvFormat_ == 19) ? 1 : 0;
      break;
    }
    case 0xA0000207:
      // {selector, index}: 2 the video decoder for the next composition, 3 the audio decoder.
      if (v == 2) requestedDecoder_ = Word(value, 1);
      else if (v == 3) audioDecoderIndex_ = Word(value, 1);
      break;
    case 0xA0000210: recordKind_ = v; break;
    case 0xA0000217: requestedRenderer_ = v; break;
    case 0xA0000218: country_ = uint32_t(v); break;
    case 0xA000021A: std::memcpy(deviceList_, value, sizeof deviceList_); break;
    case kPropAdapterIndex: adapter_ = v; break;
    case 0xA000021F: d3dDevice_ = v; break;
    case 0xA0000220: messageId_ = v; break;
    case 0xA0000222: epgScan_ = v; break;
    case 0xA0000225: capabilityExt_ = v; break;
    case 0xA0000227:
      if (rendered_ && preview_) {
        StopGraph();
        RunGraph();
      }
      break;
    default: break;
  }
  return error_;
}

int32_t CTsPlayer::GetVideoInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::lock_guard g(lock_);
  auto* v = static_cast<int32_t*>(value);
  switch (id) {
    case 0xA0000400:
      if (decoderIndex_ == kDecoderDtv) *v = resolution_;
      else GetDecoderVideoResolution(v);
      break;
    case 0xA0000402: *v = aspectMode_; break;
    case 0xA0000404:
    case 0xA0000405:
    case 0xA0000406:
    case 0xA0000407:
    case 0xA0000408:
    case 0xA0000409: *v = colourSteps_[id - 0xA0000404]; break;
    case 0xA000040B: *v = deinterlace_; break;
    case 0xA000040C: GetVideoSourceRect(v); break;
    case 0xA0000411: {
      LONG hidden = 0;
      if (videoRenderer_)
        if (auto vw = videoRenderer_.as<IVideoWindow>()) vw->IsCursorHidden(&hidden);
      *v = hidden;
      break;
    }
    case 0xA0000412: {
      HWND w = previewWindow_;
      if (rendererFlag_)
        if (auto display = EvrDisplay()) {
          HWND evr = nullptr;
          if (SUCCEEDED(display->GetVideoWindow(&evr)) && evr) w = evr;
        }
      std::memcpy(value, &w, sizeof w);
      break;
    }
    case 0xA0000418: GetVideoDestinationRect(static_cast<RECT*>(value)); break;
    case 0xA000041D: *v = int32_t(videoEsSubtype_); break;
    default: break;
  }
  return error_;
}

int32_t CTsPlayer::SetVideoInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::unique_lock lock(lock_);
  const int32_t v = Word(value);
  switch (id) {
    case 0xA0000400:
      if (decoderIndex_ == kDecoderDtv) resolution_ = v;
      else ChangeVideoResolution(v);
      CropSourceRect(crop_);
      break;
    case 0xA0000402:
      SetAspectRatio(v);
      aspectMode_ = v;
      break;
    case 0xA0000404:
    case 0xA0000405:
    case 0xA0000406:
    case 0xA0000407:
    case 0xA0000408:
    case 0xA0000409: SetVideoParameters(int32_t(id - 0xA0000404), v); break;
    case 0xA000040A: picture::ColourStepsFromBlock(value, colourSteps_); break;
    case 0xA000040B:
      deinterlace_ = v;
      if (v != lastDeinterlace_ && (decoderIndex_ == kDecoderVivaSoft || decoderIndex_ == kDecoderVivaDxva))
        ApplyDecoderSettings(v, quality_);
      break;
    case 0xA000040C: SetVideoSourceRect(Word(value, 0), Word(value, 1), Word(value, 2), Word(value, 3)); break;
    case 0xA000040D: {
      // {top, bottom, left, right}
      const RECT m{Word(value, 2), Word(value, 0), Word(value, 3), Word(value, 1)};
      CropSourceRect(m);
      break;
    }
    case 0xA000040F: fullScreen_ = v ? 1 : 0; break;
    case 0xA0000410: fullArea_ = {Word(value, 0), Word(value, 1), Word(value, 2), Word(value, 3)}; break;
    case 0xA0000411:
      cursorHidden_ = v;
      if (videoRenderer_)
        if (auto vw = videoRenderer_.as<IVideoWindow>()) vw->HideCursor(v);
      break;
    case 0xA0000413:
      quality_ = v;
      if (v != lastQuality_) ApplyDecoderSettings(deinterlace_, v);
      break;
    case 0xA0000416: {
      HWND w = nullptr;
      std::memcpy(&w, value, sizeof w);
      previewWindow_ = w;
      if (videoRenderer_) {
        if (IsEvrMode()) SetPreviewParams();
        else ChangeDisplayWnd(w);
      }
      break;
    }
    case 0xA0000417: ChangeDesktopResolution(); break;
    case 0xA000040E:
      // The switch restarts the event thread, whose handlers take the player lock.
      lock.unlock();
      ChangeDesktopDisplaySetting(v);
      lock.lock();
      break;
    case 0xA0000419: requestedDxva_ = v; break;
    case 0xA000041A:
      // The hardware path failed to connect: software decoding on the mixing renderer.
      if (dxva_ && graph_) {
        StopGraph();
        SetDecoderDxva(0);
        dxva_ = 0;
        if (!rendererFlag_ && videoDecoder_) {
          RemoveFilter(overlayMixer_);
          RemoveFilter(videoRenderer_);
          rendererFlag_ = 1;
          graph::CDShowHelper h(graph_.get());
          if (AddVideoRenderer())
            h.Connect(videoDecoder_.get(), decoderOut_.c_str(), videoRenderer_.get(), rendererIn_.c_str(), 0);
        }
        RunGraph();
      }
      break;
    case 0xA000041B: UpdateEvr(videoRenderer_.get(), previewWindow_); break;
    case 0xA000041E:
      // On-screen text over the enhanced renderer's picture (the viewer's 100-byte record).
      if (osd_ && videoRenderer_) osd_->SetOsd(videoRenderer_.get(), static_cast<const graph::OsdRecord*>(value));
      break;
    case 0xA000041C:
      graph::DebugPrint("CTsPlayer::SetVideoInfo(VIDEOINFO_RECOMPOSE), value: 0x%X(%d)\n", unsigned(v), v);
      return VideoRecompose(v);
    default: break;
  }
  return error_;
}

}  // namespace players
