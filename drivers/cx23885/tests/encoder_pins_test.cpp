// The encoder board through the KS view: the MPEG encoder filter's parameter and encoder-API
// sets over the record each encoder stream start sends, the raw encoder access kept from
// unprivileged requesters, the program stream its capture pin delivers (read by ffprobe), the
// watchdog after a power cycle and the capture filter's encoder-feed intersection.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <optional>
#include <thread>

#include "drvtesting/pin_capture.h"
#include "drvtesting/rig.h"
#include "hw/chips.h"
#include "hw/cx23416.h"
#include "ks/io.h"
#include "ks/user.h"
#include "osk885avs/encoder.h"
#include "osk885avs/encoder_filter.h"
#include "osk885avs/osk885avs.h"
#include "vantra/testing.h"

namespace {

using osk885avs::ENCAPIPARAM_BITRATE;
using osk885avs::ENCAPIPARAM_BITRATE_MODE;
using osk885avs::ENCAPIPARAM_PEAK_BITRATE;
using osk885avs::KSPROPSETID_OskaEncoderParams;
inline constexpr GUID KSCATEGORY_ENCODER = guid("19689BF6-C384-48FD-AD51-90E58C79F70B");

struct EncoderPins : ::testing::Test, drvtesting::BoardRig {
  vantra::testing::TempHome home;
  std::unique_ptr<hw::Cx23885EncoderBoard> board;
  hw::AnalogProgramme programme;
  drvtesting::FilterHandles handles;
  ULONG tunerType = 0;  // "TunerType" when not 0

  void SetUp() override {
    ASSERT_TRUE(hw::Cx23416::write_image(osk885avs::MpegEncoder::FirmwarePath(), hw::Cx23416::make_image(0x02060039)));
    board = std::make_unique<hw::Cx23885EncoderBoard>(rf, /*paced=*/true);
    board->analog().set_jack(0, programme);
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("dwIsTSStream", 1)};
    if (tunerType) seeds.push_back(ks::seed_dword("TunerType", tunerType));
    ASSERT_EQ(start_device(*board, "osk885avs", osk885avs::DriverEntry, seeds), "");
    ASSERT_TRUE(handles.open(KSCATEGORY_ENCODER));
  }
  void TearDown() override {
    handles.closeAll();
    if (board) {
      EXPECT_EQ(stop(*board, [this] { board->shut(); }), "");
    }
  }
  // A private-set request: `value` after the header (a set), the reply's words from the data
  // buffer's start (a get).
  HRESULT params(ULONG id, bool get, std::vector<ULONG> value, std::vector<ULONG>* out = nullptr) {
    std::vector<uint8_t> rec(48), reply(24);
    std::memcpy(rec.data(), &KSPROPSETID_OskaEncoderParams, 16);
    const ULONG flags = get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
    std::memcpy(rec.data() + 16, &id, 4);
    std::memcpy(rec.data() + 20, &flags, 4);
    std::memcpy(rec.data() + 24, value.data(), std::min<size_t>(value.size(), 6) * 4);
    ULONG got = 0;
    const HRESULT hr = KsSynchronousDeviceControl(handles.filter, IOCTL_KS_PROPERTY, rec.data(), ULONG(rec.size()),
                                                  reply.data(), ULONG(reply.size()), &got);
    if (out) {
      out->assign(6, 0);
      std::memcpy(out->data(), reply.data(), 24);
    }
    return hr;
  }
  // An encoder-API request: the value in the data buffer.
  HRESULT api(const GUID& set, bool get, ULONG* value) {
    std::vector<uint8_t> rec(24);
    std::memcpy(rec.data(), &set, 16);
    const ULONG flags = get ? KSPROPERTY_TYPE_GET : KSPROPERTY_TYPE_SET;
    std::memcpy(rec.data() + 20, &flags, 4);
    ULONG got = 0;
    return KsSynchronousDeviceControl(handles.filter, IOCTL_KS_PROPERTY, rec.data(), 24, value, 4, &got);
  }
  std::vector<ULONG> rates() {
    std::vector<ULONG> out;
    EXPECT_EQ(params(0, true, {}, &out), S_OK);
    return {out[0], out[1], out[2]};
  }
};

