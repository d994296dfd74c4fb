// The analog TV player's property ids: system, tuner, caption and video ids with the picture
// controls, and the sound: the audio path's set-up, volume, mute, attenuation, renderer kind,
// chip audio and the TV sound's country.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "dshow/controls.h"
#include "dshow/guids.h"
#include "dshow/offscreen_renderers.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "picture_controls.h"
#include "players/atv_player.h"
#include "players/register_access.h"
#include "players/ts_picture.h"
#include "win/window.h"

namespace players {
namespace {

// Answers the analog TV player's numeric property ids: the upper 24 bits of an id pick a group,
// the low byte an item, and the value travels through an untyped pointer. GetInfo and SetInfo
// serve the system ids themselves and pass video, sound and encoder ids on. Setters keep the
// choice in members as well as pushing it to the renderer, capture device or mixer, so it can be
// applied again after a graph change. For sound, AddAudioFilters picks the source and notes it in
// audioSourceKind_, then RenderAudio wires it through a tee; volume and mute read that kind to
// choose between graph volume and mixer line.
inline constexpr GUID kAudioInputDeviceCategory = guid("33D9A762-90C8-11D0-BD43-00A0C911CE86");
inline constexpr GUID kCaptureAudioSet = guid("C44A1A10-0A37-11D2-8328-006097BA83AB");
constexpr uint32_t kVolumeRegister = 0x320594;

// A null pointer reads as 0, so a setter called without a value acts as if 0 had been passed. The
// copy by bytes also spares the caller any alignment rule.
int32_t In(const void* v) {
  int32_t x = 0;
  if (v) std::memcpy(&x, v, 4);
  return x;
}
void Out(void* v, int32_t x) {
  if (v) std::memcpy(v, &x, 4);
}

}  // namespace

// Decides which interface the picture code talks to: true leads SetAspectRatio and SetCropRect to
// IMFVideoDisplayControl, false to IBasicVideo and the older aspect calls. Both conditions are
// needed, since useVmr_ can be 1 on an older system too.
bool CAtvPlayer::EnhancedOnVista() const { return useVmr_ == 1 && osVersion_ >= 0x200501; }

// ---- dispatch ----

int32_t CAtvPlayer::GetInfo(uint32_t id, void* value) {
  // Masking off the low byte gives the group: 0xA0000307 becomes 0xA0000300 and goes to
  // GetAudioInfo. Items without a branch leave the caller's buffer untouched, and the return value
  // is the player's lastResult_, not the outcome of this query.
  switch (id & 0xFFFFFF00u) {
    case 0xA0000200:
      if (!value) break;
      if (id == 0xA000021E) {
        // The caller's buffer must hold nine pointer-sized entries, 72 bytes in a 64-bit build.
        // The renderer pointer is handed out without an added reference, so it is valid no longer
        // than the player keeps the renderer.
        intptr_t block[9] = {1, reinterpret_cast<intptr_t>(videoRenderer_.get())};
        std::memcpy(value, block, sizeof block);
      } else if (id == 0xA0000221) {
        Out(value, 0);
      } else if (id == 0xA0000251) {
        int32_t block[9] = {6};
        std::memcpy(value, block, sizeof block);
      }
      break;
    case 0xA0000300: return GetAudioInfo(id, value);
    case 0xA0000400: return GetVideoInfo(id, value);
    case 0xA0000500:
      if (id == 0xA0000508 && capture_) {
        ComPtr<IAMAnalogVideoDecoder> d;
        LONG locked = 0;
        // The lock state is turned into 100 or 0. When the capture filter lacks the decoder
        // interface or the call fails, nothing is written, so the caller should preset its value.
        if (capture_->QueryInterface(iid_of<IAMAnalogVideoDecoder>, d.put_void()) == S_OK && d &&
            d->get_HorizontalLocked(&locked) == S_OK)
          Out(value, locked >= 1 ? 100 : 0);
      }
      break;
    case 0xA0000A00: return GetEncoderInfo(id, value);
    case 0xA0000F00:
      // Asking for this id is what drives the recording checks for free space and file size; it
      // writes no value back.
      if (id == 0xA0000F01) Housekeeping();
      break;
    case 0xA0000B00: case 0xA0000C00: break;
    default: graph::DebugPrint("CAtvPlayer::GetInfo(INVALID_PARAM(0x%x))\n", id); break;
  }
  return lastResult_;
}

int32_t CAtvPlayer::SetInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  switch (id & 0xFFFFFF00u) {
    case 0xA0000200:
      switch (id) {
        case 0xA0000201: deviceCaps_ = uint32_t(v); break;
        case 0xA0000202:
          // With bit 2 of the extended capabilities the source is just noted. Otherwise a board
          // with bit 0x20000000 ignores the change, and choosing the current source again does
          // nothing, which spares a needless graph stop.
          if (deviceCapsExt_ & 2u) {
            sourceType_ = v;
          } else if (!(deviceCaps_ & 0x20000000u) && v != sourceType_) {
            if (deviceCaps_ & 0x40000u) {
              // chipAudio_ is updated before the filter change because the volume and mute calls
              // at the end of that change consult it through BoardPath. Source 0 turns chip audio
              // on, another source turns it off.
              chipAudio_ = v == 0 ? 1 : 0;
              ChangeAudioCaptureFilter(chipAudio_, v);
            }
            sourceType_ = v;
          }
          break;
        case 0xA0000217:
          // The switch keeps the choice it could make (the mixing renderer when the overlay
          // route cannot be built).
          if ((v ? 1 : 0) != useVmr_ && !dependent_) SwitchRenderer(v);
          break;
        case 0xA0000218:
          countryCode_ = v;
          SetCountryCode(v);
          break;
        case 0xA0000219:
          if (value) {
            auto* adapter = static_cast<graph::AdapterRecord*>(value);
            graph::CKsInformer informer;
            // The record is copied only when a filter is found, so an adapter without one leaves
            // the previous record in place. AddAudioFilters later looks the audio filter up by
            // this record.
            if (const graph::FilterRecord* r = informer.FindFilter(adapter, graph::kFilterVideoCapture)) videoDeviceRecord_ = *r;
            if (const graph::FilterRecord* r = informer.FindFilter(adapter, graph::kFilterAudioCapture)) audioDeviceRecord_ = *r;
          }
          break;
        case 0xA000021A:
          if (value) std::memcpy(deviceBlock_, value, sizeof deviceBlock_);
          break;
        case 0xA000021B:
          // Entries of 32 bytes after a 16-byte header; an index outside the block is refused.
          if (v >= 0 && 16 + size_t(v) * 32 + 4 <= sizeof deviceBlock_) {
            deviceIndex_ = v;
            // The first four bytes of the chosen entry are the product id: index 2 reads at offset
            // 16 + 2 * 32 = 80. The block therefore has to be set through 0xA000021A before the
            // index; setting it afterwards does not refresh productId_.
            std::memcpy(&productId_, deviceBlock_ + 16 + size_t(v) * 32, 4);
          }
          break;
        case 0xA000021D: crossbar_ = static_cast<IBaseFilter*>(value); break;
        case 0xA0000225: deviceCapsExt_ = uint32_t(v); break;
        case 0xA0000227:
          // The passed value is not looked at. A stop and start happens just when a previewing
          // graph is rendered and its chosen sound renderer is DirectSound.
          if (rendered_ && preview_ && audioRendererKind_ == 1) {
            StopGraph();
            SendMediaCommand(1);
          }
          break;
        default: break;
      }
      break;
    case 0xA0000300: return SetAudioInfo(id, value);
    case 0xA0000400: return SetVideoInfo(id, value);
    case 0xA0002000:
      if (id == 0xA0002004) SetClosedCaption(v);
      break;
    case 0xA0000A00: return SetEncoderInfo(id, value);
    case 0xA0000800:
      // The value is ignored: this id can end a recording but not start one.
      if (id == 0xA0000803) SetRecording(0);
      break;
    case 0xA0000500: case 0xA0000700: case 0xA0000B00: case 0xA0000C00: case 0xA0000F00: case 0xA0001000: break;
    default: graph::DebugPrint("CAtvPlayer::SetInfo(INVALID_PARAM(0x%x))\n", id); break;
  }
  return lastResult_;
}

