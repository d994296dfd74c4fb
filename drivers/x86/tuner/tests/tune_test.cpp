// osk88tune and oskatune as a child of osk88vcap on the simulated CX2388x board, reached as
// user mode reaches them (the tuner filter's property sets) and as the drivers above reach
// them (the private tuner-access interface): start and settings, the frequency rules, the
// satellite window, the custom set with its bad input, the T-DMB items, the infrared poller.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <thread>
#include <tuple>
#include <vector>

#include "tdmb/fib_builder.h"
#include "fic/fic_parser.h"
#include "hw/chips.h"
#include "ks/ks.h"
#include "tuner_rig.h"
#include "vantra/testing.h"
#include "x86tuner/access.h"

namespace {

using namespace x86tuner_test;
using x86common::OskaAccessCommand;
using x86tuner_test::Receiver;
using x86tuner_test::ReceiverEntry;

constexpr HRESULT kTooSmall = HRESULT_FROM_WIN32(ERROR_INSUFFICIENT_BUFFER);

// What the parser reports for `data` fed at once: the complete report, or what it has.
struct CFicParserExpectation {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(sizeof(x86tuner::FicEnsembleReport));
  explicit CFicParserExpectation(const std::vector<uint8_t>& data) {
    x86tuner::CFicParser parser;
    x86tuner::FicEnsembleReport report{};
    if (!parser.GetEnsembleInfo(data.data(), data.size(), &report)) parser.ReportEnsembleInfo(&report);
    std::memcpy(bytes.data(), &report, sizeof report);
  }
};

struct Tuner : ::testing::Test {
  vantra::testing::TempHome home;
  HANDLE filter = nullptr;

  // The board closes the handle before its drivers go (the board outlives no test body).
  void Open(TunerBoard& b) {
    ASSERT_FALSE(b.path.empty());
    filter = b.Open();
    ASSERT_NE(filter, nullptr);
  }

  // A standard tuner item: the record is the whole structure, header included.
  HRESULT TunerItem(ULONG id, bool set, std::vector<uint8_t>& record, ULONG* returned = nullptr) {
    KSPROPERTY p{x86tuner::PROPSETID_TUNER, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(record.data(), &p, sizeof p);
    std::vector<uint8_t> in = record;
    ULONG n = 0;
    const HRESULT hr = KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()),
                                                  record.data(), ULONG(record.size()), &n);
    if (returned) *returned = n;
    return hr;
  }
  HRESULT SetFrequency(ULONG hz) {
    std::vector<uint8_t> r(56);
    std::memcpy(r.data() + 24, &hz, 4);
    return TunerItem(4, true, r);
  }
  ULONG Get32(ULONG id, size_t at, size_t size = 32) {
    std::vector<uint8_t> r(size);
    EXPECT_EQ(TunerItem(id, false, r), S_OK) << id;
    ULONG v;
    std::memcpy(&v, r.data() + at, 4);
    return v;
  }
  // A custom item: the payload travels in both buffers, as the engine sends it.
  HRESULT Custom(ULONG id, bool set, std::vector<uint8_t>& record, ULONG* returned = nullptr,
                 size_t inSize = 0) {
    KSPROPERTY p{x86tuner::KSPROPSETID_OskaTunerCustom, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::vector<uint8_t> in = record;
    in.resize(inSize ? inSize : record.size());
    std::memcpy(in.data(), &p, sizeof p);
    ULONG n = 0;
    const HRESULT hr = KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, in.data(), ULONG(in.size()),
                                                  record.data(), ULONG(record.size()), &n);
    if (returned) *returned = n;
    return hr;
  }
  static std::vector<uint8_t> Record(size_t size, std::initializer_list<std::pair<size_t, uint32_t>> words) {
    std::vector<uint8_t> r(size);
    for (auto [at, v] : words) std::memcpy(r.data() + 24 + at, &v, 4);
    return r;
  }
  static uint32_t Word(const std::vector<uint8_t>& r, size_t at) {
    uint32_t v;
    std::memcpy(&v, r.data() + 24 + at, 4);
    return v;
  }
  static std::vector<uint32_t> Tunes() {
    std::lock_guard g(g_frontLock);
    return g_front.tunes;
  }
};