// Bit rate, mode and peak as the sets leave them, the audio word's fields, and the version
// record; raw memory and register access only for privileged requesters.
TEST_F(EncoderPins, ParameterSetsFillTheRecord) {
  EXPECT_EQ(rates(), std::vector<ULONG>({1, 5000000, 7000000}));
  struct Rate {
    ULONG rate;
    HRESULT hr;
    ULONG peak;
  } cases[] = {{6000000, S_OK, 9000000}, {6000001, S_OK, 6600001}, {9000000, S_OK, 9000000}};
  for (const auto& c : cases) {
    ASSERT_EQ(params(0, false, {1, c.rate}), c.hr) << c.rate;
    EXPECT_EQ(rates(), std::vector<ULONG>({1, c.rate, c.peak})) << c.rate;
  }
  EXPECT_NE(params(0, false, {1, 999999}), S_OK);
  EXPECT_NE(params(0, false, {1, 9000001}), S_OK);
  EXPECT_EQ(rates(), std::vector<ULONG>({1, 9000000, 9000000}));  // unchanged
  const size_t sent = board->encoder().commands().size();
  // Each change went out at once: the last command but the watchdog's liveness checks (0x80),
  // which its thread sends whenever it looks.
  {
    const auto commands = board->encoder().commands();
    const auto last = std::find_if(commands.rbegin(), commands.rend(), [](const auto& c) { return c.code != 0x80u; });
    ASSERT_NE(last, commands.rend());
    EXPECT_EQ(last->code, 0x95u);
  }
  EXPECT_GT(sent, 0u);

  ULONG v = 2;
  ASSERT_EQ(api(ENCAPIPARAM_BITRATE_MODE, false, &v), S_OK);
  ASSERT_EQ(api(ENCAPIPARAM_BITRATE_MODE, true, &v), S_OK);
  EXPECT_EQ(v, 1u);
  EXPECT_EQ(rates()[0], 0u);
  v = 8000000;
  ASSERT_EQ(api(ENCAPIPARAM_BITRATE, false, &v), S_OK);  // the last mode was not 1: the peak stays
  EXPECT_EQ(rates(), std::vector<ULONG>({0, 8000000, 9000000}));
  v = 1;
  ASSERT_EQ(api(ENCAPIPARAM_BITRATE_MODE, false, &v), S_OK);
  v = 8000000;
  ASSERT_EQ(api(ENCAPIPARAM_BITRATE, false, &v), S_OK);
  EXPECT_EQ(rates(), std::vector<ULONG>({0, 8000000, 8800000}));
  v = 0;
  ASSERT_EQ(api(ENCAPIPARAM_BITRATE_MODE, false, &v), S_OK);
  ASSERT_EQ(api(ENCAPIPARAM_BITRATE_MODE, true, &v), S_OK);
  EXPECT_EQ(v, 0u);
  v = 3;
  EXPECT_NE(api(ENCAPIPARAM_BITRATE_MODE, false, &v), S_OK);
  v = 7000000;
  ASSERT_EQ(api(ENCAPIPARAM_PEAK_BITRATE, false, &v), S_OK);
  ASSERT_EQ(api(ENCAPIPARAM_PEAK_BITRATE, true, &v), S_OK);
  EXPECT_EQ(v, 7000000u);

  // The audio word's fields: the bit-rate index (a wider value stays inside its four bits),
  // the protection bit, the mode, the rate.
  std::vector<ULONG> out;
  struct Field {
    ULONG id, value, want;
  } fields[] = {{4, 0x0E, 0xE9}, {4, 0x1D, 0xD9}, {5, 1, 0x40D9}, {6, 3, 0x43D9}, {7, 2, 0x43DA}};
  for (const auto& f : fields) {
    ASSERT_EQ(params(f.id, false, {f.value}), S_OK) << f.id;
    ASSERT_EQ(params(f.id, true, {}, &out), S_OK) << f.id;
    const ULONG mask = f.id == 4 ? 0xF0 : f.id == 5 ? 0x4000 : f.id == 6 ? 0x300 : 3;
    const unsigned shift = f.id == 4 ? 4 : f.id == 5 ? 14 : f.id == 6 ? 8 : 0;
    EXPECT_EQ((f.id == 4 ? (out[0] & 0xFF) : out[0]), (f.want & mask) >> shift) << f.id;
  }

  // The version record: the firmware's word, the driver's four, the microcode revision.
  ASSERT_EQ(params(16, true, {}, &out), S_OK);
  EXPECT_EQ(out[0], 0x02060039u);
  EXPECT_EQ(std::vector<ULONG>(out.begin() + 1, out.begin() + 5), std::vector<ULONG>({5, 3, 80, 1}));

  // Raw encoder access: refused to user mode unless the host runs with its administrator
  // switch; then bounded by the encoder's address widths.
  EXPECT_NE(params(10, true, {0}, &out), S_OK);
  EXPECT_NE(params(13, false, {0x2120, 0x55}), S_OK);
  ks::set_admin_switch(true);
  ASSERT_EQ(params(10, true, {0}, &out), S_OK);
  EXPECT_EQ(out[1], hw::Cx23416::kImageSignature);
  ASSERT_EQ(params(13, false, {0x2120, 0x55}), S_OK);
  EXPECT_EQ(board->encoder().reg(0x2120), 0x55u);
  EXPECT_NE(params(11, false, {1u << 22, 1}), S_OK);
  EXPECT_NE(params(12, true, {0x10000}, &out), S_OK);
  ks::set_admin_switch(false);
}

