// Raw mode ("DriverMode" 0) from a program on the raw interface: control codes, register
// access inside the range, one-shot and continuous captures into the caller's buffer with the
// shared status buffer, remote-control events of both chip models, a channel dumped into a
// file of exactly the asked length, queued requests ended by closing the handle, and the
// refusals of bad control input and of unprivileged openers.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include <sys/mman.h>

#include "hw/kq4406.h"
#include "ks/files.h"
#include "ks/hal.h"
#include "ks/host.h"
#include "ks/pnp.h"
#include "ks/user.h"
#include "pcibda/driver.h"
#include "pcibda/raw.h"
#include "registry/registry.h"
#include "vantra/testing.h"
#include "eventually.h"

using namespace pcibda;

namespace {

namespace user = ks::user;

// The Win32 error of a cancelled request.
constexpr DWORD kAborted = 995;

using pcibda::test::eventually;

// The i / 4093 term breaks the 256-byte period that i * 131 alone would have, so equal offsets in
// neighbouring blocks differ: byte 0 is seed, byte 4096 is seed + 1 and byte 8192 is seed + 2. A
// block written to the wrong slot therefore fails the comparison.
std::vector<uint8_t> pattern(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (size_t i = 0; i < n; ++i) v[i] = uint8_t((i * 131 + seed + i / 4093) & 0xFF);
  return v;
}

// One machine with a card and the driver loaded in raw mode. The home folder is declared first, so
// it is made before the other members and destroyed after them.
struct RawRig {
  vantra::testing::TempHome home;
  hw::Machine machine;
  hw::RfScenario rf;
  std::unique_ptr<hw::Kq4406Card> card;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  HANDLE h = nullptr;

  using Entry = NTSTATUS (*)(PDRIVER_OBJECT, const char*);
  // The registry value is written before the driver instance exists, so it is in place whenever
  // the driver reads it. Without admin no handle is opened and h stays null. A failed open leaves
  // h null too, which is why the tests assert on it before they use the rig.
  explicit RawRig(int model = 2, bool admin = true, Entry entry = pcibda::DriverEntry) {
    card = std::make_unique<hw::Kq4406Card>(rf, hw::Kq4406Card::Options{model, 3, 0, false});
    machine.plug(*card, 0, 5);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::set_admin_switch(admin);
    HANDLE key = nullptr;
    EXPECT_TRUE(NT_SUCCESS(ZwCreateKey(&key, KEY_ALL_ACCESS, nullptr, "System\\CurrentControlSet\\Services\\OskaHm64")));
    const ULONG raw = 0;
    ZwSetValueKey(key, "DriverMode", 0, REG_DWORD, &raw, 4);
    ZwClose(key);
    drv = std::make_unique<ks::DriverInstance>("OskaHm64", entry);
    ks::describe_pci_device(machine, card->function(0), &dev);
    EXPECT_TRUE(ks::install_device(dev, "OskaHm64", {}));
    EXPECT_EQ(drv->add(dev), STATUS_SUCCESS);
    EXPECT_EQ(drv->start(dev), STATUS_SUCCESS);
    if (admin) h = open();
  }
  // Takes things down in the reverse of the setup: the handle, the card, the device, the driver,
  // and the machine last. The two closing checks make every test that builds a rig also a test for
  // memory faults and for bus mappings left behind, so a test that maps memory itself must unmap
  // it before the rig goes.
  ~RawRig() {
    if (h) user::CloseHandle(h);
    card->shut();
    if (dev.pdo) drv->remove(dev);
    EXPECT_TRUE(drv->unload());
    drv.reset();
    ks::set_admin_switch(false);
    ks::attach_machine(nullptr);
    machine.unplug(*card);
    EXPECT_TRUE(machine.memory().faults().empty());
    EXPECT_EQ(machine.memory().live_mappings(), 0u);
  }
  // Gives tests the driver's own state. Its fields are shared with the driver's threads, so the
  // queue is read under the device's lock.
  RawDevice* raw() { return static_cast<RawDevice*>(KsGetDeviceForDeviceObject(dev.fdo)->Context); }
  // Unless exactly one raw interface is active this returns null and leaves *error as it was. A
  // caller that starts with error at 0 can so tell a missing interface from a refused open.
  HANDLE open(DWORD* error = nullptr) {
    auto list = ks::active_interfaces(GUID_PciBdaRawInterface);
    if (list.size() != 1) return nullptr;
    return user::OpenDevice(list[0].symbolicLink, error);
  }
  // The byte count goes to a local when the caller wants none, so the call is given a place for it
  // each time. The handle is read from h at the moment of the call, also when a Capture thread
  // makes it.
  bool control(ULONG code, const void* in, ULONG inLength, void* out, ULONG outLength, ULONG* returned = nullptr,
               DWORD* error = nullptr) {
    ULONG r = 0;
    const BOOL ok = user::DeviceIoControl(h, code, in, inLength, out, outLength, returned ? returned : &r, error);
    return ok == TRUE;
  }
  // The block size is in dwords: 1024 means blocks of 4096 bytes. The setting stays with the
  // channel for later captures and outputs, so it has to come before them.
  bool transfer(ULONG channel, ULONG blockDwords, bool oneShot, ULONG mode = 0) {
    RawTransfer t{0, blockDwords, 0, mode, oneShot ? 1u : 0u, channel};
    return control(IOCTL_PCIBDA_SET_TRANSFER, &t, sizeof t, nullptr, 0);
  }
  // The same four bytes carry the offset in and the value out. If the control fails, the test is
  // marked failed and the returned number means nothing.
  ULONG port(ULONG offset) {
    ULONG v = offset;
    EXPECT_TRUE(control(IOCTL_PCIBDA_READ_PORT, &v, 4, &v, 4));
    return v;
  }
};

// A capture request in flight on its own thread (the control waits for its completion).
struct Capture {
  std::vector<uint8_t> buffer;
  // Set after ok and error, which are plain fields. Read those two after wait(), or once finished
  // has been seen true.
  std::atomic<bool> finished{false};
  bool ok = false;
  DWORD error = 0;
  std::thread t;
  Capture(RawRig& rig, ULONG channel, size_t bytes) : buffer(bytes) {
    // A capture has no input buffer: the channel number travels in the first dword of the output
    // buffer, and captured data then overwrites it. The buffer must hold at least 4 bytes, and the
    // number must be there before the thread starts.
    std::memcpy(buffer.data(), &channel, 4);
    t = std::thread([this, &rig] {
      ok = rig.control(IOCTL_PCIBDA_CAPTURE, nullptr, 0, buffer.data(), ULONG(buffer.size()), nullptr, &error);
      finished = true;
    });
  }
  // Joins when wait() was not called, since destroying a joinable std::thread ends the program.
  // The join lasts until the request completes, and a Capture declared after its rig is joined
  // while the rig still exists.
  ~Capture() {
    if (t.joinable()) t.join();
  }
  // Call it once: joining a thread that was already joined throws.
  void wait() { t.join(); }
};

}  // namespace