TEST_F(Tuner, StartsAsAChildWithItsBoardsUiNumber) {
  TunerBoard b;
  ASSERT_EQ(b.Start({ks::seed_dword("TunerInput", 1)}), STATUS_SUCCESS);
  Open(b);
  EXPECT_EQ(b.DriverData("OskaUINumber"), 3u);
  EXPECT_EQ(Get32(5, 24), 1u) << "TunerInput";
  EXPECT_EQ(Get32(2, 24), 1u) << "TunerMode's default";
  // Capabilities from the front end: the driver tunes, in 62.5 kHz steps.
  std::vector<uint8_t> caps(56);
  ASSERT_EQ(TunerItem(1, false, caps), S_OK);
  ULONG minimum, strategy, granularity;
  std::memcpy(&minimum, caps.data() + 32, 4);
  std::memcpy(&granularity, caps.data() + 40, 4);
  std::memcpy(&strategy, caps.data() + 52, 4);
  EXPECT_EQ(minimum, 44000000u);
  EXPECT_EQ(granularity, 62500u);
  EXPECT_EQ(strategy, 4u);

  // The UI number by 0xFAD5; the owner flag only through the private interface.
  auto ui = Record(56, {{0, 252}});
  ULONG n = 0;
  ASSERT_EQ(Custom(0xFAD5, false, ui, &n), S_OK);
  EXPECT_EQ(Word(ui, 4), 3u);
  EXPECT_EQ(n, 48u);
  OskaAccessCommand owner{x86common::kOskaOwnerCheck, 0, 0, 0};
  ASSERT_EQ(x86tuner::SendAccessCommand(b.tuner.pdo, &owner), STATUS_SUCCESS);
  EXPECT_EQ(owner.Value3, 0xDEADBEEFu);
  auto flag = Record(56, {{0, 253}, {8, x86tuner::kServed}});
  ASSERT_EQ(Custom(0xFAD5, true, flag), S_OK);
  ASSERT_EQ(x86tuner::SendAccessCommand(b.tuner.pdo, &owner), STATUS_SUCCESS);
  EXPECT_EQ(owner.Value3, x86tuner::kServed);
  ASSERT_EQ(Custom(0xFAD5, false, ui), S_OK);
  EXPECT_EQ(Word(ui, 4), 3u) << "the get answers the UI number, not the owner flag";

  OskaAccessCommand id{x86common::kOskaIdentity, 0, 0, 0};
  ASSERT_EQ(x86tuner::SendAccessCommand(b.tuner.pdo, &id), STATUS_SUCCESS);
  EXPECT_EQ(id.Value1 + x86tuner::kIdentityOffset, 3u);
  OskaAccessCommand unknown{0x11100055, 0, 0, 0};
  EXPECT_EQ(x86tuner::SendAccessCommand(b.tuner.pdo, &unknown), STATUS_NOT_SUPPORTED);
  // A record shorter than the command is not touched.
  OskaAccessCommand small{x86common::kOskaUiNumber, 0, 0, 0};
  EXPECT_EQ(x86tuner::QueryInterface(b.tuner.pdo, x86common::GUID_OskaTunerAccess, 8, 1, &small),
            STATUS_NOT_SUPPORTED);
  EXPECT_EQ(small.Value2, 0u);
}

