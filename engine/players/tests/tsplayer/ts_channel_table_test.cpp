// The channel table the player keeps from whatever its reader hands it: at most 100 channels
// and 16 streams a channel, and every name terminated inside its field, so that the viewer's
// reading of the table never runs past a name, however full the reader filled it.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <string>

#include "players/ts_player.h"
#include "psi/psi_parser_base.h"

namespace {

using vantra::psi::VirtualChannelBlock;

// A reader whose channel table claims `count` channels, every entry a television service with
// `streams` streams and its name field, like the network name, filled to its end.
class FullTableReader final : public vantra::psi::CPsiParserCache {
 public:
  int Attach(void*, uint32_t) override { return 1; }
  int ClearParserInfo() override { return 1; }
  int GetInfo(uint32_t code, void* p) override {
    if (!p || code != vantra::psi::kInfoVirtualChannels) return 1;
    auto* b = static_cast<VirtualChannelBlock*>(p);
    std::memset(b, 0, sizeof *b);
    b->count = count;
    for (uint32_t i = 0; i < 100; ++i) {
      auto& e = b->entries[i];
      std::memset(e.name, 'N', sizeof e.name);
      e.service_type = 17;
      e.major = uint16_t(i + 1);
      e.program_number = uint16_t(i + 1);
      e.num_elements = streams;
    }
    std::memset(b->network_name, 'W', sizeof b->network_name);
    return 1;
  }
  int SetInfo(uint32_t, void*) override { return 1; }
  uint32_t count = 0;
  uint16_t streams = 0;

 protected:
  bool Connected() const override { return true; }
};

class TablePlayer final : public players::CTsPlayer {
 public:
  TablePlayer() : players::CTsPlayer(0, 0) {
    auto r = std::make_unique<FullTableReader>();
    reader = r.get();
    psi_ = std::move(r);
  }
  FullTableReader* reader;
  void ChannelsChanged() { OnPsiChannelInfoChanged(); }
};

TEST(TsChannelTable, ChannelsStreamsAndNamesStayInsideTheirFields) {
  const struct {
    uint32_t count;
    uint16_t streams;
    uint32_t keptCount;
    uint16_t keptStreams;
  } cases[] = {
      {100, 16, 100, 16},     // at both limits: all kept
      {101, 17, 100, 16},     // one past each
      {250, 0xFFFF, 100, 16}, // far past
      {3, 2, 3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.count << " channels of " << c.streams << " streams");
    TablePlayer p;
    p.reader->count = c.count;
    p.reader->streams = c.streams;
    p.ChannelsChanged();
    auto block = std::make_unique<VirtualChannelBlock>();
    std::memset(block.get(), 0xCC, sizeof *block);
    ASSERT_EQ(p.GetInfo(players::kPropVirtualChannelInfo, block.get()), 0);
    ASSERT_EQ(block->count, c.keptCount);
    const std::string name(sizeof block->entries[0].name - 1, 'N');
    for (uint32_t i = 0; i < block->count; ++i) {
      const auto& e = block->entries[i];
      ASSERT_EQ(e.name[sizeof e.name - 1], '\0') << i;
      EXPECT_EQ(std::string(e.name), name) << i;
      EXPECT_EQ(e.num_elements, c.keptStreams) << i;
      EXPECT_EQ(e.program_number, i + 1);
    }
    ASSERT_EQ(block->network_name[sizeof block->network_name - 1], '\0');
    EXPECT_EQ(std::string(block->network_name), std::string(sizeof block->network_name - 1, 'W'));
  }
}

}  // namespace
