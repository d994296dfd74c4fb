// The tray's wake-up clock client with the real library, the default board served by the
// device host in its own process: the alarm the tray arms on closing lands in the board's
// clock registers, and its cancel disarms it. The registers are read back over the host's
// socket through the board's TV tuner filter.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "dshow/setup.h"
#include "graph/ks_informer.h"
#include "ks/avstream.h"
#include "ks/proxy.h"
#include "ks/remote.h"
#include "rtc/rtc_control.h"
#include "schedule/datetime.h"
#include "tray/wake_clock.h"
#include "tuners/tuner_set.h"
#include "vantra/devhost.h"
#include "vantra/testing.h"
#include "win/clock.h"

namespace {

class RtcHost : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(host_.Start({"--no-pacing"}));
    dshow::RegisterSystemClasses();
    ks::proxy::RegisterKsDevices();
  }
  void TearDown() override {
    set_.reset();
    filter_.reset();
    host_.Stop();
  }
  // The clock's register `reg`, read through the board's own tuner set.
  int Register(uint8_t reg) {
    if (!set_) {
      auto adapters = std::make_unique<graph::AdapterArray>();
      *adapters = graph::AdapterArray{};
      graph::CKsInformer informer;
      if (informer.GetAdapterArray(3, adapters.get()) < 1) return -1;
      const char* path = informer.GetFilterPath(&adapters->adapters[0], graph::kFilterTvTuner);
      if (!path || FAILED(ks::proxy::CreateProxy(ks::CLSID_TVTunerProxy, path, filter_.put())) ||
          FAILED(filter_->QueryInterface(iid_of<IKsPropertySet>, set_.put_void())))
        return -1;
    }
    uint8_t v = 0;
    return tuners::CTunerPropertySet(set_.get()).AccessI2c(true, rtc::kRtcAddress + 1, reg, 1, &v, true) ==
                   tuners::kOk
               ? v
               : -1;
  }

  vantra::testing::TempHome home_;
  vantra::testing::DeviceHost host_;
  ComPtr<IBaseFilter> filter_;
  ComPtr<IKsPropertySet> set_;
};

TEST_F(RtcHost, TheTraysAlarmReachesTheBoardClockInTheDeviceHost) {
  const auto now = vantra::schedule::NowLocal();
  const auto now_civil = vantra::schedule::DecodeDateTime(now);
  // Christmas Eve, 13:05, of the next year: always in the future.
  const auto wake = vantra::schedule::EncodeDateTime({now_civil.year + 1, 12, 24, 13, 5, 0});
  {
    vantra::tray::WakeClock clock(VANTRA_BINARY_DIR "/bin");
    std::string error;
    ASSERT_TRUE(clock.Load(&error)) << error;
    EXPECT_TRUE(clock.present()) << "the default board carries the clock";
    clock.ArmOnClose(wake, now);
  }
  EXPECT_EQ(Register(8), 0x40);
  const int want[5] = {0x80, 0x85, 0x93, 0xA4, 0x92};
  for (uint8_t i = 0; i < 5; ++i) EXPECT_EQ(Register(uint8_t(12 + i)), want[i]) << int(12 + i);
  EXPECT_EQ(Register(2) & 0x80, 0x80) << "the clock was set, in 24-hour mode";
  {
    vantra::tray::WakeClock clock(VANTRA_BINARY_DIR "/bin");
    ASSERT_TRUE(clock.Load(nullptr));
    clock.ArmOnClose(now, now);  // nothing ahead: cancelled
  }
  EXPECT_EQ(Register(8), 0);
}

}  // namespace
