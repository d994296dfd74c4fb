#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "ks/host.h"
#include "ks/kernel.h"
#include "ks/remote.h"
#include "win/clock.h"
#include "win/named.h"
#include "vantra/testing.h"

namespace ks::host {
void register_builtin();
}

namespace {

TEST(KsHostDescription, ReadsBoardsAndSeeds) {
  auto b = ks::host::parse_descriptions(R"(# two boards
[board]
name = First
model = testboard
driver = vantra-testdrv
bus = 0
device = 5
data.BdaTunerType = 0x115
data.Label = "abc"
[board]
model = testboard   # name and service default
driver = vantra-testdrv
device = 6
)");
  ASSERT_EQ(b.size(), 2u);
  EXPECT_EQ(b[0].name, "First");
  EXPECT_EQ(b[0].service, "vantra-testdrv");
  EXPECT_EQ(b[0].device, 5);
  ASSERT_EQ(b[0].driverData.size(), 2u);
  EXPECT_EQ(b[0].driverData[0].data, (std::vector<uint8_t>{0x15, 0x01, 0, 0}));
  EXPECT_EQ(b[0].driverData[1].type, 1u);  // REG_SZ
  EXPECT_EQ(b[1].name, "testboard");
}

TEST(KsHostDescription, ErrorsNameTheLine) {
  struct Case {
    const char* text;
    const char* error;
  };
  const Case cases[] = {
      {"model = x\n", "d:1: key outside a [board] block"},
      {"[board]\nmodel = testboard\nservice = t\n", "d:1: \"service\" without \"driver\""},
      {"[board]\nmodel = a b\n", "d:2: model must be a plain name"},
      {"[board]\ndevice = 32\n", "d:2: device must be 0 to 31"},
      {"[board]\nbus = -1\n", "d:2: bus must be 0 to 255"},
      {"[board]\ncolour = red\n", "d:2: unknown key \"colour\""},
      {"[boards]\n", "d:1: unknown section [boards]"},
      {"[board]\nmodel\n", "d:2: expected key = value"},
      {"[board]\ndata.X = 99999999999\n", "d:2: DriverData value X must be a DWORD"},
      {"[board]\ndata.A\\B\\C = 1\n", "d:2: bad DriverData value name"},
      {"[board]\ndata.\\B = 1\n", "d:2: bad DriverData value name"},
      {"[board]\nmodel=m\ndriver=d\n[board]\nmodel=m\ndriver=d\n", "d:4: slot 0:0 is taken"},
      {"[board]\nport = 0\n", "d:2: port must be a USB hub address"},
      {"[board]\nport = 128\n", "d:2: port must be a USB hub address"},
      {"[board]\nhardware.A\\B = 1\n", "d:2: bad hardware value name"},
      {"[board]\nhardware.X = -1\n", "d:2: hardware value X must be a DWORD"},
      {"[board]\nmodel=m\ndriver=d\nport=2\n[board]\nmodel=m\ndriver=d\nport=2\n", "d:5: port 2 is taken"},
  };
  for (const auto& c : cases) {
    try {
      ks::host::parse_descriptions(c.text, "d");
      ADD_FAILURE() << "accepted: " << c.text;
    } catch (const ks::host::DescriptionError& e) {
      EXPECT_EQ(std::string(e.what()).rfind(c.error, 0), 0u) << e.what();
    }
  }
}

TEST(KsHost, StartsListsAndRemovesTheTestBoard) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  auto boards = ks::host::parse_descriptions(
      "[board]\nname = Test\nmodel = testboard\ndriver = vantra-testdrv\nservice = vantratest\ndevice = 5\n");
  {
    ks::host::Host host;
    host.start(boards, {false, 1767225600, ""});
    auto l = host.list();
    ASSERT_EQ(l.size(), 2u);
    EXPECT_EQ(l[0].friendlyName, "VantraHDTV, BDA Tuner1");
    EXPECT_EQ(l[1].friendlyName, "VantraHDTV, Transport Stream Capture1");
    EXPECT_EQ(l[0].board, "Test");
    EXPECT_TRUE(host.stop(/*surprise=*/true));
    EXPECT_TRUE(host.list().empty());
  }
  ks::host::Host other;
  auto bad = ks::host::parse_descriptions("[board]\nmodel = nothing\ndriver = vantra-testdrv\n");
  EXPECT_THROW(other.start(bad, {false, 0, ""}), ks::host::DescriptionError);
}

