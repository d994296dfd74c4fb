// oskatcap on function 1 of the Bt878 card model, through the stream class and the KS view:
// a real broadcast capture fed into the card's digital input comes out of the transport
// output byte for byte from its first aligned packet; damaged packets, the packetizer switch,
// the channel-change commands, the statistics stream, the settings and the bad requests.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "hw/bt878.h"
#include "hw/machine.h"
#include "ks/pnp.h"
#include "ks/streamclass.h"
#include "ks/user.h"
#include "tcapbt/adapter.h"
#include "vantra/testing.h"
#include "x86common/access.h"
#include "stream_buffer.h"

namespace {

using namespace tcapbt;
using x86common::OskaAccessCommand;

using drvtesting::Buffer;

const std::vector<uint8_t>& capture() {
  static const std::vector<uint8_t> c = vantra::testing::read_file(vantra::testing::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  return c;
}

struct Capture : ::testing::Test {
  vantra::testing::TempHome home;
  hw::Bt878Card card{0x5654, 0x0878};
  hw::Machine machine;
  ks::PhysicalDevice dev;
  std::unique_ptr<ks::DriverInstance> drv;
  HANDLE filter = nullptr;
  std::vector<HANDLE> pins;
  std::thread feeder;

  void SetUp() override {
    ks::sc::set_automatic_timeouts(false);
    machine.plug(card, 0, 6);
    machine.assign_resources();
    ks::attach_machine(&machine);
    ks::describe_pci_device(machine, card.function(1), &dev);
    dev.uiNumber = 3;
  }
  void start(std::vector<ks::SeedValue> seeds = {}) {
    ASSERT_TRUE(ks::install_device(dev, "oskatcap", seeds));
    drv = std::make_unique<ks::DriverInstance>("oskatcap", DriverEntry);
    ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
    ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
    const auto found = ks::active_interfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT);
    ASSERT_EQ(found.size(), 1u);
    filter = ks::user::OpenDevice(found[0].symbolicLink);
    ASSERT_NE(filter, nullptr);
  }
  void TearDown() override {
    if (feeder.joinable()) {
      card.shut();
      feeder.join();
    }
    for (HANDLE p : pins) ks::user::CloseHandle(p);
    if (filter) ks::user::CloseHandle(filter);
    if (drv) {
      if (dev.pdo) {
        EXPECT_EQ(drv->remove(dev), STATUS_SUCCESS);
      }
      EXPECT_TRUE(drv->unload());
    }
    ks::attach_machine(nullptr);
    machine.unplug(card);
    ks::sc::set_automatic_timeouts(true);
  }
  HANDLE pin(ULONG id, DWORD* error = nullptr) {
    KSDATAFORMAT f{};
    f.FormatSize = sizeof f;
    f.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
    f.SubFormat = id == 1 ? KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT : KSDATAFORMAT_SPECIFIER_NONE;
    f.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
    KSPIN_CONNECT c{};
    c.Interface = {KSINTERFACESETID_Standard, 0, 0};
    c.Medium = {KSMEDIUMSETID_Standard, 0, 0};
    c.PinId = id;
    HANDLE p = ks::user::CreatePin(filter, c, &f, error);
    if (p) pins.push_back(p);
    return p;
  }
  std::vector<std::unique_ptr<Buffer>> submit(HANDLE p, int count, size_t size = kOutputFrame) {
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (int i = 0; i < count; ++i) {
      bufs.push_back(std::make_unique<Buffer>(size));
      EXPECT_TRUE(bufs.back()->req.Submit(p, true, &bufs.back()->head.h));
    }
    return bufs;
  }
  // Feeds `bytes` of `data` from `from` into the card's digital input on a thread of its own
  // (the card holds the feeder while the driver works on an interrupt), in whole packets: the
  // last one may reach past `bytes`.
  void feed(const std::vector<uint8_t>& data, size_t from, size_t bytes) {
    if (feeder.joinable()) feeder.join();
    feeder = std::thread([this, &data, from, bytes] {
      for (size_t at = from; at < from + bytes; at += 188 * 32)
        card.ts_port(0).deliver(data.data() + at, std::min<size_t>(32, (from + bytes - at + 187) / 188));
    });
  }
  // Waits for the feeder and for the driver to be done with the card's last interrupt (its
  // DPC puts the interrupt mask back at the end).
  void finish_feed() {
    if (feeder.joinable()) feeder.join();
    for (int i = 0; i < 2000; ++i) {
      if ((card.reg(1, 0x104) & 0x800) && !(card.reg(1, 0x100) & 0x800)) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    KeFlushQueuedDpcs();
  }
  NTSTATUS command(ULONG code, OskaAccessCommand* out = nullptr) {
    OskaAccessCommand c{code, 0, 0, 0};
    const NTSTATUS st = drv->send_pnp(dev, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* sl) {
      sl->Parameters.QueryInterface.InterfaceType = &x86common::GUID_OskaTunerAccess;
      sl->Parameters.QueryInterface.Size = sizeof c;
      sl->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&c);
    });
    if (out) *out = c;
    return st;
  }
  void* extension() { return ks::sc::device_extension(dev.fdo); }
  // Buffers still queued come back cancelled (before the test's buffers go).
  void stop_pins() {
    for (HANDLE p : pins) EXPECT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  }
};