TEST_F(Tuner, FrequencyDigitIsTheBandwidthExceptOnTdmbBoards) {
  struct Case {
    ULONG requested, tuned, bandwidth;  // bandwidth 0: none set
  };
  const Case normal[] = {{567000007, 567000000, 7}, {177500006, 177500000, 6}, {474000008, 474000000, 8},
                         {67250001, 67250001, 0},   {100000003, 100000000, 0}, {55250000, 55250000, 0}};
  const Case tdmb[] = {{567000007, 567000007, 0}, {175280000, 175280000, 0}};
  for (bool dmb : {false, true}) {
    SCOPED_TRACE(dmb ? "T-DMB board" : "analog board");
    TunerBoard b(dmb ? "10483" : "10440", dmb);
    g_front.capabilities = dmb ? 0x100 : 0;
    ASSERT_EQ(b.Start(), STATUS_SUCCESS);
    Open(b);
    for (const Case& k : dmb ? std::vector<Case>(std::begin(tdmb), std::end(tdmb))
                             : std::vector<Case>(std::begin(normal), std::end(normal))) {
      SCOPED_TRACE(k.requested);
      {
        std::lock_guard g(g_frontLock);
        g_front.bandwidths.clear();
      }
      ASSERT_EQ(SetFrequency(k.requested), S_OK);
      EXPECT_EQ(Tunes().back(), k.tuned);
      EXPECT_EQ(Get32(4, 24, 56), k.tuned);
      std::lock_guard g(g_frontLock);
      EXPECT_EQ(g_front.bandwidths, k.bandwidth ? std::vector<uint32_t>{k.bandwidth} : std::vector<uint32_t>{});
    }
    TearDown();
  }
}

TEST_F(Tuner, ProbeTunesAfterCapabilityReadsAreSkippedAndAFailedTuneFails) {
  TunerBoard b;
  ASSERT_EQ(b.Start(), STATUS_SUCCESS);
  Open(b);
  ASSERT_EQ(SetFrequency(175250000), S_OK);
  std::vector<uint8_t> caps(104);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(TunerItem(0, false, caps), S_OK);
  KSPIN_MEDIUM video;
  std::memcpy(&video, caps.data() + 28, sizeof video);
  EXPECT_EQ(video.Set, x86tuner::kTunerVideoMedium);

  const size_t before = Tunes().size();
  ASSERT_EQ(SetFrequency(67250000), S_OK);
  EXPECT_EQ(Tunes().size(), before) << "the first probe tune is not carried out";
  EXPECT_EQ(Get32(4, 24, 56), 175250000u);
  ASSERT_EQ(SetFrequency(67250000), S_OK);
  EXPECT_EQ(Tunes().back(), 67250000u) << "with the count below 2 it tunes";

  g_front.tuneResult = 0;
  EXPECT_TRUE(FAILED(SetFrequency(183250000)));
  EXPECT_EQ(Get32(4, 24, 56), 67250000u) << "a failed tune keeps the last frequency";
  // The status waits out the settle time, then reads the signal strength.
  std::vector<uint8_t> status(40);
  ASSERT_EQ(TunerItem(6, false, status), S_OK);
  ULONG strength;
  std::memcpy(&strength, status.data() + 32, 4);
  EXPECT_EQ(strength, 0x4321u);
}

TEST_F(Tuner, ModesReachTheFrontEndExceptTheFirstOfTunerBrand7) {
  for (ULONG brand : {1u, 7u}) {
    SCOPED_TRACE(brand);
    TunerBoard b;
    ASSERT_EQ(b.Start({ks::seed_dword("TunerBrand", brand)}), STATUS_SUCCESS);
    Open(b);
    auto setMode = [&](ULONG mode) {
      std::vector<uint8_t> r(32);
      std::memcpy(r.data() + 24, &mode, 4);
      return TunerItem(2, true, r);
    };
    auto modes = [] {
      std::lock_guard g(g_frontLock);
      return g_front.modes;
    };
    const size_t before = modes().size();  // what the start gave the front end
    ASSERT_EQ(setMode(16), S_OK);
    EXPECT_EQ(Get32(2, 24), 16u);
    ASSERT_EQ(setMode(2), S_OK);
    ASSERT_EQ(setMode(1), S_OK);
    const auto all = modes();
    const std::vector<uint32_t> sent(all.begin() + long(before), all.end());
    EXPECT_EQ(sent, (brand == 7 ? std::vector<uint32_t>{2, 0} : std::vector<uint32_t>{1, 2, 0}));
    TearDown();
  }
}

