// Test side: a T-DMB tuner device as the tuner driver answers: the frequency property (each
// value kept), SignalPresent (percentage and SNR) and the FIC record of kind 3 through the
// custom tuner property. Header-only: only graph tests include it.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "dshow/controls.h"
#include "dshow/filter.h"
#include "ks/tvtuner.h"
#include "tdmb/tdmb_demux.h"

namespace tdmb::testing {

using ::FicRecord;

// A tuner device: the frequency property, SignalPresent and the FIC record of kind 3.
class FakeTuner final : public CBaseFilter, public IKsPropertySet, public IAMTVTuner {
 public:
  FakeTuner() : CBaseFilter("fake tuner", nullptr, &lock_, GUID{}) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
    if (riid == IID_IAMTVTuner || riid == IID_IAMTuner) return GetInterface(static_cast<IAMTVTuner*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return 0; }
  CBasePin* GetPin(int) override { return nullptr; }

  HRESULT Set(REFGUID set, DWORD id, LPVOID instance, DWORD, LPVOID data, DWORD size) override {
    if (set != guid("6A2E0605-28E4-11D0-A18C-00A0C9118956") || id != 4 || size != 56) return E_INVALIDARG;
    uint32_t f = 0;
    std::memcpy(&f, instance, 4);
    EXPECT_EQ(std::memcmp(static_cast<uint8_t*>(data) + 24, instance, 32), 0);
    tuned.push_back(f);
    return S_OK;
  }
  HRESULT Get(REFGUID set, DWORD id, LPVOID instance, DWORD, LPVOID data, DWORD size, DWORD*) override {
    if (set != guid("1AEB4FC5-6B60-4A33-944B-51ECF1CEB199") || id != 0xFAD6 || size != 552) return E_INVALIDARG;
    auto* b = static_cast<uint8_t*>(data);
    uint32_t sub = 0;
    std::memcpy(&sub, instance, 4);
    EXPECT_EQ(sub, 254u);
    EXPECT_EQ(b[28], 3);
    ++ficReads;
    std::memcpy(b + 30, &replyLength, 2);
    std::memcpy(b + 36, &fic, sizeof fic);
    return S_OK;
  }
  HRESULT QuerySupported(REFGUID, DWORD, DWORD*) override { return E_NOTIMPL; }

  HRESULT SignalPresent(LONG* strength) override {
    ++signalReads;
    *strength = (12 << 16) | percent;
    return S_OK;
  }
  HRESULT put_Channel(LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT get_Channel(LONG*, LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT ChannelMinMax(LONG*, LONG*) override { return E_NOTIMPL; }
  HRESULT put_CountryCode(LONG) override { return E_NOTIMPL; }
  HRESULT get_CountryCode(LONG*) override { return E_NOTIMPL; }
  HRESULT put_TuningSpace(LONG) override { return E_NOTIMPL; }
  HRESULT get_TuningSpace(LONG*) override { return E_NOTIMPL; }
  HRESULT Logon(HANDLE) override { return E_NOTIMPL; }
  HRESULT Logout() override { return E_NOTIMPL; }
  HRESULT put_Mode(LONG) override { return E_NOTIMPL; }
  HRESULT get_Mode(LONG*) override { return E_NOTIMPL; }
  HRESULT GetAvailableModes(LONG*) override { return E_NOTIMPL; }
  HRESULT RegisterNotificationCallBack(IUnknown*, LONG) override { return E_NOTIMPL; }
  HRESULT UnRegisterNotificationCallBack(IUnknown*) override { return E_NOTIMPL; }
  HRESULT get_AvailableTVFormats(LONG*) override { return E_NOTIMPL; }
  HRESULT get_TVFormat(LONG*) override { return E_NOTIMPL; }
  HRESULT AutoTune(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT StoreAutoTune() override { return E_NOTIMPL; }
  HRESULT get_NumInputConnections(LONG*) override { return E_NOTIMPL; }
  HRESULT put_InputType(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT get_InputType(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT put_ConnectInput(LONG) override { return E_NOTIMPL; }
  HRESULT get_ConnectInput(LONG*) override { return E_NOTIMPL; }
  HRESULT get_VideoFrequency(LONG*) override { return E_NOTIMPL; }
  HRESULT get_AudioFrequency(LONG*) override { return E_NOTIMPL; }

  std::vector<uint32_t> tuned;
  int percent = 80;
  int signalReads = 0, ficReads = 0;
  uint16_t replyLength = sizeof(FicRecord);
  FicRecord fic{};

 private:
  CCritSec lock_;
};


}  // namespace tdmb::testing
