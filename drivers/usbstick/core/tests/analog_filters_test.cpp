// The analog build on the stick model through user mode's kernel-streaming view: the five
// filters with their names and the instance number in every medium; the tuner's frequency
// range and its standards after the capabilities; crossbar routes; TV audio modes; picture
// controls with their ranges on the chip; compression and decoder answers; and the owner rule:
// another process's settings are refused while the stick is owned.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <unistd.h>
#include <vector>

#include "hw/broadcast.h"
#include "hw/usbstick.h"
#include "ks/bda.h"
#include "ks/hal.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "registry/registry.h"
#include "usbstick/analog_filters.h"
#include "usbstick/bda_driver.h"
#include "vantra/testing.h"
#include "analog_stick.h"

using namespace usbstick;
using stick_testing::AnalogStick;
using stick_testing::word;

namespace {

TEST_F(AnalogStick, FiveFiltersWithTheInstanceInTheirMediums) {
  for (const GUID& c : {KSCATEGORY_TVTUNER, KSCATEGORY_TVAUDIO, KSCATEGORY_CROSSBAR, KSCATEGORY_OskaRemote})
    EXPECT_NE(open(c), nullptr);
  EXPECT_NE(open(guid("65E8773D-8F56-11D0-A3B9-00A0C9223196")), nullptr);  // capture
  const ULONG instance = device()->instance;
  HANDLE tuner = open(KSCATEGORY_TVTUNER);
  const auto caps = request(tuner, PROPSETID_TUNER, 0, true, {}, 104);
  ASSERT_EQ(caps.first, S_OK);
  EXPECT_EQ(word(caps.second, 24), 1u) << "TV only: the XC5000 offers no radio";
  GUID medium;
  std::memcpy(&medium, caps.second.data() + 28, 16);
  EXPECT_EQ(medium, kTunerVideoMedium);
  EXPECT_EQ(word(caps.second, 44), instance);
  HANDLE xbar = open(KSCATEGORY_CROSSBAR);
  const auto info = request(xbar, PROPSETID_VIDCAP_CROSSBAR, 1, true, {2, 0}, 64);
  ASSERT_EQ(info.first, S_OK);
  EXPECT_EQ(word(info.second, 28), 6u);
  EXPECT_EQ(word(info.second, 32), 12u);
  std::memcpy(&medium, info.second.data() + 40, 16);
  EXPECT_EQ(medium, kCrossbarVideoMedium);
  EXPECT_EQ(word(info.second, 56), instance);
}

TEST_F(AnalogStick, TunerRangeAndStandards) {
  HANDLE tuner = open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  struct Case {
    ULONG hz;
    bool taken;
  };
  for (const Case c : {Case{47999999, false}, Case{48000000, true}, Case{1000000000, true}, Case{1000000001, false},
                       Case{61250000, true}}) {
    EXPECT_EQ(request(tuner, PROPSETID_TUNER, 4, false, {c.hz, 0, 1, 0, 0, 3, 1}, 56).first == S_OK, c.taken) << c.hz;
  }
  EXPECT_EQ(word(request(tuner, PROPSETID_TUNER, 4, true, {}, 56).second, 24), 61250000u);
  EXPECT_EQ(device()->video.countryCode, 1u);
  EXPECT_EQ(model->reg(0x601), kModeAnalogTuning);
  EXPECT_EQ(model->tuner().reg(3) >= 0, true) << "the tuner was given a frequency";
  // PAL B is a standard of the full mask until the capabilities recompute it for the XC5000.
  EXPECT_EQ(request(tuner, PROPSETID_TUNER, 3, false, {0x10}, 32).first, S_OK);
  EXPECT_EQ(device()->video.tvStandard, 1u);
  ASSERT_EQ(request(tuner, PROPSETID_TUNER, 0, true, {}, 104).first, S_OK);
  EXPECT_NE(request(tuner, PROPSETID_TUNER, 3, false, {0x10}, 32).first, S_OK);
  EXPECT_EQ(request(tuner, PROPSETID_TUNER, 3, false, {0x1}, 32).first, S_OK);
  EXPECT_EQ(device()->video.tvStandard, 0u);
  const auto modeCaps = request(tuner, PROPSETID_TUNER, 1, true, {1}, 56);
  ASSERT_EQ(modeCaps.first, S_OK);
  EXPECT_EQ(word(modeCaps.second, 28), 7u);
  EXPECT_NE(request(tuner, PROPSETID_TUNER, 1, true, {4}, 56).first, S_OK);
}

// The TV tuner's change-sync methods keep the BDA change state: pending after a start,
// complete after a commit; a check leaves it as it is.
TEST_F(AnalogStick, TunerChangeSyncKeepsTheChangeState) {
  HANDLE tuner = open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  auto method = [&](ULONG id, ULONG* out) {
    KSMETHOD m{KSMETHODSETID_BdaChangeSync, id, KSMETHOD_TYPE_SEND};
    ULONG got = 0;
    return KsSynchronousDeviceControl(tuner, IOCTL_KS_METHOD, &m, sizeof m, out, out ? 4 : 0, &got);
  };
  ULONG state = 0xDEAD;
  ASSERT_EQ(method(KSMETHOD_BDA_GET_CHANGE_STATE, &state), S_OK);
  EXPECT_EQ(state, ULONG(BDA_CHANGES_COMPLETE));
  ASSERT_EQ(method(KSMETHOD_BDA_START_CHANGES, nullptr), S_OK);
  ASSERT_EQ(method(KSMETHOD_BDA_CHECK_CHANGES, nullptr), S_OK);
  ASSERT_EQ(method(KSMETHOD_BDA_GET_CHANGE_STATE, &state), S_OK);
  EXPECT_EQ(state, ULONG(BDA_CHANGES_PENDING));
  ASSERT_EQ(method(KSMETHOD_BDA_COMMIT_CHANGES, nullptr), S_OK);
  ASSERT_EQ(method(KSMETHOD_BDA_GET_CHANGE_STATE, &state), S_OK);
  EXPECT_EQ(state, ULONG(BDA_CHANGES_COMPLETE));
  EXPECT_NE(method(KSMETHOD_BDA_GET_CHANGE_STATE, nullptr), S_OK) << "no room for the state";
}

TEST_F(AnalogStick, CrossbarRoutesAndTvAudioModes) {
  HANDLE xbar = open(KSCATEGORY_CROSSBAR);
  ASSERT_NE(xbar, nullptr);
  struct Route {
    ULONG input, output, can;
  };
  for (const Route c : {Route{0xFFFFFFFF, 0, 0}, Route{0xFFFFFFFF, 1, 1}, Route{4, 1, 1}, Route{1, 0, 1},
                        Route{3, 0, 0}, Route{2, 1, 0}, Route{6, 1, 0}}) {
    const auto r = request(xbar, PROPSETID_VIDCAP_CROSSBAR, 2, true, {c.input, c.output}, 40);
    ASSERT_EQ(r.first, S_OK);
    EXPECT_EQ(word(r.second, 32), c.can) << c.input << " to " << c.output;
  }
  // Composite video, line A's sound: the decoder's composite program, the sound on.
  ASSERT_EQ(request(xbar, PROPSETID_VIDCAP_CROSSBAR, 3, false, {1, 0}, 40).first, S_OK);
  ASSERT_EQ(request(xbar, PROPSETID_VIDCAP_CROSSBAR, 3, false, {4, 1}, 40).first, S_OK);
  EXPECT_EQ(model->demod().reg(hw::UsbTvStick::kDecoderInput), 0x28);
  EXPECT_EQ(device()->video.audioOutput, 1u);
  EXPECT_EQ(word(request(xbar, PROPSETID_VIDCAP_CROSSBAR, 3, true, {0, 0}, 40).second, 24), 1u);
  EXPECT_EQ(word(request(xbar, PROPSETID_VIDCAP_CROSSBAR, 3, true, {0, 1}, 40).second, 24), 4u);
  ASSERT_EQ(request(xbar, PROPSETID_VIDCAP_CROSSBAR, 3, false, {0xFFFFFFFF, 1}, 40).first, S_OK);
  EXPECT_EQ(model->demod().reg(0x0F4), 0) << "muted";

  HANDLE audio = open(KSCATEGORY_TVAUDIO);
  ASSERT_NE(audio, nullptr);
  struct Mode {
    ULONG mode, audioMode;
    uint8_t reg0f1;
  };
  for (const Mode c : {Mode{0x21, 3, 36}, Mode{0x2, 1, 130}, Mode{0x11, 2, 1}, Mode{0x1, 0, 1}}) {
    ASSERT_EQ(request(audio, PROPSETID_VIDCAP_TVAUDIO, 1, false, {c.mode}, 32).first, S_OK);
    EXPECT_EQ(device()->video.audioMode, c.audioMode) << c.mode;
    EXPECT_EQ(model->demod().reg(0x0F1), c.reg0f1) << c.mode;
  }
  // Nothing broadcast on the decoder's status: mono and language A.
  EXPECT_EQ(word(request(audio, PROPSETID_VIDCAP_TVAUDIO, 2, true, {}, 32).second, 24), 0x11u);
}

TEST_F(AnalogStick, PictureControlsCompressionAndDecoder) {
  HANDLE cap = open(guid("65E8773D-8F56-11D0-A3B9-00A0C9223196"));
  ASSERT_NE(cap, nullptr);
  struct Picture {
    ULONG id;
    LONG value;
    bool taken;
    uint16_t reg;
  };
  const Picture pictures[] = {{0, -20, true, 0x00A}, {0, 128, false, 0x00A}, {1, 200, true, 0x00B},
                              {2, -128, true, 0x00F}, {3, 90, true, 0x00D},  {4, -5, true, 0x009},
                              {4, 8, false, 0x009},   {1, -1, false, 0x00B}};
  for (const Picture& c : pictures) {
    SCOPED_TRACE(testing::Message() << "control " << c.id << " = " << c.value);
    const uint8_t before = model->demod().reg(c.reg);
    EXPECT_EQ(request(cap, PROPSETID_VIDCAP_VIDEOPROCAMP, c.id, false, {ULONG(c.value), 0, 0}, 32).first == S_OK,
              c.taken);
    EXPECT_EQ(model->demod().reg(c.reg), c.taken ? uint8_t(c.value) : before);
    const auto got = request(cap, PROPSETID_VIDCAP_VIDEOPROCAMP, c.id, true, {}, 32);
    if (c.taken) {
      EXPECT_EQ(LONG(word(got.second, 24)), c.value);
    }
  }
  EXPECT_EQ(LONG(word(request(cap, PROPSETID_VIDCAP_VIDEOPROCAMP, 4, true, {}, 32).second, 24)), -5);
  // The quality is stored; the information resets it.
  ASSERT_EQ(request(cap, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 3, false, {0, 5}, 32).first, S_OK);
  EXPECT_EQ(word(request(cap, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 3, true, {}, 32).second, 28), 5u);
  const auto info = request(cap, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 0, true, {}, 48);
  EXPECT_EQ(word(info.second, 28), 10000u);
  EXPECT_EQ(word(request(cap, PROPSETID_VIDCAP_VIDEOCOMPRESSION, 3, true, {}, 32).second, 28), 10000u);
  // The decoder: 625 lines for PAL D, 525 for NTSC M; no picture carrier, no lock.
  ASSERT_EQ(request(cap, PROPSETID_VIDCAP_VIDEODECODER, 1, false, {0x20}, 32).first, S_OK);
  auto status = request(cap, PROPSETID_VIDCAP_VIDEODECODER, 2, true, {}, 32);
  EXPECT_EQ(word(status.second, 24), 625u);
  EXPECT_EQ(word(status.second, 28), 0u);
  ASSERT_EQ(request(cap, PROPSETID_VIDCAP_VIDEODECODER, 1, false, {0x1}, 32).first, S_OK);
  EXPECT_EQ(word(request(cap, PROPSETID_VIDCAP_VIDEODECODER, 2, true, {}, 32).second, 24), 525u);
}

// A picture control's answer fits the caller's buffer: the item's minimum (value and flags)
// holds no capabilities word, which arrives only when the whole record has room for it.
TEST_F(AnalogStick, PictureControlAnswerStaysInTheCallersBuffer) {
  HANDLE cap = open(guid("65E8773D-8F56-11D0-A3B9-00A0C9223196"));
  ASSERT_NE(cap, nullptr);
  ASSERT_EQ(request(cap, PROPSETID_VIDCAP_VIDEOPROCAMP, 4, false, {ULONG(-3), 0, 0}, 32).first, S_OK);
  for (const size_t size : {32u, 36u, 40u}) {
    SCOPED_TRACE(testing::Message() << size << " bytes");
    const auto got = request(cap, PROPSETID_VIDCAP_VIDEOPROCAMP, 4, true, {}, size);
    ASSERT_EQ(got.first, S_OK);
    EXPECT_EQ(LONG(word(got.second, 24)), -3);
    EXPECT_EQ(word(got.second, 28), 2u) << "manual";
    if (size >= 36) {
      EXPECT_EQ(word(got.second, 32), 2u) << "manual only";
    }
  }
}

// While another process owns the stick, this one's settings change nothing; the tuner's mode
// is recorded without touching the radio flag; reads stay open.
TEST_F(AnalogStick, AnotherProcessIsRefusedSettingsWhileTheStickIsOwned) {
  HANDLE tuner = open(KSCATEGORY_TVTUNER), xbar = open(KSCATEGORY_CROSSBAR), audio = open(KSCATEGORY_TVAUDIO);
  HANDLE cap = open(guid("65E8773D-8F56-11D0-A3B9-00A0C9223196"));
  CStickDevice* d = device();
  const uint32_t other = uint32_t(getpid()) + 1;
  ASSERT_EQ(SetOwnerProcess(d, other, true), STATUS_SUCCESS);
  EXPECT_NE(request(tuner, PROPSETID_TUNER, 4, false, {48000000, 0, 1, 0, 0, 3, 1}, 56).first, S_OK);
  EXPECT_EQ(d->analog.frequency, 61250000u);
  EXPECT_NE(request(tuner, PROPSETID_TUNER, 3, false, {0x1}, 32).first, S_OK);
  EXPECT_NE(request(xbar, PROPSETID_VIDCAP_CROSSBAR, 3, false, {1, 0}, 40).first, S_OK);
  EXPECT_NE(request(audio, PROPSETID_VIDCAP_TVAUDIO, 1, false, {0x21}, 32).first, S_OK);
  EXPECT_NE(request(cap, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, false, {5, 0, 0}, 32).first, S_OK);
  EXPECT_EQ(d->bridge->Demod().GetPicture(0), -14);
  EXPECT_EQ(request(tuner, PROPSETID_TUNER, 2, false, {2}, 32).first, S_OK);
  EXPECT_EQ(d->video.radio, 0u);
  EXPECT_EQ(word(request(tuner, PROPSETID_TUNER, 2, true, {}, 32).second, 24), 2u);
  EXPECT_EQ(request(cap, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, true, {}, 32).first, S_OK);
  ASSERT_EQ(SetOwnerProcess(d, other, false), STATUS_SUCCESS);
  EXPECT_EQ(request(cap, PROPSETID_VIDCAP_VIDEOPROCAMP, 0, false, {5, 0, 0}, 32).first, S_OK);
  EXPECT_EQ(d->bridge->Demod().GetPicture(0), 5);
}

// The custom set's lock answer (0xFAD0 sub-code 256) on the TV tuner: in the analog modes the
// analog decoder's (a picture carrier at the tuned frequency), in the TV tuner's own record.
TEST_F(AnalogStick, CustomLockAnswerFollowsTheAnalogDecoder) {
  HANDLE tuner = open(KSCATEGORY_TVTUNER);
  ASSERT_NE(tuner, nullptr);
  struct Case {
    ULONG hz;
    uint8_t locked;
  };
  for (const Case c : {Case{61250000, 1}, Case{67250000, 0}}) {
    ASSERT_EQ(request(tuner, PROPSETID_TUNER, 4, false, {c.hz, 0, 1, 0, 0, 3, 1}, 56).first, S_OK);
    EXPECT_EQ(model->reg(0x601), kModeAnalogTuning);
    std::vector<uint8_t> rec(48, 0);  // the register record
    const KSPROPERTY p{KSPROPSETID_OskaTunerCustom, 0xFAD0, KSPROPERTY_TYPE_GET};
    std::memcpy(rec.data(), &p, sizeof p);
    const ULONG sub = 256;
    std::memcpy(rec.data() + 24, &sub, 4);
    std::vector<uint8_t> out = rec;
    out[24 + 12] = 0xEE;
    ULONG got = 0;
    ASSERT_EQ(KsSynchronousDeviceControl(tuner, IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()), out.data(),
                                         ULONG(out.size()), &got),
              S_OK);
    EXPECT_EQ(word(out, 24 + 4), 0x0BADFACEu);
    EXPECT_EQ(out[24 + 12], c.locked) << c.hz;
  }
}

}  // namespace
