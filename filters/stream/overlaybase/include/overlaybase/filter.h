// Base of the teletext and DVB subtitle decoder filters: an input pin "In" that stores the
// received bytes of one PID in a ring, a worker thread that cuts them into packets and PES
// packets for the decoder, and an output pin "Out" carrying the decoded overlay as 32-bit RGB
// frames. Each filter supplies its decode step and its own resets.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <new>
#include <thread>
#include <vector>

#include "dshow/filter.h"
#include "dshow/mediatype.h"
#include "gfx/surface.h"
#include "overlaybase/packets.h"
#include "overlaybase/ring.h"

// The overlay control a renderer behind "Out" may offer: which kind of overlay is coming and
// how transparent to show it. Renderers without it are simply not told.
struct IOverlayControl : IUnknown {
  virtual HRESULT SetOverlayKind(BYTE kind) = 0;  // 1 DVB subtitles, 2 teletext page, 3 teletext subtitles
  virtual HRESULT SetAlpha(DWORD reserved, DWORD alpha) = 0;
};
VANTRA_DEFINE_IID(IOverlayControl, "950AC552-C103-443E-9CCE-E25F2B512D6E");

namespace vantra::overlay {

// Draws into a window the way the decoders' DrawPage methods do: through the window's device
// context, with its window rectangle. `draw` gets the context's pixels as a surface and the
// rectangle's width and height. False (nothing drawn) when the window gives no context.
bool DrawIntoWindow(HWND window, const std::function<void(gfx::Surface& dc, int width, int height)>& draw);

class COverlayDecoderFilter;

class COverlayInputPin : public CBaseInputPin {
 public:
  COverlayInputPin(COverlayDecoderFilter* filter, HRESULT* phr);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT SetMediaType(const CMediaType* mt) override;
  HRESULT CompleteConnect(IPin* pReceivePin) override;
  HRESULT BreakConnect() override;
  HRESULT Receive(IMediaSample* pSample) override;
  HRESULT EndOfStream() override;
  HRESULT BeginFlush() override;
  HRESULT EndFlush() override;
  HRESULT NewSegment(REFERENCE_TIME tStart, REFERENCE_TIME tStop, double dRate) override;
  HRESULT BaseReceive(IMediaSample* s) { return CBaseInputPin::Receive(s); }

 private:
  COverlayDecoderFilter* filter_;
};

class COverlayOutputPin : public CBaseOutputPin {
 public:
  COverlayOutputPin(COverlayDecoderFilter* filter, HRESULT* phr);
  ~COverlayOutputPin() override;
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT GetMediaType(int iPosition, CMediaType* pMediaType) override;
  HRESULT DecideBufferSize(IMemAllocator* pAlloc, ALLOCATOR_PROPERTIES* pProps) override;

 private:
  COverlayDecoderFilter* filter_;
  CPosPassThru* position_ = nullptr;
};

class COverlayDecoderFilter : public CBaseFilter {
 public:
  static constexpr size_t kWorkSize = 16384;
  static constexpr size_t kCarrySize = 16384;
  // Samples are stored in pieces of at most this size, so that any read, after the bytes a
  // decoder carries over, fits the work buffer.
  static constexpr size_t kMaxPiece = 8192;

  enum : int { kRunning = 2, kPaused = 3, kStopped = 4 };

  struct Config {
    bool subtitle = false;  // the subtitle filter's input types, sizes and sleeps
    int width = 720, height = 576;
    LONG buffer_size = 0;  // 0: the output type's sample size
  };

  COverlayDecoderFilter(const char* name, IUnknown* outer, REFCLSID clsid, const Config& config);
  ~COverlayDecoderFilter() override;

  int GetPinCount() override { return 2; }
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;
  HRESULT Run(REFERENCE_TIME tStart) override;

  // What the input pin does with a sample: the base pin's checks, then Receive. A filter may
  // gate or divert samples here first.
  virtual HRESULT PinReceive(IMediaSample* sample);
  // The receive routine: stores a sample in the ring.
  HRESULT Receive(IMediaSample* sample);
  // Waits until the worker has emptied the ring and finished decoding what it read (so that
  // everything received is delivered before what follows), then resets the ring.
  void Drain();