// ---- video ----

int32_t CAtvPlayer::GetVideoInfo(uint32_t id, void* value) {
  if (!value) return lastResult_;
  switch (id) {
    case 0xA0000400: case 0xA0000401: Out(value, 0); break;
    case 0xA0000402: Out(value, aspectMode_); break;
    case 0xA0000403: Out(value, tvFormat_); break;
    case 0xA0000404: case 0xA0000405: case 0xA0000406: case 0xA0000407: case 0xA0000408: case 0xA0000409:
      Out(value, videoParams_[id - 0xA0000404]);
      break;
    case 0xA000040C: {
      ComPtr<IBasicVideo> bv;
      LONG r[4] = {};
      // The four numbers are left, top, width and height, as IBasicVideo orders them, so the
      // buffer needs 16 bytes. They are written only if the renderer answers.
      if (videoRenderer_ && videoRenderer_->QueryInterface(iid_of<IBasicVideo>, bv.put_void()) == S_OK && bv &&
          bv->GetSourcePosition(&r[0], &r[1], &r[2], &r[3]) == S_OK)
        for (int i = 0; i < 4; ++i) Out(static_cast<int32_t*>(value) + i, r[i]);
      break;
    }
    case 0xA0000411: {
      LONG hidden = 0;
      graph::CDShowHelper::IsCursorHidden(videoRenderer_.get(), &hidden);
      Out(value, hidden);
      break;
    }
    case 0xA0000412: {
      // The stored preview window is the fallback; a display control that knows its own window
      // overrides it. The copy is the size of a window handle, so the buffer must be
      // pointer-sized. This query also resets lastResult_ to 0, unlike the others here.
      HWND w = previewWindow_;
      if (ComPtr<IMFVideoDisplayControl> d = picture::EvrDisplay(videoRenderer_.get())) {
        HWND e = nullptr;
        if (d->GetVideoWindow(&e) == S_OK) w = e;
      }
      std::memcpy(value, &w, sizeof w);
      lastResult_ = 0;
      break;
    }
    case 0xA0000414: Out(value, deinterlaceMode_); break;
    case 0xA0000415: Out(value, deinterlaceOption_); break;
    default: break;
  }
  return lastResult_;
}