// The capture pin's program stream: MPEG-2 video at the record's size and rate, layer II sound
// at 48 kHz (the stream untouched by the transport-stream packetizer "dwIsTSStream" asks for).
TEST_F(EncoderPins, CapturePinDeliversTheProgramStream) {
  ASSERT_EQ(params(8, false, {4}), S_OK);   // 480 x 576 ...
  ASSERT_EQ(params(14, false, {1}), S_OK);  // ... at 25 pictures a second
  HANDLE p = handles.pin(0, osk885avs::ProgramStreamFormatBytes());
  ASSERT_NE(p, nullptr);
  bool ok = false;
  const auto frames = drvtesting::capture_frames(p, 80 * 768, 40, &ok, 8);
  EXPECT_TRUE(ok);
  std::vector<uint8_t> bytes;
  for (const auto& fr : frames) bytes.insert(bytes.end(), fr.data.begin(), fr.data.begin() + fr.head.DataUsed);
  ASSERT_GT(bytes.size(), 100000u);
  EXPECT_EQ(std::vector<uint8_t>(bytes.begin(), bytes.begin() + 4), std::vector<uint8_t>({0x00, 0x00, 0x01, 0xBA}));
  const auto path = home.path() / "encoder.mpg";
  std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()), long(bytes.size()));
  std::string probe;
  {
    FILE* pp = popen(("ffprobe -v error -show_entries stream=codec_name,width,height,r_frame_rate,sample_rate "
                      "-of default=noprint_wrappers=1 '" + path.string() + "'").c_str(),
                     "r");
    ASSERT_NE(pp, nullptr);
    char buf[256];
    while (fgets(buf, sizeof buf, pp)) probe += buf;
    pclose(pp);
  }
  for (const char* want : {"codec_name=mpeg2video", "width=480", "height=576", "r_frame_rate=25/1", "codec_name=mp2",
                           "sample_rate=48000"})
    EXPECT_NE(probe.find(want), std::string::npos) << want << "\n" << probe;
  // The stream start sent the record's size; the stop stopped the encoder.
  bool sized = false;
  for (const auto& c : board->encoder().commands())
    if (c.code == 0x91 && c.args[0] == 576 && c.args[1] == 480) sized = true;
  EXPECT_TRUE(sized);
  EXPECT_FALSE(board->encoder().encoding());
}

