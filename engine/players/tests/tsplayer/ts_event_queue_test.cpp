// The player's queue of guide event blocks: a block it has offered is not offered again while
// the broadcast repeats it, but one dropped unread with the queue when another transport
// stream's PAT comes is offered again, so the viewer still gets the guide of what it tuned.
// Blocks of the same stream are never dropped by its PAT: the parser does not announce them
// again; nor is one the queue drops unread when it is full.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <memory>
#include <vector>

#include "players/ts_player.h"
#include "psi/psi_parser_base.h"

namespace {

using vantra::psi::DvbEventBlock;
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
      l->transport_stream_id = tsid;
    } else if (code == kInfoEventBlock) {
      auto* b = static_cast<EventBlock*>(p);
      std::memset(b, 0xEE, sizeof *b);  // what the reader leaves behind the events is not kept
      std::memset(b, 0, offsetof(EventBlock, events) + sizeof b->events[0]);
      b->original_network_id = 0x20FA;
      b->source_id = source;
      b->num_events = 1;
      std::strcpy(b->events[0].title, "Present show");
    } else if (code == kInfoDvbEpg) {
      auto* b = static_cast<DvbEventBlock*>(p);
      std::memset(b, 0, sizeof *b);
      b->transport_stream_id = tsid;
      b->service_id = source;
      b->num_events = 1;
    }
    return 1;
  }
  uint16_t tsid = 1;
  uint32_t source = 1;
  std::vector<uint32_t> forgotten;  // sources the player told the reader to forget
  int SetInfo(uint32_t code, void* p) override {
    if (code == vantra::psi::kInfoForgetEvents && p) forgotten.push_back(*static_cast<uint32_t*>(p));
    return 1;
  }

 protected:
  bool Connected() const override { return true; }
};

class QueuePlayer final : public players::CTsPlayer {
 public:
  QueuePlayer() : players::CTsPlayer(0, 0) {
    auto r = std::make_unique<RepeatingReader>();
    reader = r.get();
    psi_ = std::move(r);
  }
  RepeatingReader* reader;
  void ProgrammeChanged() { OnPsiProgramInfoChanged(); }
  void GuideBlock() { OnPsiAtscEvents(); }
  void DvbGuideBlock() { OnPsiDvbEvents(); }
  // Takes the oldest queued block; its event count, 0 when the queue was empty.
  uint32_t Take(uint32_t* source = nullptr) {
    auto b = std::make_unique<EventBlock>();
    std::memset(b.get(), 0, sizeof *b);
    GetInfo(players::kPropAtscEventBlock, b.get());
    if (source) *source = b->source_id;
    // Past the events the caller's block reads as zeros.
    const auto* tail = reinterpret_cast<const uint8_t*>(&b->events[1]);
    EXPECT_TRUE(std::all_of(tail, tail + sizeof b->events - sizeof b->events[0], [](uint8_t c) { return c == 0; }));
    return b->num_events;
  }
  uint32_t TakeDvb(uint32_t* service = nullptr) {
    auto b = std::make_unique<DvbEventBlock>();
    std::memset(b.get(), 0, sizeof *b);
    GetInfo(players::kPropDvbEventBlock, b.get());
    if (service) *service = b->service_id;
    return b->num_events;
  }
};

}  // namespace

TEST(TsEventQueue, RepeatsOfferedOnceAndAgainAfterAnotherStreamsPat) {
  QueuePlayer p;
  p.ProgrammeChanged();
  p.GuideBlock();
  p.GuideBlock();  // the broadcast repeats it
  EXPECT_EQ(p.Take(), 1u);
  EXPECT_EQ(p.Take(), 0u);  // offered once
  p.GuideBlock();
  EXPECT_EQ(p.Take(), 0u);  // still known
  // Queued, then dropped unread when another stream's PAT comes: the next repeat is offered
  // again.
  p.reader->tsid = 2;
  p.ProgrammeChanged();
  p.GuideBlock();
  p.reader->tsid = 3;
  p.ProgrammeChanged();
  p.GuideBlock();
  EXPECT_EQ(p.Take(), 1u);
}

TEST(TsEventQueue, BlocksBeforeThePatAndAcrossItsNewVersionAreKept) {
  QueuePlayer p;
  // A guide section ahead of the stream's first PAT, and more of them than the viewer reads
  // at once, then a new PAT version of the same stream: every block is offered, in order.
  constexpr uint32_t kServices = 40;
  p.GuideBlock();
  p.ProgrammeChanged();
  for (uint32_t s = 2; s <= kServices; ++s) {
    p.reader->source = s;
    p.GuideBlock();
  }
  p.ProgrammeChanged();
  for (uint32_t s = 1; s <= kServices; ++s) {
    uint32_t source = 0;
    ASSERT_EQ(p.Take(&source), 1u) << s;
    EXPECT_EQ(source, s);
  }
  EXPECT_EQ(p.Take(), 0u);
}

// The viewer reads nothing while more blocks come than a queue holds (ATSC and DVB guides):
// the oldest goes unread, the parser is told to forget its sections, and the broadcast's next
// repetition of it is offered again (after the blocks still queued).
TEST(TsEventQueue, ABlockDroppedUnreadIsForgottenAndOfferedAgain) {
  struct Guide {
    const char* name;
    uint32_t holds;  // blocks the queue keeps
    void (QueuePlayer::*announce)();
    uint32_t (QueuePlayer::*take)(uint32_t*);
    bool repeatsKnown;  // a queued block's repetition is not queued again
  };
  const Guide guides[] = {{"ATSC", 64, &QueuePlayer::GuideBlock, &QueuePlayer::Take, true},
                          {"DVB", 16, &QueuePlayer::DvbGuideBlock, &QueuePlayer::TakeDvb, false}};
  for (const Guide& g : guides) {
    SCOPED_TRACE(g.name);
    QueuePlayer p;
    p.ProgrammeChanged();
    for (uint32_t s = 1; s <= g.holds + 1; ++s) {
      p.reader->source = s;
      (p.*g.announce)();
    }
    EXPECT_EQ(p.reader->forgotten, std::vector<uint32_t>{1}) << "the parser forgets the dropped block's source";
    uint32_t first = 0;
    ASSERT_EQ((p.*g.take)(&first), 1u);
    EXPECT_EQ(first, 2u);
    p.reader->source = 1;
    (p.*g.announce)();  // the repetition of the dropped block
    if (g.repeatsKnown) {
      p.reader->source = 3;
      (p.*g.announce)();  // a queued one's repetition stays known (and drops nothing)
    }
    EXPECT_EQ(p.reader->forgotten, std::vector<uint32_t>{1});
    for (uint32_t s = 3; s <= g.holds + 1; ++s) {
      uint32_t source = 0;
      ASSERT_EQ((p.*g.take)(&source), 1u) << s;
      EXPECT_EQ(source, s);
    }
    uint32_t source = 0;
    EXPECT_EQ((p.*g.take)(&source), 1u) << "the dropped block is offered again";
    EXPECT_EQ(source, 1u);
    EXPECT_EQ((p.*g.take)(nullptr), 0u);
  }
}