int32_t CAtvPlayer::SetVideoInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  const auto* ints = static_cast<const int32_t*>(value);
  switch (id) {
    case 0xA0000402: SetAspectRatio(v); break;
    case 0xA0000403:
      tvFormat_ = v;
      SetStreamFormat(1, v);
      break;
    case 0xA0000404: case 0xA0000405: case 0xA0000406: case 0xA0000407: case 0xA0000408: case 0xA0000409:
      SetVideoParameters(int32_t(id - 0xA0000404), v);
      break;
    case 0xA000040A:
      // This only fills the stored steps. They reach the device with the next
      // ApplyVideoParameters, for example after a window change.
      if (value) picture::ColourStepsFromBlock(value, videoParams_.data());
      break;
    case 0xA000040C:
      if (value && videoRenderer_) {
        ComPtr<IBasicVideo> bv;
        if (videoRenderer_->QueryInterface(iid_of<IBasicVideo>, bv.put_void()) == S_OK && bv)
          bv->SetSourcePosition(ints[0], ints[1], ints[2], ints[3]);
      }
      break;
    case 0xA000040D:
      // The block holds top, bottom, left, right, while SetCropRect takes left, top, right,
      // bottom, hence the index order 2, 0, 3, 1.
      if (value) SetCropRect(ints[2], ints[0], ints[3], ints[1]);
      break;
    case 0xA000040F:
      // Full screen changes the picture's destination, so the current aspect mode is worked out
      // again. The screen rectangle from 0xA0000410 is merely stored, so it must be set before
      // this id to have an effect here.
      fullScreen_ = v != 0;
      SetAspectRatio(aspectMode_);
      break;
    case 0xA0000410:
      if (value) std::memcpy(fullScreenRect_.data(), value, sizeof fullScreenRect_);
      break;
    case 0xA0000411: graph::CDShowHelper::HideCursor(videoRenderer_.get(), v != 0); break;
    case 0xA0000414:
      deinterlaceMode_ = v;
      ApplyDeinterlace();
      break;
    case 0xA0000415:
      deinterlaceOption_ = v;
      ApplyDeinterlace();
      break;
    case 0xA0000416: {
      HWND w = nullptr;
      if (value) std::memcpy(&w, value, sizeof w);
      // A null window, a missing renderer or a stopped graph makes the request a no-op, and
      // previewWindow_ then keeps its old value.
      if (!w || !videoRenderer_ || QueryGraphState(graph_.get()) == kGraphStopped) break;
      // The window is exchanged while the graph is stopped. Aspect, crop, deinterlacing and
      // colours are then applied again from the stored members before the graph runs, so the new
      // window starts with the user's settings.
      StopGraph();
      previewWindow_ = w;
      graph::CDShowHelper(graph_.get()).AssignVideoWindow(w, 1);
      SetAspectRatio(aspectMode_);
      SetCropRect(crop_.left, crop_.top, crop_.right, crop_.bottom);
      ApplyDeinterlace();
      ApplyVideoParameters();
      UpdateEvr();
      SendMediaCommand(1);
      break;
    }
    case 0xA0000417:
      if (useVmr_ == 0) SwitchRenderer(1);
      break;
    case 0xA000041E:
      if (osd_ && value) osd_->SetOsd(videoRenderer_.get(), static_cast<const graph::OsdRecord*>(value));
      break;
    default: break;
  }
  return lastResult_;
}

