// The capability and time-format half of IMediaSeeking for a pin or filter that seeks in
// 100-ns media time only: the class says what it can do through SeekingCapabilities and
// keeps the positions, rates and duration to itself.
#pragma once

#include "dshow/interfaces.h"

namespace dshow {

class MediaTimeSeeking : public IMediaSeeking {
 public:
  HRESULT GetCapabilities(DWORD* caps) override {
    if (!caps) return E_POINTER;
    *caps = SeekingCapabilities();
    return S_OK;
  }
  // S_OK when every asked capability is there, S_FALSE for some of them, E_FAIL for none;
  // `caps` keeps the ones there.
  HRESULT CheckCapabilities(DWORD* caps) override {
    if (!caps) return E_POINTER;
    const DWORD asked = *caps;
    *caps &= SeekingCapabilities();
    return *caps == asked ? S_OK : (*caps ? S_FALSE : E_FAIL);
  }
  HRESULT IsFormatSupported(const GUID* f) override {
    if (!f) return E_POINTER;
    return *f == TIME_FORMAT_MEDIA_TIME ? S_OK : S_FALSE;
  }
  HRESULT QueryPreferredFormat(GUID* f) override { return GetTimeFormat(f); }
  HRESULT GetTimeFormat(GUID* f) override {
    if (!f) return E_POINTER;
    *f = TIME_FORMAT_MEDIA_TIME;
    return S_OK;
  }
  HRESULT IsUsingTimeFormat(const GUID* f) override { return IsFormatSupported(f); }
  HRESULT SetTimeFormat(const GUID* f) override { return IsFormatSupported(f) == S_OK ? S_OK : E_INVALIDARG; }

 protected:
  virtual DWORD SeekingCapabilities() const = 0;
  ~MediaTimeSeeking() = default;
};

}  // namespace dshow
