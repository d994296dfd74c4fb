// CRtcControl: the board clock behind the wake-up clock library's handler. The clock sits on
// the board's I2C bus and is reached through the own property set of the board's TV tuner
// filter, opened for each command and let go afterwards, with the driver told meanwhile that
// user mode uses the tuner.
#include "rtc/rtc_control.h"

#include <array>
#include <cstring>
#include <ctime>
#include <memory>
#include <mutex>
#include <string>

#include "com/unknown.h"
#include "dshow/filters.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "graph/ks_informer.h"
#include "ks/avstream.h"
#include "ks/proxy.h"
#include "tuners/tuner_set.h"
#include "win/clock.h"
#include "win/seams.h"
#include "win/text.h"

#define RTC_EXPORT extern "C" __attribute__((visibility("default")))

namespace rtc {
namespace {

constexpr uint8_t kRtcRead = kRtcAddress + 1;
constexpr uint8_t kStatus = 7, kDayOfWeek = 6, kInterrupt = 8, kAlarm = 12;
constexpr uint8_t kWriteEnable = 0x10, kAlarmEnable = 0x40, kCompare = 0x80, kHour24 = 0x80;

uint8_t Bcd(int v) { return uint8_t(((v % 100) / 10) * 16 + v % 10); }

// The caller's block is outside input: a time the clock cannot hold is refused.
bool ValidAlarm(const uint16_t* t) {
  return t[1] >= 1 && t[1] <= 12 && t[3] >= 1 && t[3] <= 31 && t[4] < 24 && t[5] < 60 && t[6] < 60;
}

// Local calendar time to the FILETIME scale (UTC), through the zone database.
int64_t LocalToUtc(const uint16_t* t) {
  std::tm tm{};
  tm.tm_year = int(t[0]) - 1900;
  tm.tm_mon = int(t[1]) - 1;
  tm.tm_mday = t[3];
  tm.tm_hour = t[4];
  tm.tm_min = t[5];
  tm.tm_sec = t[6];
  tm.tm_isdst = -1;
  const time_t s = std::mktime(&tm);
  return s == time_t(-1) ? 0 : int64_t(s) * UNITS + win::kFiletimeUnixEpoch;
}

class CRtcControl final : public IRtcControl {
 public:
  CRtcControl() {
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
    dshow::CreateInstance(CLSID_FilterGraph, nullptr, IID_IGraphBuilder, graph_.put_void());
    FindBoard();
  }

  ~CRtcControl() override {
    if (filter_ && graph_) Close();
    filter_.reset();
  }

  int32_t SetTime() override {
    if (!deviceFound_ || !Open()) return 0;
    SYSTEMTIME now{};
    ::GetLocalTime(&now);
    const uint8_t time[6] = {Bcd(now.wSecond), Bcd(now.wMinute), uint8_t(Bcd(now.wHour) | kHour24),
                             Bcd(now.wDay),    Bcd(now.wMonth),  Bcd(now.wYear)};
    // Every transfer must be served: a clock that took half the time would wake at the wrong
    // moment, so it does not count as set.
    bool ok = Write(kStatus, kWriteEnable);
    for (uint8_t r = 0; r < 6; ++r) ok = Write(r, time[r]) && ok;
    for (uint8_t r = 0; r < 6; ++r) Read(r);
    ok = Write(kDayOfWeek, 0) && ok;
    if (ok) clockSet_ = 1;
    Close();
    return ok ? 1 : 0;
  }

  int32_t SetAlarm(const uint16_t* time) override {
    if (!clockSet_) return 0;
    if (!time || !ValidAlarm(time)) return E_INVALIDARG;
    if (!Open()) return E_FAIL;
    const uint8_t alarm[5] = {Bcd(time[6]), Bcd(time[5]), Bcd(time[4]), Bcd(time[3]), Bcd(time[1])};
    bool ok = true;
    for (uint8_t i = 0; i < 5; ++i) ok = Write(uint8_t(kAlarm + i), uint8_t(alarm[i] | kCompare)) && ok;
    for (uint8_t i = 0; i < 5; ++i) Read(uint8_t(kAlarm + i));
    ok = Write(kInterrupt, kAlarmEnable) && ok;
    Close();
    if (!ok) return E_FAIL;
    // The machine's own wake alarm, for the same moment, beside its other clients' requests.
    if (const int64_t at = LocalToUtc(time)) win::RequestWakeAlarm(this, at);
    return 0;
  }

  int32_t CancelAlarm() override {
    // Only this library's own wake request is withdrawn: other clients' stay.
    win::RequestWakeAlarm(this, 0);
    if (!Open()) return E_FAIL;
    const bool ok = Write(kInterrupt, 0);
    Read(kInterrupt);
    Close();
    return ok ? 0 : E_FAIL;
  }

  int32_t HasRtc() override { return hasClock_ == 1 ? 1 : 0; }