// Maps a user step, with 0 as the device default, onto the device range. Each side of the default
// has its own unit of 1/32 of the distance, at least 1. With range 0 to 255 and default 128, step
// -10 gives 128 - 10 * 4 = 88 and step 10 gives 128 + 10 * 3 = 158. Integer division can stop
// short of the end: step 32 gives 224.
LONG CAtvPlayer::ScaleStep(int32_t step, LONG minimum, LONG maximum, LONG defaultValue) {
  if (step == 0) return defaultValue;
  if (step < 0) {
    const LONG unit = std::max<LONG>(1, (defaultValue - minimum) / 32);
    return std::max<LONG>(minimum, defaultValue + LONG(step) * unit);
  }
  const LONG unit = std::max<LONG>(1, (maximum - defaultValue) / 32);
  return std::min<LONG>(maximum, defaultValue + LONG(step) * unit);
}

void CAtvPlayer::SetVideoParameters(int32_t index, int32_t step) {
  if (index < 0 || index > 5) return;
  // While an overlay mixer exists, gamma goes to it and not to the capture device. On the scale
  // from 1 to 500 with default 1 the unit is 499 / 32 = 15, so step 10 gives 151, and negative
  // steps stay at 1.
  if (index == 5 && overlayMixer_) {
    gammaValue_ = ScaleStep(step, 1, 500, 1);
    picture::SetOverlayColour(overlayMixer_.get(), 5, step);
    videoParams_[5] = step;
    return;
  }
  // Without a capture filter the step is kept for ApplyVideoParameters to send later.
  if (!capture_) {
    videoParams_[size_t(index)] = step;
    return;
  }
  ComPtr<IAMVideoProcAmp> amp;
  if (capture_->QueryInterface(iid_of<IAMVideoProcAmp>, amp.put_void()) != S_OK || !amp) return;
  LONG mn = 0, mx = 0, st = 0, def = 0, flags = 0;
  // The index doubles as the DirectShow property number, 0 for brightness up to 5 for gamma. If
  // the device does not support the property, the function leaves before storing, and the old step
  // is still what GetVideoInfo reports.
  if (amp->GetRange(index, &mn, &mx, &st, &def, &flags) != S_OK) return;
  amp->Set(index, ScaleStep(step, mn, mx, def), VideoProcAmp_Flags_Manual);
  videoParams_[size_t(index)] = step;
}

void CAtvPlayer::ApplyVideoParameters() {
  // Works on a copy because SetVideoParameters writes to videoParams_ during the loop.
  const auto steps = videoParams_;
  for (int i = 0; i < 6; ++i) SetVideoParameters(i, steps[size_t(i)]);
}