TEST(KsHostSocket, ClientsReachTheDevicesAndAKilledClientIsCleanedUp) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  ks::host::Host host;
  host.start(ks::host::parse_descriptions("[board]\nmodel = testboard\ndriver = vantra-testdrv\ndevice = 5\n"),
             {false, 1767225600, ""});
  ks::remote::Server server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  const GUID capture = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
  KSPIN_CONNECT c{};
  c.Interface = {KSINTERFACESETID_Standard, 0, 0};
  c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
  c.PinId = 1;
  KSDATAFORMAT f{sizeof(KSDATAFORMAT), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM,
                 guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978"), KSDATAFORMAT_SPECIFIER_NONE};
  std::string path;
  {
    ks::remote::Client a;
    ASSERT_TRUE(a.connect());
    auto devs = a.list(capture);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].friendlyName, "VantraHDTV, Transport Stream Capture1");
    path = devs[0].path;
    DWORD err = 0;
    uint64_t h = a.open(path, &err);
    ASSERT_NE(h, 0u) << err;
    KSPROPERTY p{KSPROPSETID_Pin, KSPROPERTY_PIN_CTYPES, KSPROPERTY_TYPE_GET};
    ULONG count = 0, got = 0;
    EXPECT_TRUE(a.ioctl(h, IOCTL_KS_PROPERTY, &p, sizeof p, &count, 4, &got, &err));
    EXPECT_EQ(count, 2u);
    EXPECT_FALSE(a.ioctl(h + 99, IOCTL_KS_PROPERTY, &p, sizeof p, &count, 4, &got, &err));
    EXPECT_EQ(err, DWORD(ERROR_INVALID_HANDLE));
    EXPECT_NE(a.create_pin(h, c, &f, &err), 0u);  // the one output pin, held by this client
    // a goes away without closing anything
  }
  for (int i = 0; i < 400 && server.clients() > 0; ++i) win::clock().sleep_ms(5);
  EXPECT_EQ(server.clients(), 0u);
  ks::remote::Client b;
  ASSERT_TRUE(b.connect());
  DWORD err = 0;
  uint64_t h = b.open(path, &err);
  ASSERT_NE(h, 0u);
  uint64_t pin = b.create_pin(h, c, &f, &err);
  EXPECT_NE(pin, 0u) << err;  // free again: the killed client's pin was closed
  EXPECT_TRUE(b.close(pin));
  EXPECT_TRUE(b.close(h));
  EXPECT_FALSE(b.close(h));
  server.stop();
  EXPECT_TRUE(host.stop());
}