TEST_F(Tuner, SatelliteFrequenciesOutsideTheLBandWindowAreRefused) {
  TunerBoard b;
  g_front.capabilities = 0x40;
  ASSERT_EQ(b.Start(), STATUS_SUCCESS);
  Open(b);
  // Command 0 stands for the parameter block; the LNB words from +12.
  auto lnb = Record(104, {{0, 0}, {12, 9750000}, {16, 10600000}, {20, 11700000}});
  ASSERT_EQ(Custom(0xFAD4, true, lnb), S_OK);
  {
    std::lock_guard g(g_frontLock);
    EXPECT_EQ(g_front.dvbsCommands, std::vector<uint32_t>{0xA0000000});
    EXPECT_EQ(g_front.lnbLow, std::vector<uint32_t>{9750000});
  }
  EXPECT_EQ(SetFrequency(11000000), S_OK);  // low band: IF 1,250,000
  EXPECT_EQ(Tunes().back(), 11000000u);
  EXPECT_EQ(SetFrequency(12000000), S_OK);  // high band: IF 1,400,000
  EXPECT_EQ(Tunes().back(), 12000000u);
  EXPECT_TRUE(FAILED(SetFrequency(13000000)));  // IF 2,400,000
  EXPECT_EQ(Tunes().back(), 12000000u);
  EXPECT_EQ(Get32(4, 24, 56), 12000000u);

  // Commands that carry no oscillators (symbol rate, a DiSEqC message) leave the LNB block;
  // the LNB command replaces it.
  auto symbolRate = Record(104, {{0, 0xA0000003}, {12, 27500}});
  auto diseqc = Record(104, {{0, 0xA0000008}, {16, 4}, {20, 0xF73810E0}});
  auto universal = Record(104, {{0, 0xA0000002}, {12, 9750000}, {16, 10600000}, {20, 11700000}});
  auto single = Record(104, {{0, 0xA0000002}, {12, 10750000}});
  struct Case {
    std::vector<uint8_t>* command;
    ULONG khz;
    bool tunes;
  } cases[] = {{&symbolRate, 11000000, true}, {&diseqc, 11500000, true}, {&single, 12000000, true},
               {&single, 11000000, false},    {&universal, 12100000, true}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.khz);
    ASSERT_EQ(Custom(0xFAD4, true, *k.command), S_OK);
    EXPECT_EQ(SUCCEEDED(SetFrequency(k.khz)), k.tunes);
    EXPECT_EQ(Tunes().back() == k.khz, k.tunes);
  }
}