// Applies an aspect mode and remembers it, even when there is no renderer yet. Mode 1 keeps the
// picture's proportions; modes from 2 up get a computed destination rectangle in full screen on
// the older renderers, and the rest stretch.
void CAtvPlayer::SetAspectRatio(int32_t mode) {
  if (EnhancedOnVista()) {
    if (ComPtr<IMFVideoDisplayControl> d = picture::EvrDisplay(videoRenderer_.get())) {
      d->SetAspectRatioMode(mode == 1 ? kAspectKeep : kAspectStretch);
      if (fullScreen_) {
        const picture::Area full{fullScreenRect_[0], fullScreenRect_[1], fullScreenRect_[2], fullScreenRect_[3]};
        const RECT dest = picture::EvrFullScreenDestination(mode, full);
        // A null source rectangle leaves the crop set by SetCropRect as it is; only the
        // destination moves.
        d->SetVideoPosition(nullptr, &dest);
      }
    }
    aspectMode_ = mode;
    return;
  }
  graph::CDShowHelper h(graph_.get());
  picture::Area dest;
  const picture::Area full{fullScreenRect_[0], fullScreenRect_[1], fullScreenRect_[2], fullScreenRect_[3]};
  const bool computed = fullScreen_ && mode >= 2 && picture::FullScreenDestination(mode, full, &dest);
  const LONG keep = !computed && mode == 1 ? 1 : 0;
  if (overlayMixer_) h.SetOvmAspectMode(overlayMixer_.get(), keep);
  else if (videoRenderer_) graph::CDShowHelper::SetVmrAspectMode(videoRenderer_.get(), DWORD(keep));
  ComPtr<IBasicVideo> bv;
  if (videoRenderer_ && videoRenderer_->QueryInterface(iid_of<IBasicVideo>, bv.put_void()) == S_OK && bv) {
    // The default destination is restored first, so a rectangle computed for an earlier mode does
    // not linger when the new mode has none.
    bv->SetDefaultDestinationPosition();
    if (computed) bv->SetDestinationPosition(dest.x, dest.y, dest.w, dest.h);
  }
  aspectMode_ = mode;
}

int32_t CAtvPlayer::SetCropRect(int32_t left, int32_t top, int32_t right, int32_t bottom) {
  // The margins are stored before the renderer is checked, so a crop set too early is not lost and
  // can be applied again from crop_. The caller still gets the failure code when there is no
  // renderer.
  crop_ = {left, top, right, bottom};
  if (!videoRenderer_) return static_cast<int32_t>(0x80004005u);
  if (EnhancedOnVista()) {
    ComPtr<IMFVideoDisplayControl> d = picture::EvrDisplay(videoRenderer_.get());
    SIZE native{}, aspect{};
    if (!d || d->GetNativeVideoSize(&native, &aspect) != S_OK) return 0;
    // The margins as fractions of the picture itself, normalised once.
    const picture::NormRect n = picture::NormalizedCrop(crop_, native.cx, native.cy);
    const MFVideoNormalizedRect src{n.left, n.top, n.right, n.bottom};
    // The null destination leaves the place on screen alone, the counterpart of the call in
    // SetAspectRatio.
    d->SetVideoPosition(&src, nullptr);
    return 0;
  }
  ComPtr<IBasicVideo> bv;
  LONG w = 0, h = 0;
  if (videoRenderer_->QueryInterface(iid_of<IBasicVideo>, bv.put_void()) != S_OK || !bv || bv->GetVideoSize(&w, &h) != S_OK)
    return 0;
  // Margins become a source rectangle: a 720 x 576 picture with 8 cut left and right and 4 cut top
  // and bottom gives 704 x 568 at (8, 4). Margins that leave no width or height are dropped and
  // the former rectangle stays.
  if (w - right - left > 0 && h - bottom - top > 0) bv->SetSourcePosition(left, top, w - right - left, h - bottom - top);
  return 0;
}

// ---- sound ----

int32_t CAtvPlayer::GetAudioInfo(uint32_t id, void* value) {
  switch (id) {
    case 0xA0000307: Out(value, attenuation_); break;
    case 0xA000030F: Out(value, audioRendererKind_); break;
    case 0xA0000310: Out(value, chipAudio_); break;
    case 0xA0000314: Out(value, volumeRestore_); break;
    default: break;
  }
  return lastResult_;
}

