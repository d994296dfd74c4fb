// The T-DMB board's capture path as user mode reaches it: oskatune tunes an ensemble carrier
// with the path digits, and oskatcap's transport output carries the chosen sub-channel (the
// DMB path's transport packets with the outer code undone, the DAB path's MUSICAM bytes);
// a path change while the pin runs, and a board removed under a running pin.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

#include "dmb_board.h"
#include "hw/eti.h"
#include "stream_buffer.h"
#include "tdmb/dab_writer.h"
#include "vantra/testing.h"

namespace {

using drvtesting::Buffer;
using dmbboard::DmbBoard;
using tdmb::testing::NumberedPackets;

constexpr ULONG kCarrierHz = 181936000;
constexpr size_t kFrames = 48;

struct DmbCapture : ::testing::Test {
  vantra::testing::TempHome home;
  std::vector<uint8_t> video = NumberedPackets(kFrames * 8, 0x102), other = NumberedPackets(kFrames * 4, 0x1E0);
  std::vector<uint8_t> musicam = std::vector<uint8_t>(384 * kFrames);
  std::unique_ptr<DmbBoard> board = std::make_unique<DmbBoard>();
  HANDLE tunerFilter = nullptr, captureFilter = nullptr, pin = nullptr;

  void SetUp() override {
    // Each byte pair its own number: any run of the bytes is found at one place only.
    for (size_t i = 0; i < musicam.size(); ++i) musicam[i] = uint8_t(i % 2 ? i / 2 : (i / 2) >> 8);
    tdmb::testing::DabEnsemble e;
    e.label = "BOARD ENSEMBLE";
    // Sub-channel 1: 544 kbit/s (eight coded packets a frame); 2: 272 kbit/s; 5: MUSICAM.
    e.subchannels = {{1, 544, true, video}, {2, 272, true, other}, {5, 128, false, musicam}};
    e.services = {{0xC111, "VIDEO ONE", 1, true}, {0xC112, "VIDEO TWO", 2, true}, {0xC221, "RADIO ONE", 5, false}};
    auto ens = std::make_shared<hw::Ensemble>();
    ens->frames = tdmb::testing::WriteEnsemble(e, kFrames);
    hw::Carrier c{kCarrierHz, hw::Standard::Tdmb, 1500};
    c.ensemble = ens;
    board->rf.add(c);
    ASSERT_TRUE(board->Start());
    tunerFilter = ks::user::OpenDevice(board->TunerPath());
    captureFilter = ks::user::OpenDevice(board->CapturePath());
    ASSERT_NE(tunerFilter, nullptr);
    ASSERT_NE(captureFilter, nullptr);
    pin = drvtesting::CreateTransportPin(captureFilter, 1);
    ASSERT_NE(pin, nullptr);
  }
  void TearDown() override {
    if (pin) ks::user::SetPinState(pin, KSSTATE_STOP);
    for (HANDLE h : {pin, captureFilter, tunerFilter})
      if (h) ks::user::CloseHandle(h);
    board.reset();
  }
  // `count` buffers through the running pin; what they carried, in order.
  std::vector<uint8_t> Read(int count) {
    std::vector<std::unique_ptr<Buffer>> bufs;
    for (int i = 0; i < count; ++i) {
      bufs.push_back(std::make_unique<Buffer>(tcapbt::kOutputFrame));
      EXPECT_TRUE(bufs.back()->req.Submit(pin, true, &bufs.back()->head.h));
    }
    std::vector<uint8_t> out;
    for (auto& b : bufs) {
      EXPECT_EQ(b->req.Wait(20000), STATUS_SUCCESS);
      out.insert(out.end(), b->data.begin(), b->data.begin() + b->head.h.DataUsed);
    }
    return out;
  }
};

// The packets of `got` from its first sync, each looked up in `sent` by its number: how many
// are whole copies of the sent packet that follows the one before (the carrier loops).
struct PacketCheck {
  size_t packets = 0, inOrder = 0, foreign = 0;
};
PacketCheck CheckPackets(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent) {
  PacketCheck c;
  const size_t n = sent.size() / 188;
  size_t at = 0;
  while (at + 2 * 188 < got.size() && !(got[at] == 0x47 && got[at + 188] == 0x47)) ++at;
  long last = -1;
  for (; at + 188 <= got.size(); at += 188) {
    const uint8_t* p = got.data() + at;
    const size_t i = size_t(p[4]) << 8 | p[5];
    ++c.packets;
    // The counter goes on across the carrier's loop: the rest is the packet as sent.
    const uint8_t* q = i < n ? sent.data() + i * 188 : nullptr;
    if (!q || std::memcmp(p, q, 3) != 0 || (p[3] & 0xF0) != (q[3] & 0xF0) || std::memcmp(p + 4, q + 4, 184) != 0) {
      ++c.foreign;
      continue;
    }
    if (last < 0 || i == size_t(last + 1) % n) ++c.inOrder;
    last = long(i);
  }
  return c;
}

// Whether `got` is a run of the looping `sent` bytes.
bool IsRunOf(const std::vector<uint8_t>& got, const std::vector<uint8_t>& sent) {
  if (got.size() < 16) return false;
  std::vector<uint8_t> twice = sent;
  twice.insert(twice.end(), sent.begin(), sent.end());
  const auto start = std::search(twice.begin(), twice.end(), got.begin(), got.begin() + 16);
  if (start == twice.end()) return false;
  size_t k = size_t(start - twice.begin());
  for (size_t i = 0; i < got.size(); ++i)
    if (got[i] != sent[(k + i) % sent.size()]) return false;
  return true;
}

TEST_F(DmbCapture, TheChosenSubchannelComesOutOfTheCapturePin) {
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  // The DMB path to sub-channel 1: the decoded packets in order, at most the packets the
  // outer code cannot undo where the carrier loops go missing.
  ASSERT_EQ(DmbBoard::SetFrequency(tunerFilter, kCarrierHz + 1), S_OK);
  EXPECT_EQ(board->demod.subchannel(), 1);
  EXPECT_TRUE(board->demod.dmb_path());
  Read(1);  // what the card held from before the tune
  std::vector<uint8_t> got = Read(6);
  ASSERT_EQ(got.size(), 6 * tcapbt::kProgramBytes);
  PacketCheck c = CheckPackets(got, video);
  EXPECT_EQ(c.foreign, 0u);
  EXPECT_GE(c.packets, got.size() / 188 - 1);
  EXPECT_GE(c.inOrder + 16 * (got.size() / video.size() + 1), c.packets) << c.inOrder << " of " << c.packets;

  // A change of sub-channel while the pin runs: the other service's packets follow.
  ASSERT_EQ(DmbBoard::SetFrequency(tunerFilter, kCarrierHz + 2), S_OK);
  EXPECT_EQ(board->demod.subchannel(), 2);
  Read(2);
  got = Read(3);
  c = CheckPackets(got, other);
  EXPECT_EQ(c.foreign, 0u);
  EXPECT_GE(c.packets, got.size() / 188 - 1);

  // The DAB path to sub-channel 5: the MUSICAM bytes as the ensemble carries them.
  ASSERT_EQ(DmbBoard::SetFrequency(tunerFilter, kCarrierHz + 105), S_OK);
  EXPECT_EQ(board->demod.subchannel(), 5);
  EXPECT_FALSE(board->demod.dmb_path());
  Read(2);
  got = Read(2);
  EXPECT_TRUE(IsRunOf(got, musicam)) << "the DAB bytes differ from the sub-channel's";
}

// A board that goes under a running pin: the queued buffers come back and nothing more is
// delivered.
TEST_F(DmbCapture, ARemovedBoardEndsTheStream) {
  ASSERT_EQ(ks::user::SetPinState(pin, KSSTATE_RUN), STATUS_SUCCESS);
  ASSERT_EQ(DmbBoard::SetFrequency(tunerFilter, kCarrierHz + 1), S_OK);
  ASSERT_FALSE(Read(1).empty());
  std::vector<std::unique_ptr<Buffer>> bufs;
  for (int i = 0; i < 4; ++i) {
    bufs.push_back(std::make_unique<Buffer>(tcapbt::kOutputFrame));
    ASSERT_TRUE(bufs.back()->req.Submit(pin, true, &bufs.back()->head.h));
  }
  ASSERT_EQ(board->Unplug(), STATUS_SUCCESS);
  size_t completed = 0;
  for (auto& b : bufs) {
    const NTSTATUS st = b->req.Wait(20000);
    EXPECT_NE(st, STATUS_TIMEOUT);
    completed += st == STATUS_SUCCESS && b->head.h.DataUsed > 0;
  }
  EXPECT_LE(completed, 1u) << "buffers kept filling after the removal";
  Buffer late(tcapbt::kOutputFrame);
  if (late.req.Submit(pin, true, &late.head.h)) {
    EXPECT_NE(late.req.Wait(20000), STATUS_SUCCESS);
  }
}

}  // namespace