// A stream connection: requests queue at the pin in the order they arrive and come back with
// their numbers once they complete; one that cannot be taken is answered at once.
TEST(KsHostSocket, StreamRequestsAreAnsweredWithTheirNumbers) {
  vantra::testing::TempHome home;
  ks::host::register_builtin();
  ks::host::Host host;
  host.start(ks::host::parse_descriptions("[board]\nmodel = testboard\ndriver = vantra-testdrv\ndevice = 5\n"),
             {false, 1767225600, ""});
  ks::remote::Server server;
  std::string error;
  ASSERT_TRUE(server.start(&error)) << error;
  ks::remote::Client ctl;
  ASSERT_TRUE(ctl.connect());
  auto devs = ctl.list(guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0"));
  ASSERT_EQ(devs.size(), 1u);
  DWORD err = 0;
  const uint64_t filter = ctl.open(devs[0].path, &err);
  ASSERT_NE(filter, 0u) << err;
  KSPIN_CONNECT c{};
  c.Interface = {KSINTERFACESETID_Standard, 0, 0};
  c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
  c.PinId = 1;
  KSDATAFORMAT f{sizeof(KSDATAFORMAT), 0, 0, 0, KSDATAFORMAT_TYPE_STREAM,
                 guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978"), KSDATAFORMAT_SPECIFIER_NONE};
  const uint64_t pin = ctl.create_pin(filter, c, &f, &err);
  ASSERT_NE(pin, 0u) << err;
  auto set_state = [&](KSSTATE s) {
    KSPROPERTY p{KSPROPSETID_Connection, KSPROPERTY_CONNECTION_STATE, KSPROPERTY_TYPE_SET};
    ULONG v = s, got = 0;
    EXPECT_TRUE(ctl.ioctl(pin, IOCTL_KS_PROPERTY, &p, sizeof p, &v, sizeof v, &got, &err)) << err;
  };
  set_state(KSSTATE_PAUSE);  // requests queue; the board does not fill them
  constexpr uint32_t kExtent = 188 * 320;
  win::SharedMemory buffer("ksbuf-test-1", kExtent);
  ASSERT_TRUE(buffer.valid());
  ks::remote::Client stream;
  ASSERT_TRUE(stream.connect());
  auto send = [&](uint64_t seq, const std::string& name) {
    ks::remote::Frame r{ks::remote::kStream, pin, 1, {}};
    for (uint32_t v : {kExtent, 0u, uint32_t(seq), uint32_t(seq >> 32)})
      for (int i = 0; i < 4; ++i) r.payload.push_back(uint8_t(v >> (8 * i)));
    r.payload.insert(r.payload.end(), name.begin(), name.end());
    ASSERT_TRUE(stream.send(r));
  };
  auto number = [](const ks::remote::Frame& r) {
    uint64_t n = 0;
    if (r.payload.size() >= 32) std::memcpy(&n, r.payload.data() + 24, 8);
    return n;
  };
  send(0x100000007, "ksbuf-test-1");
  send(0x100000008, "ksbuf-test-1");
  send(9, "ksbuf-nobody-made-this");
  ks::remote::Frame r;
  ASSERT_TRUE(stream.receive(&r));
  EXPECT_EQ(number(r), 9u);  // answered at once: no such buffer
  EXPECT_EQ(r.code, uint32_t(STATUS_INVALID_PARAMETER));  // a failure status, as the client reads it
  set_state(KSSTATE_STOP);  // the queued ones end, in their order
  for (uint64_t want : {0x100000007ull, 0x100000008ull}) {
    ASSERT_TRUE(stream.receive(&r));
    EXPECT_EQ(r.op, ks::remote::kStream | ks::remote::kReply);
    EXPECT_EQ(number(r), want);
    EXPECT_EQ(r.code, uint32_t(STATUS_CANCELLED));
  }
  EXPECT_TRUE(ctl.close(pin));
  EXPECT_TRUE(ctl.close(filter));
  server.stop();
  EXPECT_TRUE(host.stop());
}

TEST(KsHostSocket, DecoderStopsAtFramesItCannotTrust) {
  ks::remote::Frame f{ks::remote::kOpen, 7, 0, {'a', 'b'}};
  auto bytes = ks::remote::encode(f);
  ks::remote::Decoder d;
  std::vector<ks::remote::Frame> out;
  for (uint8_t b : bytes) ASSERT_TRUE(d.feed(&b, 1, &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0].handle, 7u);
  EXPECT_EQ(out[0].payload, (std::vector<uint8_t>{'a', 'b'}));
  auto big = bytes;
  big[20] = 0xFF;
  big[21] = 0xFF;
  big[22] = 0xFF;  // a payload far above the limit
  ks::remote::Decoder d2;
  EXPECT_FALSE(d2.feed(big.data(), big.size(), &out));
  EXPECT_NE(d2.error().find("above the limit"), std::string::npos);
  bytes[0] ^= 1;
  ks::remote::Decoder d3;
  EXPECT_FALSE(d3.feed(bytes.data(), bytes.size(), &out));
}

TEST(KsHost, ProgramListsBoardsDevicesAndFriendlyNames) {
  vantra::testing::TempHome home;
  const std::string cmd = std::string(VANTRA_BINARY_DIR) + "/bin/vantra-devhost --list --no-pacing --board " +
                          std::string(VANTRA_BINARY_DIR) + "/bin/boards/testboard.board";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[512];
  while (fgets(buf, sizeof buf, p)) out += buf;
  EXPECT_EQ(pclose(p), 0) << out;
  EXPECT_NE(out.find("Board: Vantra test board"), std::string::npos) << out;
  EXPECT_NE(out.find("\"VantraHDTV, BDA Tuner1\""), std::string::npos) << out;
  EXPECT_NE(out.find("\"VantraHDTV, Transport Stream Capture1\""), std::string::npos) << out;
  EXPECT_NE(out.find("PCI\\VEN_5654&DEV_0001"), std::string::npos) << out;
}

}  // namespace