int32_t CAtvPlayer::SetAudioInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  switch (id) {
    case 0xA0000300:
      // The raw value may go in because VolumeLevel limits it itself; the stored one is clamped. A
      // value of 20 sounds like 15 and is stored as 15.
      SetAudioVolume(v);
      volume_ = std::clamp(v, 0, 15);
      break;
    case 0xA0000306:
      if (mixer_) {
        mixerIndex_ = v;
        mixer_->SelectLine(v);
        MixerInfo info{};
        // The name table is read only for an index below both the reported count and 16. The zero
        // written at the end keeps tvInputName_ terminated even if the copied name filled its
        // field.
        if (mixer_->GetMixerInfo(&info) && v >= 0 && v < std::min(info.count, 16)) {
          std::memcpy(tvInputName_, info.names[v], sizeof tvInputName_);
          tvInputName_[sizeof tvInputName_ - 1] = 0;
        }
      }
      break;
    case 0xA0000307: SetAudioAttenuation(v); break;
    case 0xA0000308:
      if (!dependent_) SetMute(v);
      // The state is kept for dependent players too, and ChangeAudioCaptureFilter uses it to
      // restore the mute on a new sound path.
      mute_ = v ? 1 : 0;
      break;
    case 0xA000030F:
      if (!dependent_) {
        SetAudioRenderer(v);
        audioRendererKind_ = v ? 1 : 0;
      }
      break;
    case 0xA0000310:
      // Three cases: extended bit 2 forces chip audio on; a board with bit 0x40000 on source 0 may
      // swap its capture filter; otherwise the flag is merely set, and it can be 1 only on source
      // 0.
      if (deviceCapsExt_ & 2u) {
        chipAudio_ = 1;
      } else if ((deviceCaps_ & 0x40000u) && sourceType_ == 0) {
        if (v != chipAudio_ && !dependent_) ChangeAudioCaptureFilter(v, 0);
        chipAudio_ = v ? 1 : 0;
      } else {
        chipAudio_ = sourceType_ == 0 && v ? 1 : 0;
      }
      break;
    case 0xA0000311:
      audioCable_ = v;
      if (!dependent_ && mixer_) {
        if (v == 0) mixer_->Mute(1);
        else if (sourceType_ == 0 && chipAudio_) mixer_->Mute(0);
      }
      break;
    case 0xA0000314: volumeRestore_ = v; break;
    default: break;
  }
  return lastResult_;
}

// Tells whether the sound passes through the player's own graph, where the graph volume works.
// Kind 0 is audio from the capture filter itself, kind 1 a separate capture filter, kind 2 the
// sound card, whose level belongs to the mixer line.
bool CAtvPlayer::BoardPath() const { return audioSourceKind_ == 0 || (audioSourceKind_ == 1 && chipAudio_); }

// Creates the sound source and sets audioSourceKind_, which RenderAudio, volume and recording rely
// on, so it must run before them. The sound card case returns early without a renderer, as its
// sound is not played through the graph.
int32_t CAtvPlayer::AddAudioFilters(int32_t chipAudio) {
  graph::CDShowHelper h(graph_.get());
  if (!chipAudio) {
    if (!h.AddKsFilter2(kAudioInputDeviceCategory, "", audioCapture_.put(), 0, 0)) {
      audioCapture_.reset();
      graph::ErrorMessageBox("Adding AUDIO CAPTURE SOURCE filter failed");
      return 0;
    }
    audioSourceKind_ = 2;
    return 1;
  }
  ComPtr<IPin> pin;
  // An audio pin on the video capture filter means no second filter is needed. Otherwise the
  // separate one is looked up by device path, or by friendly name when the path is empty; the flag
  // argument tells which of the two is passed.
  if (capture_ && h.FindPin(capture_.get(), PINDIR_INPUT, "Audio", pin.put(), 1)) {
    audioSourceKind_ = 0;
  } else {
    if (!h.AddKsFilter2(KSCATEGORY_CAPTURE, audioDeviceRecord_.devicePath[0] ? audioDeviceRecord_.devicePath : audioDeviceRecord_.friendlyName,
                        audioCapture_.put(), audioDeviceRecord_.devicePath[0] ? 1 : 0, 0)) {
      audioCapture_.reset();
      graph::ErrorMessageBox("Adding AUDIO CAPTURE SOURCE filter failed");
      return 0;
    }
    audioSourceKind_ = 1;
  }
  if (preview_ && !AddAudioRenderer(dependent_ ? -1 : audioRendererKind_)) return 0;
  return 1;
}

// Kind -1 the null renderer (dependent players), 1 the DirectSound renderer, else waveOut.
int32_t CAtvPlayer::AddAudioRenderer(int32_t kind) {
  graph::CDShowHelper h(graph_.get());
  audioRenderer_.reset();
  int ok = 0;
  if (kind < 0) ok = h.AddFilter(CLSID_NullRenderer, "Null Renderer", audioRenderer_.put());
  else ok = h.AddFilter(kind == 1 ? CLSID_DSoundRender : CLSID_AudioRender, "Default DirectSound Device", audioRenderer_.put());
  if (!ok) {
    audioRenderer_.reset();
    return 0;
  }
  // The capture sets the pace; the sound renderer does not clock the graph.
  ComPtr<IMediaFilter> mf;
  if (audioRenderer_->QueryInterface(iid_of<IMediaFilter>, mf.put_void()) == S_OK && mf) mf->SetSyncSource(nullptr);
  return 1;
}

