// The TV tuner side of the TV tuner proxy: IAMTVTuner over the tuner filter's standard tuner
// property set (KSPROPSETID_Tuner). Channels become video-carrier frequencies from the
// platform's own tables for the countries on the North American plan (1, 2, 52, 82),
// broadcast or cable by the connected input's type; a driver that asks for the PLL strategy
// gets a fine search bounded in steps around the carrier.
#pragma once

#include <cstdint>
#include <mutex>

#include "dshow/interfaces.h"
#include "ks/avstream.h"

// ---- the standard tuner property set -------------------------------------------------------

inline constexpr GUID KSPROPSETID_Tuner = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
enum : ULONG {
  KSPROPERTY_TUNER_CAPS = 0,
  KSPROPERTY_TUNER_MODE_CAPS = 1,
  KSPROPERTY_TUNER_MODE = 2,
  KSPROPERTY_TUNER_STANDARD = 3,
  KSPROPERTY_TUNER_FREQUENCY = 4,
  KSPROPERTY_TUNER_INPUT = 5,
  KSPROPERTY_TUNER_STATUS = 6,
};
enum : ULONG { KSPROPERTY_TUNER_MODE_TV = 1, KSPROPERTY_TUNER_MODE_ATSC = 16 };
enum : ULONG { KS_TUNER_TUNING_EXACT = 1, KS_TUNER_TUNING_FINE = 2, KS_TUNER_TUNING_COARSE = 3 };
enum : ULONG { KS_TUNER_STRATEGY_PLL = 1, KS_TUNER_STRATEGY_SIGNAL_STRENGTH = 2, KS_TUNER_STRATEGY_DRIVER_TUNES = 4 };

// The records whose fields end off an 8-byte boundary are padded to it, as the 64-bit records
// are: drivers check the sizes of those (104, 32, 32).
struct alignas(8) KSPROPERTY_TUNER_CAPS_S {
  KSPROPERTY Property;
  ULONG ModesSupported;
  KSPIN_MEDIUM VideoMedium, TVAudioMedium, RadioAudioMedium;
};
static_assert(sizeof(KSPROPERTY_TUNER_CAPS_S) == 104);
struct KSPROPERTY_TUNER_MODE_CAPS_S {
  KSPROPERTY Property;
  ULONG Mode, StandardsSupported, MinFrequency, MaxFrequency, TuningGranularity, NumberOfInputs, SettlingTime,
      Strategy;
};
struct alignas(8) KSPROPERTY_TUNER_MODE_S {
  KSPROPERTY Property;
  ULONG Mode;
};
static_assert(sizeof(KSPROPERTY_TUNER_MODE_S) == 32);
struct alignas(8) KSPROPERTY_TUNER_FREQUENCY_S {  // 56 bytes, as the 64-bit record
  KSPROPERTY Property;
  ULONG Frequency, LastFrequency, TuningFlags, VideoSubChannel, AudioSubChannel, Channel, Country;
};
static_assert(sizeof(KSPROPERTY_TUNER_FREQUENCY_S) == 56);
struct alignas(8) KSPROPERTY_TUNER_INPUT_S {
  KSPROPERTY Property;
  ULONG InputIndex;
};
static_assert(sizeof(KSPROPERTY_TUNER_INPUT_S) == 32);
struct KSPROPERTY_TUNER_STATUS_S {
  KSPROPERTY Property;
  ULONG CurrentFrequency, PLLOffset, SignalStrength, Busy;
};

// ---- IAMTuner / IAMTVTuner ---------------------------------------------------------------------

enum TunerInputType : LONG { TunerInputCable = 0, TunerInputAntenna = 1 };
enum AMTunerModeType : LONG { AMTUNER_MODE_DEFAULT = 0, AMTUNER_MODE_TV = 1, AMTUNER_MODE_DTV = 16 };

struct IAMTuner : IUnknown {
  virtual HRESULT put_Channel(LONG channel, LONG videoSubChannel, LONG audioSubChannel) = 0;
  virtual HRESULT get_Channel(LONG* channel, LONG* videoSubChannel, LONG* audioSubChannel) = 0;
  virtual HRESULT ChannelMinMax(LONG* minimum, LONG* maximum) = 0;
  virtual HRESULT put_CountryCode(LONG country) = 0;
  virtual HRESULT get_CountryCode(LONG* country) = 0;
  virtual HRESULT put_TuningSpace(LONG space) = 0;
  virtual HRESULT get_TuningSpace(LONG* space) = 0;
  virtual HRESULT Logon(HANDLE user) = 0;
  virtual HRESULT Logout() = 0;
  virtual HRESULT SignalPresent(LONG* strength) = 0;
  virtual HRESULT put_Mode(LONG mode) = 0;
  virtual HRESULT get_Mode(LONG* mode) = 0;
  virtual HRESULT GetAvailableModes(LONG* modes) = 0;
  virtual HRESULT RegisterNotificationCallBack(IUnknown* notify, LONG events) = 0;
  virtual HRESULT UnRegisterNotificationCallBack(IUnknown* notify) = 0;
};
VANTRA_DEFINE_IID(IAMTuner, "211A8761-03AC-11D1-8D13-00AA00BD8339");