TEST(PciBdaRaw, ControlCodesFollowTheDeviceTypeFunctionMethodArithmetic) {
  // Worked through for 0x222C01: type 0x22, access 0, function 0xB00, method 1. Capture and output
  // are the two codes with method 1 (METHOD_IN_DIRECT), and both take their data buffer as the
  // output buffer; the others have method 0. The gap at 0x222C24 serves as the unlisted code in
  // the register test.
  const std::pair<ULONG, ULONG> codes[] = {
      {IOCTL_PCIBDA_CAPTURE, 0x222C01},         {IOCTL_PCIBDA_OUTPUT, 0x222C05},
      {IOCTL_PCIBDA_READ_PORT, 0x222C08},       {IOCTL_PCIBDA_WRITE_PORT, 0x222C0C},
      {IOCTL_PCIBDA_STOP, 0x222C10},            {IOCTL_PCIBDA_SET_TRANSFER, 0x222C14},
      {IOCTL_PCIBDA_READ_REMOTE_DATA, 0x222C18}, {IOCTL_PCIBDA_SET_REMOTE_EVENT, 0x222C1C},
      {IOCTL_PCIBDA_CLEAR_REMOTE_EVENT, 0x222C20}, {IOCTL_PCIBDA_SET_CHANNEL_EVENT, 0x222C28},
      {IOCTL_PCIBDA_SET_OPTION, 0x222C2C},      {IOCTL_PCIBDA_MAP_SHARED, 0x222C40},
      {IOCTL_PCIBDA_UNMAP_SHARED, 0x222C44},    {IOCTL_PCIBDA_ENABLE_REMOTE, 0x222C48},
      {IOCTL_PCIBDA_DISABLE_REMOTE, 0x222C4C},  {IOCTL_PCIBDA_READ_CHIP_REGISTER, 0x222C50},
      {IOCTL_PCIBDA_DUMP, 0x222C80}};
  for (const auto& [code, expected] : codes) {
    // (type << 16) | (access << 14) | (function << 2) | method, recomputed from its parts.
    const ULONG type = expected >> 16, access = (expected >> 14) & 3, function = (expected >> 2) & 0xFFF,
                method = expected & 3;
    EXPECT_EQ(code, (type << 16) | (access << 14) | (function << 2) | method) << std::hex << expected;
    EXPECT_EQ(code, expected);
  }
}

