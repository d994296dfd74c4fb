// The player's queue of guide event blocks: a block it has offered is not offered again while
// the broadcast repeats it, but one dropped unread with the queue on a programme change is
// offered again, so the viewer still gets the guide of the programme it tuned.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "players/ts_player.h"
#include "psi/psi_parser_base.h"

namespace {

using vantra::psi::EventBlock;

// A reader with one programme and one repeating guide block.
class RepeatingReader final : public vantra::psi::CPsiParserCache {
 public:
  int Attach(void*, uint32_t) override { return 1; }
  int ClearParserInfo() override { return 1; }
  int GetInfo(uint32_t code, void* p) override {
    using namespace vantra::psi;
    if (!p) return 0;
    if (code == kInfoProgramList) {
      auto* l = static_cast<ProgramList*>(p);
      std::memset(l, 0, sizeof *l);
      l->count = 1;
    } else if (code == kInfoEventBlock) {
      auto* b = static_cast<EventBlock*>(p);
      std::memset(b, 0, sizeof *b);
      b->original_network_id = 0x20FA;
      b->source_id = 1;
      b->num_events = 1;
      std::strcpy(b->events[0].title, "Present show");
    }
    return 1;
  }
  int SetInfo(uint32_t, void*) override { return 1; }

 protected:
  bool Connected() const override { return true; }
};

class QueuePlayer final : public players::CTsPlayer {
 public:
  QueuePlayer() : players::CTsPlayer(0, 0) { psi_ = std::make_unique<RepeatingReader>(); }
  void ProgrammeChanged() { OnPsiProgramInfoChanged(); }
  void GuideBlock() { OnPsiAtscEvents(); }
  // Takes the oldest queued block; its event count, 0 when the queue was empty.
  uint32_t Take() {
    auto b = std::make_unique<EventBlock>();
    std::memset(b.get(), 0, sizeof *b);
    GetInfo(players::kPropAtscEventBlock, b.get());
    return b->num_events;
  }
};

}  // namespace

TEST(TsEventQueue, RepeatsOfferedOnceAndAgainAfterTheQueueWasDropped) {
  QueuePlayer p;
  p.ProgrammeChanged();
  p.GuideBlock();
  p.GuideBlock();  // the broadcast repeats it
  EXPECT_EQ(p.Take(), 1u);
  EXPECT_EQ(p.Take(), 0u);  // offered once
  p.GuideBlock();
  EXPECT_EQ(p.Take(), 0u);  // still known
  // Queued, then dropped unread by a programme change: the next repeat is offered again.
  p.ProgrammeChanged();
  p.GuideBlock();
  p.ProgrammeChanged();
  p.GuideBlock();
  EXPECT_EQ(p.Take(), 1u);
}