TEST_F(Tuner, CustomItemsOnTheBoardsBusAndTheirBadInput) {
  TunerBoard b;
  g_front.capabilities = 0x8;  // aux value served
  ASSERT_EQ(b.Start(), STATUS_SUCCESS);
  Open(b);
  std::memcpy(b.eeprom.regs + 0x10, "\x11\x22\x33\x44", 4);
  b.chip.regs[0x05] = 0x5A;
  {
    std::lock_guard g(g_frontLock);
    g_front.registers[0x30] = 0xA1;
    g_front.registers[0x31] = 0xA2;
  }

  struct Case {
    const char* name;
    ULONG id;
    size_t size;
    std::initializer_list<std::pair<size_t, uint32_t>> words;
    uint32_t status;    // at payload +4
    ULONG returned;
    size_t dataAt;      // where data is expected (0: none checked)
    std::vector<uint8_t> data;
  } cases[] = {
      {"EEPROM read", 0xFACE, 48, {{0, 240}, {8, 0x00040010}}, x86tuner::kServed, 48, 12, {0x11, 0x22, 0x33, 0x44}},
      {"EEPROM read of nine bytes", 0xFACE, 48, {{0, 240}, {8, 0x00090010}}, 0, 48, 0, {}},
      {"demodulator registers", 0xFAD0, 48, {{0, 244}, {8, 0x00020030}}, x86tuner::kServed, 48, 12, {0xA1, 0xA2}},
      {"unknown sub-code", 0xFAD0, 48, {{0, 999}}, x86tuner::kServed, 48, 0, {}},
      {"capability word", 0xFAD1, 48, {}, x86tuner::kServed, 48, 12, {0x24, 0x80, 0, 0}},  // aux, two inputs
      {"register of a chip", 0xFAD2, 56, {{0, 250}, {8, 0xC2}, {12, 0x05}}, x86tuner::kServed, 56, 20, {0x5A}},
      {"I2C read of two bytes", 0xFAD2, 56, {{0, 248}, {8, 0xC2}, {16, 2}}, x86tuner::kServed, 56, 0, {}},
      {"I2C read where nobody answers", 0xFAD2, 56, {{0, 248}, {8, 0xC4}, {16, 2}}, 0, 56, 0, {}},
      {"I2C read of nine bytes", 0xFAD2, 56, {{0, 248}, {8, 0xC2}, {16, 9}}, 0, 56, 0, {}},
      {"GPIO write", 0xFAD3, 56, {{0, 249}, {8, 0x10}, {12, 0x10}}, x86tuner::kServed, 48, 0, {}},
      {"UI number, other sub-code", 0xFAD5, 56, {{0, 1}}, 0, 0, 0, {}},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    auto r = Record(k.size, k.words);
    ULONG n = 0;
    ASSERT_EQ(Custom(k.id, false, r, &n), S_OK);
    EXPECT_EQ(Word(r, 4), k.status);
    EXPECT_EQ(n, k.returned);
    if (k.dataAt) {
      const auto at = r.begin() + 24 + long(k.dataAt);
      EXPECT_EQ(std::vector<uint8_t>(at, at + long(k.data.size())), k.data);
    }
  }

  // Requests the class refuses before the driver: short buffers, unknown items and sets.
  struct Refused {
    const char* name;
    ULONG id;
    size_t in, out;
    HRESULT hr;
  } refused[] = {
      {"input shorter than the item", 0xFAD2, 48, 56, kTooSmall},
      {"output shorter than the item", 0xFAD6, 552, 548, kTooSmall},
      {"header only", 0xFACE, 24, 48, kTooSmall},
  };
  for (const Refused& k : refused) {
    SCOPED_TRACE(k.name);
    std::vector<uint8_t> r(k.out);
    EXPECT_EQ(Custom(k.id, false, r, nullptr, k.in), k.hr);
  }
  std::vector<uint8_t> r(552);
  EXPECT_TRUE(FAILED(Custom(0xFAD7, false, r))) << "an item the set does not have";
  std::vector<uint8_t> t(32);
  KSPROPERTY other{x86common::GUID_OskaTunerAccess, 0, KSPROPERTY_TYPE_GET};
  std::memcpy(t.data(), &other, sizeof other);
  ULONG n = 0;
  EXPECT_TRUE(FAILED(KsSynchronousDeviceControl(filter, IOCTL_KS_PROPERTY, t.data(), 32, t.data(), 32, &n)));
  std::vector<uint8_t> status(40);
  EXPECT_TRUE(FAILED(TunerItem(6, true, status))) << "status is get only";

  // Sets: the power stages and an unknown id.
  auto power = Record(48, {{0, 0}});
  ASSERT_EQ(Custom(0xFACF, true, power), S_OK);
  std::lock_guard g(g_frontLock);
  EXPECT_EQ(g_front.switches, std::vector<uint32_t>{0});
}

TEST_F(Tuner, TdmbItemsReturnTheirLengthAndTheEnsembleReport) {
  TunerBoard b("10483", true);
  g_front.capabilities = 0x100;
  ASSERT_EQ(b.Start(), STATUS_SUCCESS);
  Open(b);
  struct Case {
    uint16_t kind;
    uint32_t ficLength;
    uint16_t length;
  } cases[] = {{1, 30, 30}, {2, 360, 360}, {1, 512, 0}, {3, 30, 504}, {9, 30, 0}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.kind);
    g_front.ficLength = k.ficLength;
    auto r = Record(552, {{0, 254}, {4, k.kind}});
    ULONG n = 0;
    ASSERT_EQ(Custom(0xFAD6, false, r, &n), S_OK);
    EXPECT_EQ(n, 552u);
    uint16_t length, low;
    std::memcpy(&low, r.data() + 28, 2);
    std::memcpy(&length, r.data() + 30, 2);
    EXPECT_EQ(length, k.length);
    EXPECT_EQ(low, 0xFACE);
    EXPECT_EQ(Word(r, 8), x86tuner::kServed);
    if (k.kind < 3 && length) {
      EXPECT_EQ(r[36 + 1], uint8_t((k.kind == 1 ? 257 : 258) + 1));
    }
    if (k.kind == 3) {
      EXPECT_EQ(std::vector<uint8_t>(r.begin() + 36, r.begin() + 36 + 504), std::vector<uint8_t>(504));
    }
  }
  auto other = Record(552, {{0, 200}, {4, 0x12345678}});
  ASSERT_EQ(Custom(0xFAD6, false, other), S_OK);
  EXPECT_EQ(Word(other, 4), 0x12345678u) << "another sub-code leaves the record";
  EXPECT_EQ(Word(other, 8), x86tuner::kServed);
}