// Wires source to tee to renderer. Tee pin 0 feeds the renderer and pin 1 is left for
// ConnectBranchAudio, so recording can join without touching this connection. An existing tee is
// reused, and the sound card kind has nothing to connect.
int32_t CAtvPlayer::RenderAudio() {
  graph::CDShowHelper h(graph_.get());
  if (audioSourceKind_ == 2) return 1;
  if (!audioTee_ && !h.AddFilter(CLSID_VelmoInfTee, "Velmo InfTee", audioTee_.put())) {
    audioTee_.reset();
    return 0;
  }
  if (audioSourceKind_ == 0) {
    if (!h.Connect(capture_.get(), "Audio Out", audioTee_.get(), nullptr, 0)) {
      graph::ErrorMessageBox("Connecting PUMP (AUDIO) to audio tee filter failed");
      return 0;
    }
  } else if (!h.ConnectByIndex(audioCapture_.get(), 0, audioTee_.get(), 0)) {
    graph::ErrorMessageBox("Connecting analog capture to audio tee filter failed");
    return 0;
  }
  if (!audioRenderer_ || !h.ConnectByIndex(audioTee_.get(), 0, audioRenderer_.get(), 0)) {
    graph::ErrorMessageBox("Connecting audio tee to audio renderer filter failed");
    return 0;
  }
  return 1;
}

// Turns volume 0 to 15 into a level scaled by the attenuation step, with 0 as silence. With step
// 16, volume 7 gives 8 * 16 = 128 and volume 15 gives 256; SetAudioVolume divides by 17, making 7
// and 15.
int32_t CAtvPlayer::VolumeLevel(int32_t v, int32_t step) {
  if (v <= 0) return 0;
  if (v >= 15) return step * 16;
  return (v + 1) * step;
}

void CAtvPlayer::SetAudioVolume(int32_t v) {
  if (dependent_ || !preview_ || !rendered_) return;
  if (!BoardPath()) return;  // the sound card's own level: its mixer line
  graph::CDShowHelper h(graph_.get());
  h.SetVolume(VolumeLevel(v, attenuationStep_) / 17);
}

void CAtvPlayer::SetMute(int32_t m) {
  if (!preview_) return;
  if (BoardPath()) {
    // On the board path mute is volume 0, passed on without changing volume_, so unmuting finds
    // the former level there.
    SetAudioVolume(m ? 0 : volume_);
    return;
  }
  if (mixer_) mixer_->Mute(m);
}

// Bends the user range -15 to 15 so that 0 lands on the board's default d while the ends stay at
// -15 and 15. With d = 8, a = 5 gives 7 * 5 / 15 + 8 = 10.33, cut to 10, and a = -5 gives 23 * -5
// / 15 + 8 = 0.33, cut to 0.
int32_t CAtvPlayer::AttenuationOf(int32_t a, int32_t d) {
  a = std::clamp(a, -15, 15);
  if (a == 0) return d;
  const float third = 1.0f / 15.0f;
  if (a < 0) return std::max(-15, static_cast<int32_t>(std::trunc(float(d + 15) * third * float(a) + float(d))));
  return std::min(15, static_cast<int32_t>(std::trunc(float(15 - d) * third * float(a) + float(d))));
}

void CAtvPlayer::SetAudioAttenuation(int32_t a) {
  // Later lines override earlier ones: the product id beats the capability bit, and the waveOut
  // renderer kind beats both with 0.
  int32_t d = 8;
  if (deviceCaps_ & 0x200000u) d = 4;
  if (productId_ == 10551) d = 15;
  if (audioRendererKind_ == 0) d = 0;
  attenuation_ = std::clamp(a, -15, 15);
  const int32_t r = AttenuationOf(attenuation_, d);
  if ((deviceCaps_ & 8u) && audioSourceKind_ != 2) {
    attenuation_ = 0;
    uint32_t record[2] = {kVolumeRegister, 0};
    if (capture_ && RegisterAccess(capture_.get(), 0x30000003, record) == S_OK) {
      // Only the low byte of the register is replaced, with r + 15 in the range 0 to 30; the other
      // bits come from the read before it. If that read fails, nothing is written.
      record[1] = (record[1] & ~0xFFu) | uint32_t(r + 15);
      RegisterAccess(capture_.get(), 0x30000005, record);
    }
    return;
  }
  // Without the register the attenuation becomes the volume step, 1 to 31, so it takes effect
  // through the volume call that follows.
  attenuationStep_ = r + 16;
  SetAudioVolume(volume_);
}

