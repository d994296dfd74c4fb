// The tdmb_vdec filter class: H.264 access units of a T-DMB service in, YUY2 pictures out,
// stamped with the start time of the last sync point; a change of picture size is offered
// downstream and announced with EC_VIDEO_SIZE_CHANGED.
#pragma once

#include "dshow/transform.h"
#include "tdmb/dmb_video_decoder.h"
#include "tdmb/tdmb_vdec.h"

namespace tdmb {

class CDMBVideoFilter final : public CTransformFilter, public IDMBVideoControl {
 public:
  explicit CDMBVideoFilter(IUnknown* outer);
  static CUnknown* Create(LPUNKNOWN outer, HRESULT* phr);

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;

  HRESULT CheckInputType(const CMediaType* mt) override;
  HRESULT CheckTransform(const CMediaType*, const CMediaType*) override { return S_OK; }
  HRESULT GetMediaType(int position, CMediaType* mt) override;
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override;
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) override;
  HRESULT StartStreaming() override;
  HRESULT StopStreaming() override;
  HRESULT AlterQuality(Quality) override { return S_OK; }
  HRESULT Transform(IMediaSample*, IMediaSample*) override { return E_UNEXPECTED; }
  HRESULT Receive(IMediaSample* sample) override;

  // IDMBVideoControl.
  HRESULT SetParam(int32_t code, int32_t value) override;
  HRESULT GetParam(int32_t, int32_t*) override { return S_OK; }

  int Width() const { return width_; }
  int Height() const { return height_; }

 private:
  HRESULT Deliver(const PackedPicture& p);
  static LONG PitchOf(const CMediaType& mt);

  CDmbVideoDecoder decoder_;
  int width_ = 320, height_ = 240;
  LONG pitch_ = 640;
  bool discontinuityPending_ = false;
  REFERENCE_TIME start_ = 0;
  int32_t eventHandle_ = 0;
};

}  // namespace tdmb