// The T-DMB board's own front end (the library's combination for tuner type 23 behind the
// board controller that delivers the FIC): the ensemble report user mode reads through kind 3
// is what the parser makes of the blocks the controller hands out, gathered afresh each time.
TEST_F(Tuner, EnsembleReportIsTheParsersReportOfTheBoardsFic) {
  using namespace fibtest;
  hw::Pnp3030 demod;  // outlive the board, whose driver still talks to them when it goes
  hw::Itd3010 itd;
  hw::BoardController ctl;
  TunerBoard b("10483", true);
  x86tuner::SetCombinationMaker(nullptr);
  b.bus.detach(0xC2 >> 1);
  b.bus.attach8(0xD0, demod);
  b.bus.attach8(0xC2, itd, &demod);
  b.bus.attach8(0xFF, ctl);
  ASSERT_EQ(b.Start({ks::seed_dword("TunerBrand", 23)}), STATUS_SUCCESS);
  Open(b);

  // Block 0 fails its CRC at the receiver (flagged in the mask); with the mask clear its
  // unlabelled service keeps the ensemble from ever completing.
  const Bytes unlabelled = Fic({Fig02(false, {{0xC999, {{0, 63, 6, 0, true, false}}}})});
  const Bytes good = Fic({Fig00(0xCE15), Fig02(false, {{0xC221, {{0, 63, 5, 0, true, false}}}}),
                          Fig1(0, 0xCE15, "BOARD ENSEMBLE"), Fig1(1, 0xC221, "SERVICE ONE")});
  Bytes fic = unlabelled;
  fic.insert(fic.end(), good.begin(), good.end());
  fic.resize(360, 0xFF);
  struct Case {
    const char* name;
    uint16_t mask;
    size_t passes;
  } cases[] = {{"complete at the first pass", 0x0001, 1}, {"never complete", 0x0000, 100}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    ctl.set_fic(fic, k.mask);
    const size_t before = ctl.commands().size();
    CFicParserExpectation expected(k.mask ? good : fic);
    // The board's timer thread may still be inside a wait on this clock when the scope below
    // ends, so the clock outlives the test (a clock on the stack was reused by the next case
    // while that thread still used it).
    static ks::SteppingClock clock;
    uint64_t waited;
    std::vector<uint8_t> r = Record(552, {{0, 254}, {4, 3}}), after = Record(552, {{0, 254}, {4, 1}});
    {
      win::ScopedClock use{clock};
      const uint64_t start = clock.now_us();
      ASSERT_EQ(Custom(0xFAD6, false, r), S_OK);
      waited = clock.now_us() - start;
      // The request ended the FIC read: the controller offers no more until it has new data.
      ASSERT_EQ(Custom(0xFAD6, false, after), S_OK);
    }
    uint16_t length;
    std::memcpy(&length, r.data() + 30, 2);
    ASSERT_EQ(length, 504);
    EXPECT_EQ(std::vector<uint8_t>(r.begin() + 36, r.begin() + 36 + 504), expected.bytes);
    // One FIC read per pass, 2 ms apart, and the read ended.
    const auto& commands = ctl.commands();
    size_t reads = 0;
    for (size_t i = before; i < commands.size(); ++i) reads += commands[i][0] == 0xFC;
    EXPECT_EQ(reads, k.passes);
    EXPECT_GE(waited, (k.passes - 1) * 2000);
    EXPECT_EQ(Word(after, 4) >> 16, 0u) << "no FIC after the end";
  }
}