// What user mode got, in order, from the buffers that completed with data.
std::vector<uint8_t> joined(const std::vector<std::unique_ptr<Buffer>>& bufs, size_t n) {
  std::vector<uint8_t> out;
  for (size_t i = 0; i < n; ++i)
    out.insert(out.end(), bufs[i]->data.begin(), bufs[i]->data.begin() + bufs[i]->head.h.DataUsed);
  return out;
}

TEST_F(Capture, TheOutputCarriesTheCaptureByteForByteAndAgainAfterAStopAndRun) {
  start();
  ASSERT_GE(capture().size(), 12 * kProgramBytes);
  HANDLE p = pin(1);
  ASSERT_NE(p, nullptr);
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
    auto bufs = submit(p, 10);
    feed(capture(), 0, 10 * kProgramBytes);
    for (auto& b : bufs) ASSERT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
    finish_feed();
    // The first program starts on a packet: 173 packets, 116 bytes carried to the next.
    EXPECT_EQ(bufs[0]->head.h.DataUsed, 32524u);
    EXPECT_EQ(bufs[1]->head.h.DataUsed, 32712u);
    EXPECT_TRUE(bufs[0]->head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
    for (size_t i = 1; i < bufs.size(); ++i)
      EXPECT_EQ(bufs[i]->head.h.OptionsFlags, KSSTREAM_HEADER_OPTIONSF_SPLICEPOINT) << i;
    const auto got = joined(bufs, bufs.size());
    ASSERT_GE(got.size(), 9 * kProgramBytes);
    EXPECT_EQ(got.size() % 188, 0u);
    EXPECT_TRUE(std::equal(got.begin(), got.end(), capture().begin())) << "the output differs from the capture";
    ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  }
  EXPECT_EQ(card.reg(1, 0x10C) & 3, 0u) << "the processor runs on after the stop";
}

// A line of a block that points outside memory stops the processor there (a bus abort, which
// the interrupt routine clears): the lines before it are in memory, it and those after are
// not touched.
TEST_F(Capture, ABlockLineOutsideMemoryAbortsAtThatLineAfterTheLinesBefore) {
  start();
  HANDLE p = pin(1);
  ASSERT_NE(p, nullptr);
  auto* d = static_cast<TsCaptureAdapter*>(extension());
  ASSERT_NE(d->engine, nullptr);
  constexpr uint32_t kOutside = 0xFFFF0000;
  constexpr size_t kBad = 3;
  d->engine->program[0][7 + 2 * kBad] = kOutside;
  for (size_t j = 0; j < kLines; ++j) std::memset(d->engine->line[0][j], 0xEE, kLineSize);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  auto bufs = submit(p, 2);
  feed(capture(), 0, 2 * kProgramBytes);
  finish_feed();
  const auto faults = machine.memory().faults();
  ASSERT_EQ(faults.size(), 1u);
  EXPECT_EQ(faults[0].bus, kOutside);
  EXPECT_TRUE(faults[0].write);
  for (size_t j = 0; j < kLines; ++j) {
    SCOPED_TRACE(j);
    const uint8_t* line = d->engine->line[0][j];
    if (j < kBad)
      EXPECT_EQ(std::memcmp(line, capture().data() + j * kLineSize, kLineSize), 0);
    else
      EXPECT_TRUE(std::all_of(line, line + kLineSize, [](uint8_t b) { return b == 0xEE; }));
  }
  // The block never ended: nothing was delivered, the buffers come back at the stop.
  stop_pins();
  for (auto& b : bufs) EXPECT_EQ(b->req.Wait(20000), STATUS_CANCELLED);
}

