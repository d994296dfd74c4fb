// The teletext decoder filter on the overlay decoder base: keeps every page of the stream in
// the page store, draws the selected page over the video and delivers it on "Out".
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "overlaybase/filter.h"
#include "teletext/parser.h"
#include "teletext/presentation.h"
#include "teletextfilter/teletext_decoder.h"

namespace vantra::teletext {

// Where a point of the video window falls in the video: the picture of aspect ax:ay is shown
// letterboxed in the W x H window, the video is vw x vh. False on the bars.
struct WindowGeometry {
  long W, H, ax, ay, vw, vh;
};
bool MapWindowToVideo(const WindowGeometry& g, int x, int y, int* vx, int* vy);

class CTeletextDecoder final : public overlay::COverlayDecoderFilter, public ITeletextDecoder, public ITeletextDecoder2 {
 public:
  static constexpr LONG kOutputBuffer = 1920 * 1088 * 4;
  static constexpr uint8_t kNone = 255;

  static CUnknown* CreateInstance(IUnknown* outer, HRESULT* phr);
  explicit CTeletextDecoder(IUnknown* outer);
  ~CTeletextDecoder() override;

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  const AMOVIESETUP_FILTER* GetSetupData() override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // ITeletextDecoder
  HRESULT Enable(int on) override;
  HRESULT SetPage(int magazine, int page) override;
  HRESULT SetSubtitlePage(int magazine, int page) override;
  HRESULT ActivateAtPosition(int x, int y) override;
  HRESULT ActivateLink(int index) override;
  HRESULT SetBoldFont(int on) override;
  HRESULT FlushAllPages() override;
  HRESULT ShowInputNumber(BYTE magazine, BYTE digits) override;
  HRESULT SetAlphaBlending(DWORD alpha) override;
  HRESULT GetInitialPage(BYTE* magazine, BYTE* page) override;
  HRESULT SetTimeout(int seconds) override;
  HRESULT GetPageBitmap(gfx::Surface** bitmap, int* width, int* height) override;
  HRESULT GetPageList(int magazine, BYTE* list, int reserved, int* count) override;
  HRESULT ActivateBitmapAtPosition(int x, int y) override;

  // ITeletextDecoder2
  HRESULT DrawPage(HWND window, int magazine, BYTE page) override;
  HRESULT GetHotSpots(int* count, RECT* rects) override;
  HRESULT DrawLink(HWND window, int index) override;
  HRESULT SetBackColor(int on, DWORD colorref) override;

 protected:
  bool CreateDecoder() override;
  void DestroyDecoder() override;
  void DecodeStep() override;
  void OnStop() override;
  void OnRingReset() override;
  void OnEndFlush() override;

 private:
  HRESULT SelectPage(int magazine, int page, bool subtitle);
  void Request(uint8_t magazine, uint8_t page);  // page lock held
  void BringInLine();
  HRESULT RenderAndDeliver(uint8_t magazine, uint8_t page, uint32_t bits);
  bool VideoSize(LONG* width, LONG* height);
  // A point of the video window in video coordinates; false on the bars or without a renderer.
  bool MapWindowPoint(int x, int y, int* vx, int* vy);
  void SelectHit(const std::optional<HotSpot>& hit);

  std::unique_ptr<CTeletextParser> parser_;
  std::unique_ptr<CTeletextPresentation> presentation_;
  std::mutex page_lock_;
  uint8_t shown_mag_ = kNone, shown_page_ = kNone;
  uint8_t req_mag_ = kNone, req_page_ = kNone;
  bool subtitle_ = false;
  bool enabled_ = false;
  int timeout_ = 0;
  std::atomic<bool> forced_{false};
  std::vector<uint8_t> image_;
  LONG last_width_ = 720, last_height_ = 576;
  REFERENCE_TIME last_start_ = 0;
  // The renderer's video size, looked up when streaming starts (not from the worker, which
  // must never wait for the graph's lock).
  std::mutex video_lock_;
  ComPtr<IBasicVideo> video_;
};

}  // namespace vantra::teletext