TEST(PciBdaRaw, OnlyPrivilegedRequestersOpenTheRawInterface) {
  // Built without the privilege, so the rig opens nothing and the test makes both attempts itself.
  RawRig rig(2, false);
  DWORD error = 0;
  EXPECT_EQ(rig.open(&error), nullptr);
  EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
  ks::set_admin_switch(true);
  // Stored in the rig so that its destructor closes the handle before the device is removed.
  rig.h = rig.open(&error);
  ASSERT_NE(rig.h, nullptr);
  // The switch taken away: the open handle's register controls are refused too.
  ks::set_admin_switch(false);
  // An offset that other tests read successfully, so the refusal comes from the missing privilege
  // and not from the range check.
  ULONG v = hw::kq4406::kIntControl;
  EXPECT_FALSE(rig.control(IOCTL_PCIBDA_READ_PORT, &v, 4, &v, 4, nullptr, &error));
  EXPECT_EQ(error, DWORD(ERROR_ACCESS_DENIED));
}

TEST(PciBdaRaw, RegisterControlsAndTheirLengths) {
  RawRig rig(2);
  ASSERT_NE(rig.h, nullptr);
  rig.card->set_chip_reg(0x00A, 0x5C);
  // 0x80A and 0x00A differ in bit 11 alone. Cut to 11 bits, 0x80A becomes 0x00A, so the case below
  // must answer 0x5C and not 0x11.
  rig.card->set_chip_reg(0x80A, 0x11);
  rig.card->set_chip_reg(0xE7, 0x42);
  struct Case {
    const char* what;
    ULONG code;
    std::vector<uint8_t> in;
    ULONG outLength;
    bool ok;
    // This count and the answer are compared when the control succeeds; for refused cases they are
    // placeholders.
    ULONG returned;
    std::vector<uint8_t> answer;  // the first bytes of the output, when ok
  };
  auto word = [](ULONG v) { return std::vector<uint8_t>{uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)}; };
  // The port write's input is the offset followed by the value, both low byte first.
  std::vector<uint8_t> eight = word(hw::kq4406::kDmaBlock);
  for (uint8_t b : word(0x1234)) eight.push_back(b);
  // The order matters: the read back depends on the write before it. A dword at 0xFD would reach
  // byte 0x100, the offset already refused one case earlier, so the check has to count the access
  // width. The 24 zero bytes for the transfer are long enough and are refused for their zero block
  // size, while 20 bytes fail on length.
  const Case cases[] = {
      {"port read into 2 bytes", IOCTL_PCIBDA_READ_PORT, word(hw::kq4406::kIntControl), 2, false, 0, {}},
      {"port write", IOCTL_PCIBDA_WRITE_PORT, eight, 0, true, 0, {}},
      {"port read back", IOCTL_PCIBDA_READ_PORT, word(hw::kq4406::kDmaBlock), 4, true, 4, word(0x1234)},
      {"port past the range", IOCTL_PCIBDA_READ_PORT, word(0x100), 4, false, 0, {}},
      {"port at the range's last byte", IOCTL_PCIBDA_READ_PORT, word(0xFD), 4, false, 0, {}},
      {"port write past the range", IOCTL_PCIBDA_WRITE_PORT, [&] {
         auto v = word(0x1000);
         for (uint8_t b : word(1)) v.push_back(b);
         return v;
       }(), 0, false, 0, {}},
      {"port write of 4 bytes", IOCTL_PCIBDA_WRITE_PORT, word(hw::kq4406::kDmaBlock), 0, false, 0, {}},
      {"chip register cut to 11 bits", IOCTL_PCIBDA_READ_CHIP_REGISTER, word(0x0000080A), 1, true, 1, {0x5C}},
      {"chip register as one byte", IOCTL_PCIBDA_READ_CHIP_REGISTER, {0xE7}, 1, true, 1, {0x42}},
      {"chip register without output", IOCTL_PCIBDA_READ_CHIP_REGISTER, {0xE7}, 0, false, 0, {}},
      {"option", IOCTL_PCIBDA_SET_OPTION, word(7), 4, true, 4, word(7)},
      {"remote data into 39 bytes", IOCTL_PCIBDA_READ_REMOTE_DATA, {}, 39, false, 0, {}},
      {"short transfer record", IOCTL_PCIBDA_SET_TRANSFER, std::vector<uint8_t>(20), 0, false, 0, {}},
      {"transfer of no block", IOCTL_PCIBDA_SET_TRANSFER, std::vector<uint8_t>(24), 0, false, 0, {}},
      {"unmap with 3 bytes", IOCTL_PCIBDA_UNMAP_SHARED, {0, 0, 0}, 0, false, 0, {}},
      {"dump of no bytes", IOCTL_PCIBDA_DUMP, std::vector<uint8_t>(8), 0, false, 0, {}},
      {"dump past the cap", IOCTL_PCIBDA_DUMP, [&] {
         // Channel 0, then a length one dword over the cap.
         auto v = word(0);
         for (uint8_t b : word(kMaxDumpLength + 4)) v.push_back(b);
         return v;
       }(), 0, false, 0, {}},
      {"unlisted code", 0x222C24, word(0), 4, false, 0, {}},
  };
  for (const auto& c : cases) {
    std::vector<uint8_t> out(c.outLength);
    // A start value no case expects, so a returned count of 0 proves that the control stored it.
    ULONG returned = 0xFFFF;
    const bool ok = rig.control(c.code, c.in.empty() ? nullptr : c.in.data(), ULONG(c.in.size()),
                                out.empty() ? nullptr : out.data(), c.outLength, &returned);
    EXPECT_EQ(ok, c.ok) << c.what;
    // A refusal has no answer to compare, and a wrong outcome has been reported already.
    if (!ok || !c.ok) continue;
    EXPECT_EQ(returned, c.returned) << c.what;
    EXPECT_TRUE(std::equal(c.answer.begin(), c.answer.end(), out.begin())) << c.what;
  }
}