TEST_F(Capture, ADamagedPacketArrivesAsAFlaggedNullPacketAndNothingElseChanges) {
  start();
  std::vector<uint8_t> damaged(capture().begin(), capture().begin() + 6 * kProgramBytes + 188);
  const size_t bad[] = {50, 400};  // inside the first and the third program
  for (size_t i : bad) damaged[i * 188] = 0x00;
  HANDLE p = pin(1);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  auto bufs = submit(p, 6);
  feed(damaged, 0, 6 * kProgramBytes);
  for (auto& b : bufs) ASSERT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
  finish_feed();
  const auto got = joined(bufs, bufs.size());
  ASSERT_GE(got.size(), 5 * kProgramBytes);
  size_t differing = 0;
  for (size_t i = 0; i * 188 < got.size(); ++i) {
    const uint8_t* g = got.data() + i * 188;
    const uint8_t* c = capture().data() + i * 188;
    if (std::memcmp(g, c, 188) == 0) continue;
    ++differing;
    EXPECT_TRUE(i == bad[0] || i == bad[1]) << "packet " << i;
    EXPECT_EQ(g[0], 0x47);
    EXPECT_EQ((g[1] << 8 | g[2]) & 0x1FFF, 0x1FFF);  // null packet
    EXPECT_TRUE(g[1] & 0x80);                         // transport error indicator
    EXPECT_EQ(std::memcmp(g + 4, c + 4, 184), 0);
  }
  EXPECT_EQ(differing, 2u);
  // The buffers holding them are flagged: the first (flagged anyway) and the third.
  EXPECT_TRUE(bufs[2]->head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  EXPECT_FALSE(bufs[1]->head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  EXPECT_FALSE(bufs[3]->head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
}

// Bytes lost in the card's FIFO (a bus-latency overrun): counted, the program that no longer
// continues the stream is dropped, and delivery goes on from the next packet start it finds,
// in a flagged buffer; every delivered packet is one of the capture's.
TEST_F(Capture, AnOverrunIsCountedAndDeliveryResumesOnAPacketInAFlaggedBuffer) {
  start();
  HANDLE p = pin(1);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  auto bufs = submit(p, 6);
  feed(capture(), 0, 2 * kProgramBytes);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(bufs[size_t(i)]->req.Wait(20000), STATUS_SUCCESS);
  finish_feed();
  card.inject_overrun(1000);
  feed(capture(), 2 * kProgramBytes, 5 * kProgramBytes);
  for (int i = 2; i < 5; ++i) ASSERT_EQ(bufs[size_t(i)]->req.Wait(20000), STATUS_SUCCESS);
  finish_feed();
  auto* d = static_cast<TsCaptureAdapter*>(extension());
  EXPECT_EQ(d->counters[kBusOverruns].load(), 1u);
  EXPECT_TRUE(bufs[2]->head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  // After the loss the capture's bytes are 1,000 further on than the card's: each buffer is
  // a run of whole packets of the capture.
  const auto& cap = capture();
  for (size_t i = 2; i < 5; ++i) {
    const auto& b = *bufs[i];
    ASSERT_GT(b.head.h.DataUsed, 0u);
    ASSERT_EQ(b.head.h.DataUsed % 188, 0u);
    const auto at = std::search(cap.begin(), cap.end(), b.data.begin(), b.data.begin() + 188);
    ASSERT_NE(at, cap.end()) << "buffer " << i << " starts with no packet of the capture";
    EXPECT_EQ(size_t(at - cap.begin()) % 188, 0u);
    EXPECT_TRUE(std::equal(b.data.begin(), b.data.begin() + b.head.h.DataUsed, at)) << "buffer " << i;
  }
  stop_pins();
}

TEST_F(Capture, WithoutThePacketizerBuffersAreTheProgramsBytesAsTheyCame) {
  start({ks::seed_dword("DisablePacketizer", 1)});
  HANDLE p = pin(1);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  auto bufs = submit(p, 3);
  // Started 100 bytes into a packet: delivered unaligned all the same.
  feed(capture(), 100 * 188, 3 * kProgramBytes);
  for (auto& b : bufs) ASSERT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
  finish_feed();
  for (size_t i = 0; i < bufs.size(); ++i) {
    ASSERT_EQ(bufs[i]->head.h.DataUsed, kProgramBytes);
    EXPECT_EQ(std::memcmp(bufs[i]->data.data(), capture().data() + 100 * 188 + i * kProgramBytes, kProgramBytes), 0);
  }
}

TEST_F(Capture, ChannelChangeCommandsPauseAndResumeDelivery) {
  start();
  OskaAccessCommand c{};
  ASSERT_EQ(command(x86common::kOskaUiNumber, &c), STATUS_SUCCESS);
  EXPECT_EQ(c.Value2, 3u);
  ASSERT_EQ(command(x86common::kOskaIdentity, &c), STATUS_SUCCESS);
  EXPECT_EQ(c.Value1 + x86common::kIdentityOffset, 3u);
  EXPECT_EQ(command(0x11100005), STATUS_NOT_SUPPORTED);

  HANDLE p = pin(1);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  auto bufs = submit(p, 2);
  feed(capture(), 0, 2 * kProgramBytes);
  for (auto& b : bufs) ASSERT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
  finish_feed();
  // Before the change: delivery stops at the next interrupt while the processor runs on.
  ASSERT_EQ(command(x86common::kOskaBeforeChannelChange), STATUS_SUCCESS);
  auto later = submit(p, 2);
  feed(capture(), 2 * kProgramBytes, 2 * kProgramBytes);
  finish_feed();
  EXPECT_TRUE(card.processor_running());
  EXPECT_TRUE(later[0]->req.InFlight());
  // Stopped delivery holds through an after-change command.
  ASSERT_EQ(command(x86common::kOskaStopDelivery), STATUS_SUCCESS);
  ASSERT_EQ(command(x86common::kOskaAfterChannelChange), STATUS_SUCCESS);
  feed(capture(), 4 * kProgramBytes, 2 * kProgramBytes);
  finish_feed();
  EXPECT_TRUE(later[0]->req.InFlight());
  // Before and after: one more interrupt passes, then the next buffer carries the mark.
  ASSERT_EQ(command(x86common::kOskaBeforeChannelChange), STATUS_SUCCESS);
  ASSERT_EQ(command(x86common::kOskaAfterChannelChange), STATUS_SUCCESS);
  feed(capture(), 6 * kProgramBytes, kProgramBytes);
  finish_feed();
  EXPECT_TRUE(later[0]->req.InFlight());
  feed(capture(), 7 * kProgramBytes, 2 * kProgramBytes);
  for (auto& b : later) ASSERT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
  finish_feed();
  EXPECT_TRUE(later[0]->head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
  // Sync is searched again: the buffer starts on a packet of the capture at program 7.
  const uint8_t* first = later[0]->data.data();
  const size_t from = 7 * kProgramBytes;
  const size_t skip = (188 - from % 188) % 188;
  EXPECT_EQ(std::memcmp(first, capture().data() + from + skip, later[0]->head.h.DataUsed), 0);
}

// A channel change pauses delivery until its own after-change command, whatever an earlier
// change left: a tuner that tunes twice per channel sends before, after, before, after (an
// interrupt between the first after and the second before used to take the first resume,
// and the second after then stayed pending), and an after-change command may come while
// delivery runs. A pending resume ended the next change's pause at its first interrupt, so
// the retune's buffers went out as the new channel's. Each step: B before, A after, then
// one program fed, '+' when it is delivered and '-' when not.
TEST_F(Capture, AChannelChangeStaysPausedUntilItsOwnAfterChangeCommand) {
  start();
  HANDLE p = pin(1);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  auto bufs = submit(p, 16);
  // A stop gives back what is still queued (before the buffers go, whatever failed).
  struct StopAtExit {
    HANDLE pin;
    ~StopAtExit() { ks::user::SetPinState(pin, KSSTATE_STOP); }
  } stop{p};
  size_t fed = 0, delivered = 0;
  // Feeds the next program (in whole packets, so a little more) and tells whether it was
  // delivered.
  auto program = [&] {
    feed(capture(), fed, kProgramBytes);
    fed += (kProgramBytes + 187) / 188 * 188;
    finish_feed();
    const size_t was = delivered;
    for (; delivered < bufs.size() && !bufs[delivered]->req.InFlight(); ++delivered)
      EXPECT_EQ(bufs[delivered]->req.Wait(20000), STATUS_SUCCESS);
    return delivered > was;
  };
  ASSERT_TRUE(program());
  for (const char* steps : {"BA-+", "BAB--A-+", "A+B--A-+"}) {
    SCOPED_TRACE(steps);
    bool paused = false;
    for (const char* c = steps; *c; ++c) {
      if (*c == 'B' || *c == 'A') {
        const ULONG code = *c == 'B' ? x86common::kOskaBeforeChannelChange : x86common::kOskaAfterChannelChange;
        ASSERT_EQ(command(code), STATUS_SUCCESS);
        continue;
      }
      const bool expected = *c == '+';
      ASSERT_EQ(program(), expected) << "step " << c - steps;
      // The first buffer after a pause carries the mark.
      if (expected && paused) {
        EXPECT_TRUE(bufs[delivered - 1]->head.h.OptionsFlags & KSSTREAM_HEADER_OPTIONSF_DATADISCONTINUITY);
      }
      paused = !expected;
    }
  }
}

TEST_F(Capture, StatisticsArriveAboutEveryTwoHundredMilliseconds) {
  start();
  HANDLE out = pin(1);
  HANDLE stats = pin(2);
  ASSERT_NE(stats, nullptr);
  ASSERT_EQ(ks::user::SetPinState(out, KSSTATE_RUN), STATUS_SUCCESS);
  auto bufs = submit(out, 4);
  feed(capture(), 0, 3 * kProgramBytes);
  for (int i = 0; i < 3; ++i) ASSERT_EQ(bufs[size_t(i)]->req.Wait(20000), STATUS_SUCCESS);
  finish_feed();
  ASSERT_EQ(ks::user::SetPinState(stats, KSSTATE_RUN), STATUS_SUCCESS);
  auto records = submit(stats, 3, 64);
  const auto t0 = std::chrono::steady_clock::now();
  for (auto& r : records) ASSERT_EQ(r->req.Wait(5000), STATUS_SUCCESS);
  const double ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  EXPECT_GE(ms, 350.0);
  EXPECT_LE(ms, 3000.0);
  for (auto& r : records) {
    ASSERT_EQ(r->head.h.DataUsed, sizeof(TsCaptureStatistics));
    TsCaptureStatistics s;
    std::memcpy(&s, r->data.data(), sizeof s);
    EXPECT_EQ(s.riscInterrupts, 3u);
    EXPECT_EQ(s.bytesDelivered, ULONG(bufs[0]->head.h.DataUsed + bufs[1]->head.h.DataUsed + bufs[2]->head.h.DataUsed));
    EXPECT_EQ(s.queuedRequests, 1u);  // the fourth buffer still waits
    EXPECT_EQ(s.lostBuffers, 0u);
  }
  stop_pins();
  EXPECT_EQ(bufs[3]->req.Wait(2000), STATUS_CANCELLED);
}

TEST_F(Capture, SettingsFramingAndRequestsOfTheStreams) {
  start({ks::seed_dword("DataSRBFrames", 40)});
  // The DMA control register holds the defaults of the serial input.
  EXPECT_EQ(card.reg(1, 0x10C), 0x0000CC70u);
  EXPECT_EQ(card.reg(1, 0x104), 0x000E7800u);
  HANDLE p = pin(1);
  ASSERT_NE(p, nullptr);
  DWORD error = 0;
  EXPECT_EQ(pin(1, &error), nullptr) << "a second instance of the output";
  auto framing = [&](HANDLE h) {
    KSPROPERTY prop{KSPROPSETID_Connection, kFramingProperty, KSPROPERTY_TYPE_GET};
    KSALLOCATOR_FRAMING f{};
    ULONG got = 0;
    EXPECT_TRUE(ks::user::DeviceIoControl(h, IOCTL_KS_PROPERTY, &prop, sizeof prop, &f, sizeof f, &got));
    return f;
  };
  KSALLOCATOR_FRAMING f = framing(p);
  EXPECT_EQ(f.Frames, 40u);
  EXPECT_EQ(f.FrameSize, kOutputFrame);
  EXPECT_EQ(f.RequirementsFlags, 0x80000003u);
  // Device property 0 sets the frames, 2 puts both values back to 25.
  auto value = [&](ULONG id, bool set, ULONG v) {
    uint8_t data[32] = {};
    KSPROPERTY prop{KSPROPSETID_OskaTsCapture, id, set ? KSPROPERTY_TYPE_SET : KSPROPERTY_TYPE_GET};
    std::memcpy(data, &prop, sizeof prop);
    std::memcpy(data + 24, &v, 4);
    ULONG got = 0;
    EXPECT_TRUE(ks::user::DeviceIoControl(filter, IOCTL_KS_PROPERTY, data, sizeof data, data, sizeof data, &got));
    ULONG out = 0;
    std::memcpy(&out, data + 24, 4);
    return out;
  };
  value(0, true, 12);
  EXPECT_EQ(framing(p).Frames, 12u);
  value(1, true, 9);
  EXPECT_EQ(value(1, false, 0), 9u);
  value(2, true, 0);
  EXPECT_EQ(value(0, false, 0), 25u);
  EXPECT_EQ(value(1, false, 0), 25u);
  // A property buffer shorter than the value's 32 bytes is refused.
  KSPROPERTY shortProp{KSPROPSETID_OskaTsCapture, 0, KSPROPERTY_TYPE_GET};
  uint8_t shortData[24] = {};
  ULONG got = 0;
  EXPECT_FALSE(ks::user::DeviceIoControl(filter, IOCTL_KS_PROPERTY, &shortProp, sizeof shortProp, shortData,
                                         sizeof shortData, &got));
  // Reads in pause wait; the stop hands them back.
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_PAUSE), STATUS_SUCCESS);
  auto paused = submit(p, 1);
  EXPECT_TRUE(paused[0]->req.InFlight());
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_STOP), STATUS_SUCCESS);
  EXPECT_EQ(paused[0]->req.Wait(2000), STATUS_CANCELLED);
}

TEST_F(Capture, TheInterruptPathCountsSkippedAndLateProgramsAndErrors) {
  start({ks::seed_dword("TimePerInterrupt", 100000), ks::seed_dword("DoMissedInterrupts", 1)});
  HANDLE p = pin(1);
  ASSERT_EQ(ks::user::SetPinState(p, KSSTATE_RUN), STATUS_SUCCESS);
  auto* d = static_cast<TsCaptureAdapter*>(extension());
  // An error interrupt alone is acknowledged and marks a discontinuity.
  card.raise_status(1u << 17);
  for (int i = 0; i < 200 && (card.reg(1, 0x100) & 0x000FFFFF); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(card.reg(1, 0x100) & 0x000FFFFF, 0u);
  auto bufs = submit(p, 8);
  feed(capture(), 0, 2 * kProgramBytes);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(bufs[size_t(i)]->req.Wait(20000), STATUS_SUCCESS);
  finish_feed();
  EXPECT_EQ(d->counters[kSkippedPrograms].load(), 0u);
  EXPECT_EQ(d->counters[kLateInterrupts].load(), 0u) << "the first interrupt after a start is never late";
  // The card waits for more input. An interrupt naming program 0 while 2 is expected, 50 ms
  // after the last one: two programs skipped, late (more than 4 x 10 ms), and the skipped
  // programs delivered in ring order (2, 3, 0), each searched for sync again.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  d->savedStatus = 1u << 11;
  KeInsertQueueDpc(&d->dpc, nullptr, nullptr);
  KeFlushQueuedDpcs();
  EXPECT_EQ(d->counters[kSkippedPrograms].load(), 2u);
  EXPECT_EQ(d->counters[kLateInterrupts].load(), 1u);
  EXPECT_EQ(d->expected, 1u);
  stop_pins();
}

TEST_F(Capture, BadBoardsAndRequestsAreRefused) {
  ASSERT_TRUE(ks::install_device(dev, "oskatcap", {}));
  drv = std::make_unique<ks::DriverInstance>("oskatcap", DriverEntry);
  ASSERT_EQ(drv->add(dev), STATUS_SUCCESS);
  ASSERT_EQ(drv->start(dev), STATUS_SUCCESS);
  const auto found = ks::active_interfaces(KSCATEGORY_BDA_RECEIVER_COMPONENT);
  ASSERT_EQ(found.size(), 1u);
  filter = ks::user::OpenDevice(found[0].symbolicLink);
  // Unknown device commands and other interfaces.
  EXPECT_EQ(ks::sc::send_device_request(dev.fdo, SRB_COMMAND(0x1FF)), STATUS_NOT_IMPLEMENTED);
  EXPECT_EQ(ks::sc::send_device_request(dev.fdo, SRB_CHANGE_POWER_STATE,
                                        [](PHW_STREAM_REQUEST_BLOCK s) { s->CommandData.DeviceState = PowerDeviceD2; }),
            STATUS_NOT_IMPLEMENTED);
  OskaAccessCommand c{x86common::kOskaUiNumber, 0, 0, 0};
  const NTSTATUS small = drv->send_pnp(dev, IRP_MN_QUERY_INTERFACE, [&](IO_STACK_LOCATION* sl) {
    sl->Parameters.QueryInterface.InterfaceType = &x86common::GUID_OskaTunerAccess;
    sl->Parameters.QueryInterface.Size = 8;
    sl->Parameters.QueryInterface.Interface = reinterpret_cast<INTERFACE*>(&c);
  });
  EXPECT_NE(small, STATUS_SUCCESS);
  EXPECT_EQ(c.Value2, 0u);
  // A data intersection of stream 0 answers its 88-byte range; a size query gets the size.
  KS_DATARANGE_BDA_TRANSPORT range{};
  range.DataRange.FormatSize = sizeof range;
  range.DataRange.MajorFormat = KSDATAFORMAT_TYPE_STREAM;
  range.DataRange.SubFormat = KSDATAFORMAT_SUBTYPE_MPEG2_TRANSPORT;
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_BDA_TRANSPORT;
  ULONG size = 0;
  NTSTATUS st = ks::sc::send_device_request(dev.fdo, SRB_GET_DATA_INTERSECTION, [&](PHW_STREAM_REQUEST_BLOCK s) {
    static STREAM_DATA_INTERSECT_INFO info;
    info = {0, &range.DataRange, &size, 4};
    s->CommandData.IntersectInfo = &info;
  });
  EXPECT_EQ(size, 88u) << std::hex << st;
  KS_DATARANGE_BDA_TRANSPORT answer{};
  st = ks::sc::send_device_request(dev.fdo, SRB_GET_DATA_INTERSECTION, [&](PHW_STREAM_REQUEST_BLOCK s) {
    static STREAM_DATA_INTERSECT_INFO info;
    info = {0, &range.DataRange, &answer, sizeof answer};
    s->CommandData.IntersectInfo = &info;
  });
  EXPECT_EQ(st, STATUS_SUCCESS);
  EXPECT_EQ(answer.ulcbPhyiscalFrame, 58656u);
  range.DataRange.Specifier = KSDATAFORMAT_SPECIFIER_NONE;
  st = ks::sc::send_device_request(dev.fdo, SRB_GET_DATA_INTERSECTION, [&](PHW_STREAM_REQUEST_BLOCK s) {
    static STREAM_DATA_INTERSECT_INFO info;
    info = {0, &range.DataRange, &answer, sizeof answer};
    s->CommandData.IntersectInfo = &info;
  });
  EXPECT_EQ(st, STATUS_NO_MATCH);
}

}  // namespace