// A power cycle loads the firmware again (the chip lost it) and brings the watchdog back: a
// hung encoder is then reloaded by it.
TEST_F(EncoderPins, WatchdogRunsAgainAfterAPowerCycle) {
  const int boots = board->encoder().boots();
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD3), STATUS_SUCCESS);
  ASSERT_EQ(drv->set_power(dev, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_EQ(board->encoder().boots(), boots + 1);
  board->encoder().hang();
  const auto t0 = std::chrono::steady_clock::now();
  while (board->encoder().boots() < boots + 2 && std::chrono::steady_clock::now() - t0 < std::chrono::seconds(60))
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(board->encoder().boots(), boots + 2);
  EXPECT_TRUE(board->encoder().running());
}

// The capture filter of the encoder board has the encoder-feed pin after its five: its
// intersection asks for 296 bytes, and gives the caller's head with the 525-line range's
// IYUV header while NTSC is in force; a PAL-only caller does not meet it.
TEST_F(EncoderPins, FeedPinIntersection) {
  constexpr GUID kVideoCategory = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
  drvtesting::FilterHandles capture;
  ASSERT_TRUE(capture.open(kVideoCategory));
  struct {
    KSP_PIN pin;
    KSMULTIPLE_ITEM items;
    uint8_t range[296];
  } req{};
  req.pin = {{KSPROPSETID_Pin, KSPROPERTY_PIN_DATAINTERSECTION, KSPROPERTY_TYPE_GET}, 5, 0};
  req.items = {sizeof(KSMULTIPLE_ITEM) + 296, 1};
  const ULONG size = 296, ntsc = 0x1, pal = 0x10;
  std::memcpy(req.range, &size, 4);
  std::memcpy(req.range + 96, &ntsc, 4);
  std::vector<uint8_t> out(296);
  ULONG got = 0;
  EXPECT_EQ(KsSynchronousDeviceControl(capture.filter, IOCTL_KS_PROPERTY, &req, sizeof req, nullptr, 0, &got),
            HRESULT_FROM_WIN32(ERROR_MORE_DATA));
  EXPECT_EQ(got, 296u);
  ASSERT_EQ(KsSynchronousDeviceControl(capture.filter, IOCTL_KS_PROPERTY, &req, sizeof req, out.data(), 296, &got),
            S_OK);
  EXPECT_EQ(got, 296u);
  int32_t width, height;
  uint16_t bits;
  std::memcpy(&width, out.data() + 64 + 52, 4);
  std::memcpy(&height, out.data() + 64 + 56, 4);
  std::memcpy(&bits, out.data() + 64 + 62, 2);
  EXPECT_EQ(width, 720);
  EXPECT_EQ(height, 480);
  EXPECT_EQ(bits, 12);
  std::memcpy(req.range + 96, &pal, 4);
  EXPECT_NE(KsSynchronousDeviceControl(capture.filter, IOCTL_KS_PROPERTY, &req, sizeof req, out.data(), 296, &got),
            S_OK);
  capture.closeAll();
}

// The board's XC5000 (an analog tuner alone) beside the encoder: each tune programs the
// tuner's frequency; the first also mutes the encoder's sound (one mailbox command with the
// mute argument), later tunes send it no more.
struct TunedEncoderPins : EncoderPins {
  void SetUp() override {
    tunerType = 256 + 36;
    EncoderPins::SetUp();
  }
};
TEST_F(TunedEncoderPins, FirstTuneMutesTheEncoderOnce) {
  const auto found = ks::active_interfaces(ks::KSCATEGORY_TVTUNER_ID);
  ASSERT_EQ(found.size(), 1u);
  HANDLE tv = ks::user::OpenDevice(found[0].symbolicLink);
  ASSERT_NE(tv, nullptr);
  auto mutes = [this] {
    std::vector<std::vector<uint32_t>> sent;
    for (const auto& c : board->encoder().commands())
      if (c.code == 0xDA) sent.push_back(c.args);
    return sent;
  };
  EXPECT_TRUE(mutes().empty());
  EXPECT_FALSE(board->tuner().tuned_hz());
  const GUID tunerSet = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
  for (ULONG hz : {55250000u, 61250000u, 67250000u}) {
    // Frequency, last frequency, tuning flags, sub-channels, channel, country.
    EXPECT_EQ(drvtesting::ks_property(tv, tunerSet, 4, false, 56, {hz, 0, 1, 0, 0, 0, 1}, nullptr), S_OK) << hz;
    EXPECT_EQ(board->tuner().tuned_hz(), std::optional<uint64_t>(hz)) << hz;
    const auto sent = mutes();
    ASSERT_EQ(sent.size(), 1u) << hz;
    EXPECT_EQ(sent[0].at(0), 1u);
  }
  EXPECT_EQ(board->tuner().downloads(), 1);
  ks::user::CloseHandle(tv);
}

}  // namespace