TEST_F(Tuner, TransportOutputSwitchesTheReceiverOfItsOwnBoard) {
  ks::DriverInstance tcap("oskatcap", ReceiverEntry);
  {
    TunerBoard b("10483", true);
    g_front.capabilities = 0x100;
    Receiver other(tcap, 8, 0, true), own(tcap, 3, 1, true);
    ASSERT_EQ(b.Start(), STATUS_SUCCESS);
    Open(b);
    for (auto [kind, serial, command] : {std::tuple{2u, 1u, x86common::kOskaStreamingOn},
                                         std::tuple{3u, 0u, x86common::kOskaStreamingOff},
                                         std::tuple{7u, 0u, x86common::kOskaStreamingOn}}) {
      SCOPED_TRACE(kind);
      auto r = Record(48, {{0, 257}, {12, kind}});
      ASSERT_EQ(Custom(0xFAD0, false, r), S_OK);
      EXPECT_EQ(Word(r, 4), x86tuner::kServed);
      EXPECT_EQ(own.commands.back(), command);
      std::lock_guard g(g_frontLock);
      EXPECT_EQ(g_front.serial.back(), serial);
    }
    for (ULONG c : other.commands) EXPECT_EQ(c, x86common::kOskaIdentity) << "another board's receiver";
    TearDown();
    b.driver->remove(b.tuner);  // the informer lets the receiver go before it does
    for (Receiver* r : {&other, &own}) {
      IoSetDeviceInterfaceState(r->link, FALSE);
      EXPECT_EQ(tcap.remove(r->dev), STATUS_SUCCESS);
    }
  }
  EXPECT_TRUE(tcap.unload());
}

TEST_F(Tuner, InfraredReceiverIsPolledUntilPowerDown) {
  TunerBoard b("10445");  // board type 12: a receiver on the tuner's bus
  b.ir.set(0x00C0FFEE);
  ASSERT_EQ(b.Start(), STATUS_SUCCESS);
  Open(b);
  EXPECT_EQ(b.DriverData("TunerIrEnabled"), 2u);
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  auto waitFor = [&](auto pred) {
    while (!pred(b.DriverData("OskaIrCode")) && std::chrono::steady_clock::now() < until)
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    return pred(b.DriverData("OskaIrCode"));
  };
  EXPECT_TRUE(waitFor([](ULONG v) { return (v & 0xFFFFFF00u) == 0xC0FFEE00u; }));
  // The same code read through the custom set's receiver register.
  auto r = Record(56, {{0, 250}, {8, 0xFF}, {12, 0xF0}});
  ASSERT_EQ(Custom(0xFAD2, false, r), S_OK);
  EXPECT_EQ(Word(r, 20), 0xC0FFEE00u);

  ASSERT_EQ(b.driver->set_power(b.tuner, PowerDeviceD3), STATUS_SUCCESS);
  EXPECT_EQ(b.DriverData("OskaIrCode"), 0u) << "the poller ends with code 0";
  b.ir.set(0x00BEEF00);
  ASSERT_EQ(b.driver->set_power(b.tuner, PowerDeviceD0), STATUS_SUCCESS);
  EXPECT_TRUE(waitFor([](ULONG v) { return (v & 0xFFFFFF00u) == 0xBEEF0000u; })) << "D0 restarts the poller";
}