  bool Initialised() const { return initialised_.load(); }
  int StateCode() const { return state_.load(); }
  bool Flushing() const { return flushing_.load(); }
  bool TsMode() const { return ts_mode_; }
  // The filter is stopped or flushing, or its worker is asked to end.
  bool Interrupted() const { return state_.load() == kStopped || flushing_.load() || stop_request_.load(); }
  COverlayInputPin* InPin();
  COverlayOutputPin* OutPin();

  // Tells the renderer behind "Out" the overlay kind, or the alpha value.
  void OverlayKind(BYTE kind);
  void OverlayAlpha(DWORD alpha);

  // Input-type check and the output type (used by the pins).
  HRESULT CheckInputType(const CMediaType* mt) const;
  HRESULT SetInputType(const CMediaType* mt);
  HRESULT FillOutputType(CMediaType* mt, int width, int height) const;
  LONG OutputBufferSize() const { return config_.buffer_size; }
  int OutputWidth() const { return config_.width; }
  int OutputHeight() const { return config_.height; }

  HRESULT InitialiseDecoder();
  void Teardown();
  HRESULT EndOfStreamIn();
  HRESULT BeginFlushIn();
  HRESULT EndFlushIn();

  CCritSec* ReceiveLock() { return &receive_lock_; }

 protected:
  // Hooks of each filter.
  virtual bool CreateDecoder() = 0;
  virtual void DestroyDecoder() = 0;
  virtual void DecodeStep() = 0;
  virtual void OnStop() {}
  virtual void OnRingReset() {}
  virtual void OnBeginFlush() {}
  virtual void OnEndFlush() {}

  // Reads one piece of the ring into the work buffer after the `carry_len_` bytes a decoder
  // kept at its start (waits for data); returns the bytes now in the buffer, 0 when
  // interrupted. Carried bytes are dropped when the ring was reset since they were kept.
  size_t ReadRing(int64_t* time);
  // Interruptible sleep of the worker: false when interrupted before `ms` passed.
  bool SleepMs(int64_t ms);
  // Wakes the worker and every ring waiter (after a state change).
  void WakeAll();
  // Teardown must run before the derived filter is gone; derived destructors call this.
  void FinalRelease() { Teardown(); }

  CSampleRing ring_;
  CTsPacketSplitter splitter_;
  CPesAssembler assembler_;
  std::vector<uint8_t> work_;
  size_t carry_len_ = 0;  // worker only
  std::mutex worker_lock_;
  std::atomic<int> state_{kStopped};
  std::atomic<bool> flushing_{false};
  std::atomic<bool> stop_request_{false};
  // Resets the worker does at its next step (asked by Stop, which must not wait on it).
  std::atomic<bool> reset_request_{false};
  bool ts_mode_ = true;
  int width_ = 720, height_ = 576;
  REFERENCE_TIME avg_time_ = 100000;
  DWORD bit_rate_ = 0, interlace_ = 0, aspect_x_ = 4, aspect_y_ = 3;
  Config config_;
  CCritSec filter_lock_;

 private:
  void WorkerLoop();
  void ResetRing();

  CCritSec receive_lock_;
  std::mutex drain_mutex_;
  std::unique_ptr<COverlayInputPin> in_;
  std::unique_ptr<COverlayOutputPin> out_;
  std::thread worker_;
  std::atomic<bool> initialised_{false};
  std::atomic<bool> ring_reset_{false};
  std::mutex sleep_m_;
  std::condition_variable sleep_cv_;
};

// COM creation function of a decoder filter (for its factory template).
template <class Filter>
CUnknown* CreateFilter(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) Filter(outer);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

// Makes a decoder's parser and the drawing object that reads it: both, or (false) neither.
template <class Parser, class Drawing>
bool MakeDecoder(std::unique_ptr<Parser>& parser, std::unique_ptr<Drawing>& drawing) {
  try {
    parser = std::make_unique<Parser>();
    drawing = std::make_unique<Drawing>(*parser);
  } catch (...) {
    drawing.reset();
    parser.reset();
    return false;
  }
  return true;
}

}  // namespace vantra::overlay
