// The DVB subtitle decoder filter on the overlay decoder base: parses the segments of one
// subtitle PID, waits for each page's presentation time against the programme's PCR (which
// arrives on the same pin) and delivers the rendered page on "Out".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "overlaybase/filter.h"
#include "subtitle/clock.h"
#include "subtitle/parser.h"
#include "subtitle/renderer.h"
#include "subtitlefilter/subtitle_decoder.h"

namespace vantra::subtitle {

class CSubtitleDecoder final : public overlay::COverlayDecoderFilter, public ISubtitleDecoder, public ISubtitleDecoder2 {
 public:
  static constexpr int kWidth = CSubtitleRenderer::kWidth, kHeight = CSubtitleRenderer::kHeight;
  static constexpr size_t kImageBytes = size_t{kWidth} * kHeight * 4;

  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CSubtitleDecoder(IUnknown* outer);
  ~CSubtitleDecoder() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  const AMOVIESETUP_FILTER* GetSetupData() override;
  HRESULT PinReceive(IMediaSample* sample) override;

  // ISubtitleDecoder
  HRESULT Enable(int on) override;
  HRESULT SetPage(int composition_page, int ancillary_page) override;
  HRESULT SetPcrPid(int pid) override;
  HRESULT SetDelay(int milliseconds) override;
  // ISubtitleDecoder2
  HRESULT DrawPage(HWND window, int page_id, int reserved) override;
  HRESULT SetBackColor(DWORD colorref) override;

  const CSubtitleClock& Clock() const { return clock_; }

 protected:
  bool CreateDecoder() override;
  void DestroyDecoder() override;
  void DecodeStep() override;
  void OnStop() override;
  void OnRingReset() override;

 private:
  // Renders the parsed page, shown from clock time `shown_ms` (the end of its wait).
  HRESULT RenderAndDeliver(int64_t shown_ms);
  void OnPcrSample(const uint8_t* data, size_t len);
  void EraseWindow();

  std::unique_ptr<CSubtitleParser> parser_;
  std::unique_ptr<CSubtitleRenderer> renderer_;
  CSubtitleClock clock_;
  std::mutex enable_lock_;
  std::atomic<bool> gate_{false};
  std::atomic<bool> render_{true};
  std::atomic<int> pcr_pid_{0};
  std::vector<uint8_t> image_;
  std::mutex window_lock_;
  HWND window_ = nullptr;
};

}  // namespace vantra::subtitle