struct IAMTVTuner : IAMTuner {
  virtual HRESULT get_AvailableTVFormats(LONG* standards) = 0;
  virtual HRESULT get_TVFormat(LONG* standard) = 0;
  virtual HRESULT AutoTune(LONG channel, LONG* foundSignal) = 0;
  virtual HRESULT StoreAutoTune() = 0;
  virtual HRESULT get_NumInputConnections(LONG* count) = 0;
  virtual HRESULT put_InputType(LONG index, LONG type) = 0;
  virtual HRESULT get_InputType(LONG index, LONG* type) = 0;
  virtual HRESULT put_ConnectInput(LONG index) = 0;
  virtual HRESULT get_ConnectInput(LONG* index) = 0;
  virtual HRESULT get_VideoFrequency(LONG* hz) = 0;
  virtual HRESULT get_AudioFrequency(LONG* hz) = 0;
};
VANTRA_DEFINE_IID(IAMTVTuner, "211A8766-03AC-11D1-8D13-00AA00BD8339");

namespace ks::proxy {

// Video carrier in Hz of a channel on the North American plans (broadcast 2-69, cable 1-158);
// 0 for a channel the plan does not have.
ULONG NorthAmericaCarrierHz(LONG channel, bool cable);
// Countries whose channels the TV tuner side maps itself.
bool TvTunerCountryHasTable(LONG country);
// Fine-search steps the PLL strategy makes at most.
constexpr int kMaxFineSteps = 8;

// The TV tuner side over a filter handle; reference counts go to `owner` (the proxy).
class CTvTunerSide final : public IAMTVTuner {
 public:
  CTvTunerSide(IUnknown* owner, HANDLE filter) : owner_(owner), filter_(filter) {}
  HRESULT QueryInterface(REFIID riid, void** ppv) override { return owner_->QueryInterface(riid, ppv); }
  ULONG AddRef() override { return owner_->AddRef(); }
  ULONG Release() override { return owner_->Release(); }

  HRESULT put_Channel(LONG channel, LONG videoSubChannel, LONG audioSubChannel) override;
  HRESULT get_Channel(LONG* channel, LONG* videoSubChannel, LONG* audioSubChannel) override;
  HRESULT ChannelMinMax(LONG* minimum, LONG* maximum) override;
  HRESULT put_CountryCode(LONG country) override;
  HRESULT get_CountryCode(LONG* country) override;
  HRESULT put_TuningSpace(LONG space) override;
  HRESULT get_TuningSpace(LONG* space) override;
  HRESULT Logon(HANDLE) override { return S_OK; }
  HRESULT Logout() override { return S_OK; }
  HRESULT SignalPresent(LONG* strength) override;
  HRESULT put_Mode(LONG mode) override;
  HRESULT get_Mode(LONG* mode) override;
  HRESULT GetAvailableModes(LONG* modes) override;
  HRESULT RegisterNotificationCallBack(IUnknown*, LONG) override { return E_NOTIMPL; }
  HRESULT UnRegisterNotificationCallBack(IUnknown*) override { return E_NOTIMPL; }
  HRESULT get_AvailableTVFormats(LONG* standards) override;
  HRESULT get_TVFormat(LONG* standard) override;
  HRESULT AutoTune(LONG channel, LONG* foundSignal) override;
  HRESULT StoreAutoTune() override { return S_OK; }
  HRESULT get_NumInputConnections(LONG* count) override;
  HRESULT put_InputType(LONG index, LONG type) override;
  HRESULT get_InputType(LONG index, LONG* type) override;
  HRESULT put_ConnectInput(LONG index) override;
  HRESULT get_ConnectInput(LONG* index) override;
  HRESULT get_VideoFrequency(LONG* hz) override;
  HRESULT get_AudioFrequency(LONG* hz) override;

  // Frequency records sent (for tests and the benchmark).
  int FrequencyCalls() const { return frequencyCalls_; }

 private:
  HRESULT ModeCaps(KSPROPERTY_TUNER_MODE_CAPS_S* caps);
  HRESULT SetFrequency(ULONG hz, ULONG flags);
  HRESULT Status(KSPROPERTY_TUNER_STATUS_S* status);
  IUnknown* owner_;
  HANDLE filter_;
  std::mutex lock_;
  LONG channel_ = 0, country_ = 1, space_ = 0, mode_ = AMTUNER_MODE_TV, input_ = 0;
  LONG inputType_[8] = {};  // per input, cable (0) unless set
  ULONG frequency_ = 0;
  int frequencyCalls_ = 0;
};

}  // namespace ks::proxy