int32_t CAtvPlayer::SetAudioRenderer(int32_t kind) {
  if (recordBit_ && rendered_) return 0;
  if (!previewParamsApplied_ || !chipAudio_) return 0;
  kind = kind ? 1 : 0;
  if (!rendered_ || !graph_ || kind == audioRendererKind_) return 1;
  // The state is noted so that the graph is started again only if it was running. Removing the old
  // renderer frees tee pin 0 for the new one, and the volume is sent again because the renderer is
  // new.
  const int32_t state = QueryGraphState(graph_.get());
  if (state != kGraphStopped) StopGraph();
  RemoveFilter(audioRenderer_);
  graph::CDShowHelper h(graph_.get());
  if (!AddAudioRenderer(kind) || !audioTee_ || !h.ConnectByIndex(audioTee_.get(), 0, audioRenderer_.get(), 0)) return 0;
  audioRendererKind_ = kind;
  if (state == kGraphRunning) SendMediaCommand(1);
  SetAudioVolume(volume_);
  return 1;
}

void CAtvPlayer::ReleaseAudioPath() {
  savedInputName_[0] = 0;
  RemoveFilter(audioCapture_);
  RemoveFilter(audioRenderer_);
  RemoveFilter(audioTee_);
}

// Swaps the sound source of a rendered graph between board and sound card. It refuses during
// recording, whose branch hangs on the old filters, and does nothing when the wanted kind is
// already there. Chip audio counts only for source 0.
int32_t CAtvPlayer::ChangeAudioCaptureFilter(int32_t chipFlag, int32_t source) {
  if (!rendered_ || !(deviceCaps_ & 0x40000u) || recordBit_) return 0;
  const int32_t wanted = source == 0 ? (chipFlag ? 1 : 0) : 0;
  if ((wanted == 0 && audioSourceKind_ == 2) || (wanted == 1 && audioSourceKind_ != 2)) return 0;
  StopGraph();
  ReleaseAudioPath();
  if (!AddAudioFilters(wanted) || !RenderAudio()) {
    // With the old path gone and the new one incomplete, the whole graph is taken down and marked
    // as not rendered. The 12 stays in lastResult_, so later GetInfo and SetInfo calls report it
    // as well.
    TearDownGraph();
    rendered_ = false;
    lastResult_ = 12;
    return 12;
  }
  if (audioSourceKind_ == 2) {
    if (mixer_) mixer_->Mute(preview_ ? 0 : 1);
  } else if (audioCable_ && mixer_) {
    mixer_->Mute(1);
  }
  if (preview_) {
    SetMute(mute_);
    SetAudioVolume(volume_);
  }
  SendMediaCommand(1);
  return 0;
}

// Needs chip audio and a capture filter; otherwise it returns 0 and the code takes no effect here.
// A return of 1 means the request was sent, not that the driver accepted it.
int32_t CAtvPlayer::SetCountryCode(int32_t code) {
  if (!chipAudio_ || !capture_) return 0;
  ComPtr<IKsPropertySet> ps;
  if (capture_->QueryInterface(iid_of<IKsPropertySet>, ps.put_void()) != S_OK || !ps) {
    graph::DebugPrint("CAtvPlayer::SetCountryCode ERROR_INTERFACE_CREATION_FAILED\n");
    return 0;
  }
  uint8_t record[64] = {};
  const int32_t one = 1;
  std::memcpy(record + 28, &code, 4);
  std::memcpy(record + 40, &one, 4);
  std::memcpy(record + 52, &one, 4);
  // Item 7 of the set; a driver that does not serve it refuses, which is not an error here.
  ps->Set(kCaptureAudioSet, 7, record, 40, record, 64);
  return 1;
}

}  // namespace players
