// The transport-stream player's PSI handlers driven by random events, with every block a
// fake reader hands them made of the fuzzer's bytes: tables, counts, PIDs and names out of
// range must stay bounded and keep the last good state.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <memory>

#include "players/ts_player.h"
#include "psi/psi_parser_base.h"

namespace {

// One cursor over the input feeds both the choice of each step and the contents of the blocks the
// reader returns, so the bytes one handler consumes shift what later steps see. Reading past the
// end gives zeros instead of failing.
class Bytes {
 public:
  Bytes(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  uint8_t Byte() { return pos_ < n_ ? d_[pos_++] : 0; }
  void Fill(void* p, size_t size) {
    auto* out = static_cast<uint8_t*>(p);
    // pos_ never passes n_, so the subtraction cannot wrap. With 3 bytes left and a size of 8, 3
    // are copied, 5 are zeroed and Empty() turns true.
    const size_t take = std::min(size, n_ - pos_);
    std::memcpy(out, d_ + pos_, take);
    std::memset(out + take, 0, size - take);
    pos_ += take;
  }
  bool Empty() const { return pos_ >= n_; }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

// A reader whose every answer comes from the fuzzer's bytes.
class FakeReader final : public vantra::psi::CPsiParserCache {
 public:
  explicit FakeReader(Bytes& b) : b_(b) {}
  int Attach(void*, uint32_t) override { return 1; }
  int ClearParserInfo() override { return 1; }
  int GetInfo(uint32_t code, void* p) override {
    using namespace vantra::psi;
    // A null output is refused before any input is consumed.
    if (!p) return 0;
    switch (code) {
      case kInfoNextEvent: *static_cast<uint32_t*>(p) = b_.Byte() % 12; break;
      case kInfoProgramList: b_.Fill(p, sizeof(ProgramList)); break;
      case kInfoAvBlock: b_.Fill(p, sizeof(AvBlock)); break;
      case kInfoStreamTable: b_.Fill(p, sizeof(StreamTable)); break;
      case kInfoVirtualChannels: b_.Fill(p, sizeof(VirtualChannelBlock)); break;
      // At most 4096 bytes are written; in a larger block the rest keeps what the caller had
      // there.
      case kInfoDvbEpg: b_.Fill(p, std::min<size_t>(sizeof(DvbEventBlock), 4096)); break;
      case kInfoEventBlock: b_.Fill(p, std::min<size_t>(sizeof(EventBlock), 4096)); break;
      case kInfoSystemTime: b_.Fill(p, sizeof(SystemTimeBlock)); break;
      case kInfoElementaryPids: b_.Fill(p, sizeof(ElementaryPidList)); break;
      // Only two bytes are written, so the upper half of a wider variable keeps its old value.
      case kInfoPreferredProgram: case kInfoProgramNumber: b_.Fill(p, 2); break;
      default: b_.Fill(p, 4); break;
    }
    return 1;
  }
  int SetInfo(uint32_t, void*) override { return 1; }

 protected:
  bool Connected() const override { return true; }

 private:
  Bytes& b_;
};

class FuzzPlayer final : public players::CTsPlayer {
 public:
  // Handlers that query psi_ get fuzzed answers drawn from the same cursor as Step(), which must
  // outlive both objects.
  explicit FuzzPlayer(Bytes& b) : players::CTsPlayer(0, 0), b_(b) { psi_ = std::make_unique<FakeReader>(b); }
  void Step() {
    switch (b_.Byte() % 12) {
      case 0: OnPsiEvent(); break;
      case 1: OnPsiProgramInfoChanged(); break;
      case 2: OnPsiStreamInfoChanged(); break;
      case 3: OnPsiChannelInfoChanged(); break;
      case 4: OnPsiDvbEvents(); break;
      case 5: OnPsiAtscEvents(); break;
      case 6: OnPsiAllStreams(); break;
      case 7: {
        uint32_t v = uint32_t(b_.Byte()) << 8 | b_.Byte();
        SetInfo(players::kPropProgramNumber, &v);
        break;
      }
      case 8: {
        auto block = std::make_unique<vantra::psi::VirtualChannelBlock>();
        GetInfo(players::kPropVirtualChannelInfo, block.get());
        break;
      }
      case 9: {
        auto block = std::make_unique<vantra::psi::DvbEventBlock>();
        GetInfo(players::kPropDvbEventBlock, block.get());
        auto atsc = std::make_unique<vantra::psi::EventBlock>();
        GetInfo(players::kPropAtscEventBlock, atsc.get());
        break;
      }
      case 10: {
        // Bits 8 to 15 stay zero: the upper half can be any 16-bit value, the lower half only 0 to
        // 255.
        uint32_t v[2] = {players::kPidAv, uint32_t(b_.Byte()) << 24 | uint32_t(b_.Byte()) << 16 | b_.Byte()};
        SetInfo(players::kPropAvPid, v);
        break;
      }
      // Reached only by remainder 11, as 0 to 10 have their own cases.
      default: {
        uint32_t m = b_.Byte() % 7;
        SetInfo(players::kPropModulation, &m);
        uint32_t rf = b_.Byte();
        SetInfo(players::kPropRfChannel, &rf);
        break;
      }
    }
  }

 private:
  Bytes& b_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Bytes b(data, size);
  // Declared after b, so the player and its reader are destroyed before the bytes they refer to.
  FuzzPlayer p(b);
  // Empty input runs no step. A step that exhausts the bytes midway still finishes on zeros, and
  // 64 steps bound longer inputs.
  for (int i = 0; i < 64 && !b.Empty(); ++i) p.Step();
  return 0;
}