TEST_F(Tuner, DeviceRequestsItDoesNotServeAndPagingOut) {
  TunerBoard b;
  ASSERT_EQ(b.Start(), STATUS_SUCCESS);
  Open(b);
  const PDEVICE_OBJECT fdo = b.tuner.fdo;
  for (DEVICE_POWER_STATE state : {PowerDeviceD1, PowerDeviceD2, PowerDeviceUnspecified})
    EXPECT_EQ(ks::sc::send_device_request(fdo, SRB_CHANGE_POWER_STATE,
                                          [&](PHW_STREAM_REQUEST_BLOCK srb) { srb->CommandData.DeviceState = state; }),
              STATUS_NOT_IMPLEMENTED)
        << state;
  for (SRB_COMMAND command : {SRB_OPEN_STREAM, SRB_GET_DATA_INTERSECTION, SRB_SURPRISE_REMOVAL, SRB_COMMAND(0x1FF)})
    EXPECT_EQ(ks::sc::send_device_request(fdo, command), STATUS_NOT_IMPLEMENTED) << command;

  // Paging out lets the front end go (both stages) and forgets the owner.
  auto flag = Record(56, {{0, 253}, {8, x86tuner::kServed}});
  ASSERT_EQ(Custom(0xFAD5, true, flag), S_OK);
  ASSERT_EQ(ks::sc::send_device_request(fdo, SRB_PAGING_OUT_DRIVER), STATUS_SUCCESS);
  OskaAccessCommand owner{x86common::kOskaOwnerCheck, 0, 0, 0};
  ASSERT_EQ(x86tuner::SendAccessCommand(b.tuner.pdo, &owner), STATUS_SUCCESS);
  EXPECT_EQ(owner.Value3, 0xDEADBEEFu);
  std::lock_guard g(g_frontLock);
  EXPECT_EQ(g_front.switches, std::vector<uint32_t>{1});
}

// oskatune rests its front end with the older library's standby: at every D0, and at paging
// out only for TunerBrand 7.
TEST_F(Tuner, OlderBuildPutsTheFrontEndInStandby) {
  struct Case {
    ULONG brand;
    uint32_t atD0, atPagingOut;
  } cases[] = {{1, 1, 0}, {7, 1, 1}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.brand);
    TunerBoard b;
    ASSERT_EQ(b.Start({ks::seed_dword("TunerType", 1), ks::seed_dword("TunerBrand", k.brand),
                       ks::seed_dword("TunerI2CAddress", 0xC2), ks::seed_dword("TunerInput", 0),
                       ks::seed_dword("TunerMode", 1)},
                      true),
              STATUS_SUCCESS);
    auto rests = [] {
      std::lock_guard g(g_frontLock);
      return g_front.rests;
    };
    uint32_t before = rests();
    ASSERT_EQ(b.driver->set_power(b.tuner, PowerDeviceD3), STATUS_SUCCESS);
    EXPECT_EQ(rests(), before) << "D3 leaves the front end to the board's power";
    ASSERT_EQ(b.driver->set_power(b.tuner, PowerDeviceD0), STATUS_SUCCESS);
    EXPECT_EQ(rests() - before, k.atD0);
    before = rests();
    ASSERT_EQ(ks::sc::send_device_request(b.tuner.fdo, SRB_PAGING_OUT_DRIVER), STATUS_SUCCESS);
    EXPECT_EQ(rests() - before, k.atPagingOut);
  }
}

TEST_F(Tuner, OlderBuildKeepsItsDefaultsWithoutTunerMode) {
  const std::vector<ks::SeedValue> settings = {ks::seed_dword("TunerType", 3), ks::seed_dword("TunerBrand", 5),
                                               ks::seed_dword("TunerI2CAddress", 0xC4),
                                               ks::seed_dword("TunerInput", 1)};
  for (bool older : {false, true}) {
    SCOPED_TRACE(older ? "oskatune" : "osk88tune");
    TunerBoard b;
    g_front.capabilities = 0x100;  // T-DMB, no aux value
    ASSERT_EQ(b.Start(settings, older), STATUS_SUCCESS);
    Open(b);
    EXPECT_EQ(Get32(5, 24), older ? 0u : 1u) << "TunerInput";
    // The modulation needs the aux capability in the older build; the T-DMB one is enough here.
    auto modulation = Record(48, {{0, 246}, {8, 3}});
    ASSERT_EQ(Custom(0xFAD0, false, modulation), S_OK);
    {
      std::lock_guard g(g_frontLock);
      EXPECT_EQ(g_front.modulations, older ? std::vector<uint32_t>{} : std::vector<uint32_t>{3});
    }
    OskaAccessCommand down{0x11100008, 0, 0, 0};
    EXPECT_EQ(x86tuner::SendAccessCommand(b.tuner.pdo, &down), older ? STATUS_NOT_SUPPORTED : STATUS_SUCCESS);
    TearDown();
  }
}

}  // namespace