TEST(PciBdaRaw, StopSequenceOffsetWritesNoPortAndStopsBothChannels) {
  RawRig rig(2);
  ASSERT_NE(rig.h, nullptr);
  ASSERT_TRUE(rig.transfer(1, 1024, false));
  // Nothing is fed to the channel, so the request stays in flight until the test ends it.
  Capture cap(rig, 1, 16384);
  ASSERT_TRUE(eventually([&] { return rig.card->channel(1).running; }));
  // The all-ones value would show up in the two registers read below if it were written through to
  // them.
  const ULONG stop[2] = {kRawStopSequenceOffset, 0xFFFFFFFF};
  ASSERT_TRUE(rig.control(IOCTL_PCIBDA_WRITE_PORT, stop, 8, nullptr, 0));
  // Checked without polling: the channels must be stopped by the time the control returns.
  EXPECT_FALSE(rig.card->channel(1).running);
  EXPECT_EQ(rig.port(hw::kq4406::kIntControl), 1u);  // the sequence's last selection
  EXPECT_EQ(rig.port(hw::kq4406::kDmaControl), 0u);
  const ULONG channel = 1;
  // Ends the request itself. A capture ended this way completes with success, unlike one ended by
  // closing the handle, which reports kAborted.
  ASSERT_TRUE(rig.control(IOCTL_PCIBDA_STOP, &channel, 4, nullptr, 0));
  cap.wait();
  EXPECT_TRUE(cap.ok);
}