 private:
  // The first adapter whose TV tuner's driver reports the clock.
  void FindBoard() {
    auto adapters = std::make_unique<graph::AdapterArray>();
    *adapters = graph::AdapterArray{};
    graph::CKsInformer informer;
    informer.GetAdapterArray(3, adapters.get());
    for (int a = 0; a < adapters->count && a < graph::kMaxAdapters; ++a) {
      const graph::FilterRecord* f = informer.FindFilter(&adapters->adapters[a], graph::kFilterTvTuner);
      if (!f) continue;
      const std::string path(f->devicePath, strnlen(f->devicePath, sizeof f->devicePath));
      ComPtr<IBaseFilter> filter;
      ComPtr<IKsPropertySet> set;
      if (FAILED(ks::proxy::CreateProxy(ks::CLSID_TVTunerProxy, path, filter.put())) ||
          FAILED(filter->QueryInterface(iid_of<IKsPropertySet>, set.put_void())))
        continue;
      uint32_t word = 0;
      if (tuners::CTunerPropertySet(set.get()).ReadDriverCapabilities(&word) != tuners::kOk ||
          !(word & kDriverHasClock))
        continue;
      devicePath_ = path;
      deviceFound_ = 1;
      hasClock_ = 1;
      return;
    }
  }

  // Opens the board's tuner filter into the graph and sets the busy mark.
  bool Open() {
    if (!graph_ || devicePath_.empty()) return false;
    ComPtr<IBaseFilter> filter;
    if (FAILED(ks::proxy::CreateProxy(ks::CLSID_TVTunerProxy, devicePath_, filter.put()))) return false;
    const std::u16string name = win::utf8_to_utf16(devicePath_);
    if (FAILED(graph_->AddFilter(filter.get(), reinterpret_cast<LPCWSTR>(name.c_str())))) return false;
    filter_ = filter;
    set_.reset();
    filter_->QueryInterface(iid_of<IKsPropertySet>, set_.put_void());
    tuners::CTunerPropertySet(set_.get()).InformWdmActive(1);
    return true;
  }

  void Close() {
    tuners::CTunerPropertySet(set_.get()).InformWdmActive(0);
    set_.reset();
    if (graph_ && filter_) graph_->RemoveFilter(filter_.get());
    filter_.reset();
  }

  bool Write(uint8_t reg, uint8_t value) {
    return tuners::CTunerPropertySet(set_.get()).AccessI2c(false, kRtcAddress, reg, 1, &value, true) == tuners::kOk;
  }
  void Read(uint8_t reg) {
    uint8_t back = 0;
    tuners::CTunerPropertySet(set_.get()).AccessI2c(true, kRtcRead, reg, 1, &back, true);
  }

  ComPtr<IBaseFilter> filter_;
  ComPtr<IKsPropertySet> set_;
  ComPtr<IGraphBuilder> graph_;
  int32_t clockSet_ = 0;
  int32_t deviceFound_ = 0;
  int32_t hasClock_ = 0;
  std::string devicePath_;
};

// The library-wide object; the handler is called from one window thread, the lock only keeps
// a stray second caller from racing it.
std::mutex g_lock;
IRtcControl* g_object = nullptr;

}  // namespace
}  // namespace rtc

using rtc::g_lock;
using rtc::g_object;

RTC_EXPORT int32_t IRtcContrl_Create(rtc::IRtcControl** out) {
  if (!g_object) g_object = new rtc::CRtcControl;
  if (out) *out = g_object;
  return 0;
}

RTC_EXPORT int32_t IRtcContrl_Destroy(void*) {
  delete g_object;
  g_object = nullptr;
  return 0;
}

RTC_EXPORT int32_t IRtcControlHandler(int32_t command, void* buffer) {
  std::lock_guard lock(g_lock);
  if (command == rtc::kRtcCreate) {
    // A second create without a destroy keeps the object it has and says so.
    if (g_object) return E_FAIL;
    return IRtcContrl_Create(nullptr);
  }
  if (command == rtc::kRtcDestroy) return IRtcContrl_Destroy(nullptr);
  if (command == rtc::kRtcHasRtc) {
    // Before a create there is no clock.
    if (buffer) {
      const int32_t has = g_object ? g_object->HasRtc() : 0;
      std::memcpy(buffer, &has, sizeof has);
    }
    return 0;
  }
  if (!g_object) return 0;
  switch (command) {
    case rtc::kRtcSetTime:
      return g_object->SetTime();
    case rtc::kRtcSetAlarm:
      if (buffer) {
        uint16_t time[8];
        std::memcpy(time, buffer, sizeof time);
        g_object->SetAlarm(time);
      }
      return 0;
    case rtc::kRtcCancelAlarm:
      g_object->CancelAlarm();
      return 0;
    default:
      return 0;
  }
}