TEST(PciBdaRaw, OneShotCaptureFillsTheCallersBufferAndTheSharedBufferCountsBlocks) {
  // Each model gets a fresh rig, whose teardown checks run at the end of the pass.
  for (int model : {1, 2}) {
    RawRig rig(model);
    ASSERT_NE(rig.h, nullptr);
    RawSharedMap map{1, 64, nullptr};
    ASSERT_TRUE(rig.control(IOCTL_PCIBDA_MAP_SHARED, &map, sizeof map, &map, sizeof map));
    ASSERT_NE(map.address, nullptr);
    // Volatile because the driver changes the dword outside the compiler's view; the polling in
    // these tests needs a fresh read each time.
    auto* shared = static_cast<volatile ULONG*>(map.address);
    EXPECT_EQ(*shared, kSharedMarker);
    // A second map of the same channel is refused; so is one larger than the cap.
    RawSharedMap again{1, 64, nullptr}, huge{0, kMaxSharedBuffer + 1, nullptr};
    EXPECT_FALSE(rig.control(IOCTL_PCIBDA_MAP_SHARED, &again, sizeof again, &again, sizeof again));
    EXPECT_FALSE(rig.control(IOCTL_PCIBDA_MAP_SHARED, &huge, sizeof huge, &huge, sizeof huge));

    constexpr ULONG kBlock = 4096, kBuffer = 8 * kBlock;
    ASSERT_TRUE(rig.transfer(1, kBlock / 4, true));
    Capture cap(rig, 1, kBuffer);
    ASSERT_TRUE(eventually([&] { return rig.card->channel(1).running; }));
    // Starting the transfer leaves the marker alone; a count replaces it once blocks complete.
    EXPECT_EQ(*shared, kSharedMarker);
    // Eleven blocks for a buffer of eight: the surplus three show that a one-shot capture ends at
    // the buffer's end and does not wrap over its start.
    const auto data = pattern(kBuffer + 3 * kBlock, uint32_t(model));
    std::thread feed([&] { rig.card->channel_input(1, data.data(), data.size()); });
    cap.wait();
    feed.join();
    EXPECT_TRUE(cap.ok) << cap.error;
    EXPECT_TRUE(std::equal(cap.buffer.begin(), cap.buffer.end(), data.begin())) << "model " << model;
    // 32768 / 4096 = 8. The count starts from zero and is not added to the marker.
    EXPECT_EQ(*shared, kBuffer / kBlock);
    EXPECT_FALSE(rig.card->channel(1).running);  // one-shot: stopped at the transfer's end
    const ULONG channel = 1;
    EXPECT_TRUE(rig.control(IOCTL_PCIBDA_UNMAP_SHARED, &channel, 4, nullptr, 0));
  }
}

TEST(PciBdaRaw, ContinuousCaptureWrapsUntilStoppedAndSignalsEachBlock) {
  RawRig rig(2);
  ASSERT_NE(rig.h, nullptr);
  RawSharedMap map{0, 16, nullptr};
  ASSERT_TRUE(rig.control(IOCTL_PCIBDA_MAP_SHARED, &map, sizeof map, &map, sizeof map));
  auto* shared = static_cast<volatile ULONG*>(map.address);
  KEVENT block;
  // A notification event stays signalled until it is reset, so the single look after the tenth
  // block still sees a signal given earlier.
  KeInitializeEvent(&block, NotificationEvent, FALSE);
  HANDLE eh = ks::user_event_handle(&block);
  RawChannelEvent ce{0, eh};
  ASSERT_TRUE(rig.control(IOCTL_PCIBDA_SET_CHANNEL_EVENT, &ce, sizeof ce, nullptr, 0));
  // A handle that is no event is refused.
  RawChannelEvent bad{0, reinterpret_cast<HANDLE>(uintptr_t(0x4321))};
  EXPECT_FALSE(rig.control(IOCTL_PCIBDA_SET_CHANNEL_EVENT, &bad, sizeof bad, nullptr, 0));

  constexpr ULONG kBlock = 8192, kBuffer = 4 * kBlock;
  ASSERT_TRUE(rig.transfer(0, kBlock / 4, false));
  Capture cap(rig, 0, kBuffer);
  ASSERT_TRUE(eventually([&] { return rig.card->channel(0).running; }));
  // Ten blocks into a four-block buffer: the last ten-mod-four wrap is what it holds.
  const auto data = pattern(10 * kBlock, 9);
  rig.card->channel_input(0, data.data(), data.size());
  // Waits for all ten blocks to be counted, so that the stop below cannot cut off the last ones.
  ASSERT_TRUE(eventually([&] { return *shared == 10u; }));
  EXPECT_EQ(KeReadStateEvent(&block), 1);
  // Two and a half times round the buffer, and the request is still pending: a full buffer does
  // not end a continuous capture.
  EXPECT_FALSE(cap.finished);
  const ULONG channel = 0;
  ASSERT_TRUE(rig.control(IOCTL_PCIBDA_STOP, &channel, 4, nullptr, 0));
  cap.wait();
  EXPECT_TRUE(cap.ok);
  for (ULONG b = 0; b < 4; ++b) {
    const ULONG source = b < 2 ? 8 + b : 4 + b;  // blocks 8, 9 wrote slots 0, 1; 6, 7 slots 2, 3
    EXPECT_TRUE(std::equal(cap.buffer.begin() + b * kBlock, cap.buffer.begin() + (b + 1) * kBlock,
                           data.begin() + source * kBlock))
        << "slot " << b;
  }
  // A null handle takes the event off the channel, before its handle is closed and the KEVENT on
  // this stack goes away.
  const RawChannelEvent clear{0, nullptr};
  EXPECT_TRUE(rig.control(IOCTL_PCIBDA_SET_CHANNEL_EVENT, &clear, sizeof clear, nullptr, 0));
  ZwClose(eh);
}

TEST(PciBdaRaw, OutputSendsTheCallersBufferThroughChannelZero) {
  RawRig rig(2);
  ASSERT_NE(rig.h, nullptr);
  constexpr ULONG kBlock = 4096, kBuffer = 4 * kBlock;
  ASSERT_TRUE(rig.transfer(0, kBlock / 4, true));
  auto data = pattern(kBuffer, 3);
  bool ok = false;
  // The control waits until the card has taken the whole buffer, and this thread has to play the
  // receiving side meanwhile.
  std::thread t([&] { ok = rig.control(IOCTL_PCIBDA_OUTPUT, nullptr, 0, data.data(), kBuffer); });
  ASSERT_TRUE(eventually([&] { return rig.card->channel(0).running; }));
  EXPECT_EQ(rig.port(hw::kq4406::kDmaControl) & 0xFF000000u, 0x91000000u);  // output, mode 0
  // Room for one block more than is sent, so a channel that ran on past the buffer would return
  // more than 16384 bytes.
  std::vector<uint8_t> got(kBuffer + kBlock);
  const size_t n = rig.card->channel_output(0, got.data(), got.size());
  t.join();
  EXPECT_TRUE(ok);
  ASSERT_EQ(n, size_t(kBuffer));  // one-shot: the channel stops after the buffer
  EXPECT_TRUE(std::equal(data.begin(), data.end(), got.begin()));
}

TEST(PciBdaRaw, ClosingTheHandleEndsItsQueuedAndCurrentRequests) {
  RawRig rig(2);
  ASSERT_NE(rig.h, nullptr);
  ASSERT_TRUE(rig.transfer(1, 1024, true));
  Capture first(rig, 1, 8192);
  // The first request must own the channel before the second is sent, or it would be open which of
  // them is queued.
  ASSERT_TRUE(eventually([&] { return rig.card->channel(1).running; }));
  Capture second(rig, 1, 8192);
  ASSERT_TRUE(eventually([&] {
    KIRQL old;
    // The driver's threads change the queue too, so its size is read under the lock. One entry
    // means the second request waits; the running one is not counted in the queue. Both capture
    // threads are then past their read of rig.h, which is changed below.
    KeAcquireSpinLock(&rig.raw()->lock, &old);
    const size_t n = rig.raw()->queue.size();
    KeReleaseSpinLock(&rig.raw()->lock, old);
    return n == 1;
  }));
  EXPECT_FALSE(second.finished);
  user::CloseHandle(rig.h);
  // Keeps the destructor from closing the handle a second time.
  rig.h = nullptr;
  first.wait();
  second.wait();
  EXPECT_FALSE(first.ok);
  EXPECT_FALSE(second.ok);
  EXPECT_EQ(second.error, kAborted);
  EXPECT_EQ(first.error, kAborted);
  EXPECT_FALSE(rig.card->channel(1).running);
}

TEST(PciBdaRaw, CaptureBuffersTheTransferCannotCarryAreRefused) {
  RawRig rig(2);
  ASSERT_NE(rig.h, nullptr);
  struct Case {
    const char* what;
    bool setTransfer;
    ULONG bytes;
  };
  // The case without a transfer must come first, because a setting made by a later case would stay
  // in force. 8192 bytes would be two whole blocks, 6144 is one and a half, and 2 bytes cannot
  // even hold the channel number.
  const Case cases[] = {{"no transfer set", false, 8192}, {"not whole blocks", true, 6144}, {"under a dword", true, 2}};
  for (const auto& c : cases) {
    if (c.setTransfer) {
      ASSERT_TRUE(rig.transfer(0, 1024, true));
    }
    // Zero-filled, so where the first dword fits it names channel 0.
    std::vector<uint8_t> buffer(c.bytes);
    // Called on this thread because a refusal returns at once; an accepted capture would wait here
    // for data that nobody feeds.
    EXPECT_FALSE(rig.control(IOCTL_PCIBDA_CAPTURE, nullptr, 0, buffer.data(), c.bytes)) << c.what;
  }
}

TEST(PciBdaRaw, RemoteEventFiresAfterAWholeRecordForEachChipModel) {
  struct Case {
    int model;
    // Model 1 fills a record over five interrupts, model 2 with one.
    int interruptsPerRecord;
  };
  for (const Case c : {Case{1, 5}, Case{2, 1}}) {
    RawRig rig(c.model);
    ASSERT_NE(rig.h, nullptr);
    // Every byte of the record is expected to hold this value at the end.
    rig.card->set_chip_reg(0xE3, 0xA7);
    KEVENT ev;
    KeInitializeEvent(&ev, NotificationEvent, FALSE);
    HANDLE eh = ks::user_event_handle(&ev);
    ASSERT_TRUE(rig.control(IOCTL_PCIBDA_SET_REMOTE_EVENT, &eh, sizeof eh, nullptr, 0));
    // The refused handle must not displace the one set before it: the first event still has to
    // fire below.
    HANDLE bogus = reinterpret_cast<HANDLE>(uintptr_t(0x777));
    EXPECT_FALSE(rig.control(IOCTL_PCIBDA_SET_REMOTE_EVENT, &bogus, sizeof bogus, nullptr, 0));
    ASSERT_TRUE(rig.control(IOCTL_PCIBDA_ENABLE_REMOTE, nullptr, 0, nullptr, 0));
    EXPECT_EQ(rig.card->chip_reg(0xE0) & 0x10, 0x10);
    for (int i = 1; i <= c.interruptsPerRecord; ++i) {
      // Interrupts are raised one by one, each after the driver has counted the one before, so
      // none can merge with the next. For model 1 the event must still be unset after interrupts 1
      // to 4.
      rig.card->raise_chip_interrupt(2);
      if (i < c.interruptsPerRecord) {
        ASSERT_TRUE(eventually([&] { return rig.raw()->remoteSlot == ULONG(i); })) << i;
        EXPECT_EQ(KeReadStateEvent(&ev), 0) << "model " << c.model << " after " << i;
      }
    }
    // The enable bit is read right after this without polling, so the driver has to clear it
    // before it signals the event.
    ASSERT_TRUE(eventually([&] { return KeReadStateEvent(&ev) == 1; })) << "model " << c.model;
    // The chip stops collecting until it is enabled again.
    EXPECT_EQ(rig.card->chip_reg(0xE0) & 0x10, 0);
    uint8_t record[kRawRemoteRecord] = {};
    ULONG returned = 0;
    ASSERT_TRUE(rig.control(IOCTL_PCIBDA_READ_REMOTE_DATA, nullptr, 0, record, sizeof record, &returned));
    EXPECT_EQ(returned, kRawRemoteRecord);
    for (uint8_t b : record) EXPECT_EQ(b, 0xA7);
    // The event is dropped and collecting switched off while the KEVENT still exists.
    EXPECT_TRUE(rig.control(IOCTL_PCIBDA_CLEAR_REMOTE_EVENT, nullptr, 0, nullptr, 0));
    EXPECT_TRUE(rig.control(IOCTL_PCIBDA_DISABLE_REMOTE, nullptr, 0, nullptr, 0));
    ZwClose(eh);
  }
}

TEST(PciBdaRaw, DumpWritesAFileOfExactlyTheAskedLength) {
  RawRig rig(2);
  ASSERT_NE(rig.h, nullptr);
  // Channel, then length in bytes: 1572864 = 1048576 + 524288. A dump needs no transfer set
  // beforehand, and its control returns while the dump is still running.
  const ULONG request[2] = {0, 1572864};
  ASSERT_TRUE(rig.control(IOCTL_PCIBDA_DUMP, request, 8, nullptr, 0));
  ASSERT_TRUE(eventually([&] { return rig.card->channel(0).running; }));
  // Two blocks of 1 MiB: the second is cut to 524,288 bytes.
  const auto data = pattern(3u << 20, 5);
  std::thread feed([&] { rig.card->channel_input(0, data.data(), data.size()); });
  // dumpMode going false marks the end of the dump; the request itself completed long before.
  ASSERT_TRUE(eventually([&] { return !rig.raw()->ch[0].dumpMode; }));
  feed.join();
  user::CloseHandle(rig.h);  // the dump thread is let go at close
  rig.h = nullptr;
  const auto path = ks::system_root_folder() / "KQ4406Video.108";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 1572864u);
  std::ifstream f(path, std::ios::binary);
  // The extra parentheses keep this from being parsed as a function declaration.
  std::vector<uint8_t> got((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  ASSERT_EQ(got.size(), 1572864u);
  EXPECT_TRUE(std::equal(got.begin(), got.end(), data.begin()));
  // Inside the home folder the run was given.
  EXPECT_EQ(path.string().rfind(std::string(getenv("VANTRA_HOME")), 0), 0u);
}

TEST(PciBdaRaw, ASecondDumpControlStopsTheRunningDump) {
  RawRig rig(2);
  ASSERT_NE(rig.h, nullptr);
  const ULONG request[2] = {1, 4u << 20};
  ASSERT_TRUE(rig.control(IOCTL_PCIBDA_DUMP, request, 8, nullptr, 0));
  ASSERT_TRUE(eventually([&] { return rig.card->channel(1).running; }));
  // The same request again acts as a stop while the channel is dumping. It must return with the
  // dump ended, as the checks below do not poll.
  ASSERT_TRUE(rig.control(IOCTL_PCIBDA_DUMP, request, 8, nullptr, 0));
  EXPECT_FALSE(rig.raw()->ch[1].dumpMode);
  EXPECT_FALSE(rig.card->channel(1).running);
  // The file name depends on the channel: channel 1 writes this one, channel 0 the one in the test
  // above.
  const auto path = ks::system_root_folder() / "KQ4406Audio.dat";
  ASSERT_TRUE(std::filesystem::exists(path));
  EXPECT_EQ(std::filesystem::file_size(path), 4u << 20);  // what was asked, zeros where nothing came
}

// Raw mode's two entries: the 64-bit one's adapter hands out bus addresses above 4 GiB once
// the low bus space is used up, and a capture into such pages is refused (the card's
// descriptors hold 32 bits: a cut address would have the card write elsewhere); the 32-bit
// one cannot map the buffer then. With room below 4 GiB both capture alike.
TEST(PciBdaRaw, CaptureBuffersAboveTheCardsReachAreRefused) {
  struct Case {
    bool dma64, lowFull, ok;
  };
  // All four combinations of entry and bus space; the result follows the low space alone, though
  // the two entries fail for different reasons.
  for (const Case c : {Case{false, false, true}, Case{true, false, true}, Case{true, true, false},
                       Case{false, true, false}}) {
    SCOPED_TRACE(testing::Message() << (c.dma64 ? "64-bit" : "32-bit") << (c.lowFull ? ", low bus space used up" : ""));
    RawRig rig(2, true, c.dma64 ? pcibda::DriverEntry64 : pcibda::DriverEntry);
    ASSERT_NE(rig.h, nullptr);
    // The low bus space taken by mappings of an untouched region.
    constexpr size_t kRegion = size_t(64) << 20;
    // Reserved without being touched, so the 64 MiB cost address space and hardly any memory.
    void* region = mmap(nullptr, kRegion, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    std::vector<uint64_t> held;
    if (c.lowFull) {
      std::vector<hw::SgEntry> list;
      // Maps the same region again and again at one size until that fails, then halves the size:
      // 64 MiB, 32 MiB and so on down to 4096 bytes. When the loop ends not even a single page
      // fits any more, so the capture buffer cannot find room left in a gap.
      for (size_t size = kRegion; size >= 4096;) {
        list.clear();
        const uint64_t h = rig.machine.memory().map(region, size, true, 0, &list);
        if (h)
          held.push_back(h);
        else
          size /= 2;
      }
    }
    constexpr ULONG kBlock = 4096, kBuffer = 4 * kBlock;
    ASSERT_TRUE(rig.transfer(1, kBlock / 4, true));
    Capture cap(rig, 1, kBuffer);
    const auto data = pattern(kBuffer + kBlock, 7);
    // A refused request ends at once; one the card runs gets its bytes.
    ASSERT_TRUE(eventually([&] { return cap.finished.load() || rig.card->channel(1).running; }));
    if (!cap.finished) rig.card->channel_input(1, data.data(), data.size());
    cap.wait();
    EXPECT_EQ(cap.ok, c.ok) << cap.error;
    if (c.ok) {
      EXPECT_TRUE(std::equal(cap.buffer.begin(), cap.buffer.end(), data.begin()));
    } else {
      EXPECT_EQ(rig.card->channel(1).blocks, 0u) << "nothing programmed";
    }
    // The rig's destructor expects no live mappings, so these go first, and the region is released
    // after the last mapping of it.
    for (uint64_t h : held) rig.machine.memory().unmap(h);
    munmap(region, kRegion);
  }
}
