// The Decoder tab's rules: stored decoder indexes forced into the offered kinds, the combo and
// capability mapping, name lookups, and what the tab shows per kind and stream.
#include <gtest/gtest.h>

#include "optionform/decoder_choice.h"

using namespace vantra::optionform;

TEST(DecoderChoice, StoredIndexesCombosAndNames) {
  const struct {
    int32_t stored;
    bool dxva;
    int32_t index;
    bool vmr;
  } cases[] = {{0, true, 3, false}, {2, false, 3, true}, {4, true, 4, false}, {9, false, 5, true}, {5, true, 5, false}};
  for (const auto& c : cases) {
    DecoderChoice d;
    d.VideoDecoderIndex = c.stored, d.UseDxva = c.dxva, d.Vmr = false;
    NormalizeDecoderIndex(d);
    EXPECT_EQ(d.VideoDecoderIndex, c.index) << c.stored;
    EXPECT_EQ(d.Vmr, c.vmr) << c.stored;
  }
  EXPECT_EQ(DecoderComboItem(1), 0);
  EXPECT_EQ(DecoderComboItem(4), 1);
  EXPECT_EQ(DecoderIndexOfComboItem(-1), 3);
  EXPECT_EQ(DecoderIndexOfComboItem(1), 4);
  EXPECT_TRUE(IsDxvaDecoder(3, true));
  EXPECT_FALSE(IsDxvaDecoder(3, false));
  EXPECT_TRUE(IsSoftwareDecoder(3, false));
  EXPECT_TRUE(IsSoftwareDecoder(2, true));
  EXPECT_EQ(CapabilityEntry(3, true), 4);
  EXPECT_EQ(CapabilityEntry(5, false), 6);
  EXPECT_EQ(CapabilityEntry(42, false), 3);
  const std::vector<std::string> list{"A Decoder", "Oska DTV Video Decoder"};
  EXPECT_EQ(FindNameIndex(list, "Oska DTV Video Decoder", 0), 1);
  EXPECT_EQ(FindNameIndex(list, "oska dtv video decoder", 0), 0);  // case-sensitive
  EXPECT_EQ(FindNameIndex(list, "", 1), 1);
  EXPECT_EQ(DeinterlaceItems(true).size(), 3u);
  EXPECT_EQ(DeinterlaceItems(false)[3], "SOFTWARE");
}

TEST(DecoderChoice, ControlsFollowKindCapabilitiesAndStream) {
  std::array<CodecCaps, 7> caps{};
  caps[3] = ToCodecCaps(0b1000110);  // unified, software: changing mode, deinterlaced, fullsoft
  caps[4] = ToCodecCaps(0b0011101);  // unified with DxVA: VMR only, quality, deinterlaced, dxva
  caps[5] = ToCodecCaps(0);
  // Unified, MPEG-2, DxVA off: the DxVA box shows, software deinterlacing, VMR free.
  auto d = UpdateDecoderControls(3, false, false, 2, true, caps);
  EXPECT_TRUE(d.dxvaVisible && d.dxvaEnabled && d.deinterlaceVisible);
  EXPECT_FALSE(d.dxvaDeinterlaceItems);
  EXPECT_TRUE(d.vmrEnabled);
  EXPECT_FALSE(d.propertiesEnabled);
  // DxVA on: its entry forces VMR and offers the DxVA items and the quality group.
  d = UpdateDecoderControls(3, true, false, 2, true, caps);
  EXPECT_TRUE(d.vmrChecked);
  EXPECT_FALSE(d.vmrEnabled);
  EXPECT_TRUE(d.dxvaDeinterlaceItems && d.qualityVisible);
  EXPECT_FALSE(d.dxvaVisible);  // its entry has no changing mode
  // H.264 on the unified decoder: VMR checked and fixed; the property button works.
  d = UpdateDecoderControls(3, false, false, 3, true, caps);
  EXPECT_TRUE(d.vmrChecked);
  EXPECT_FALSE(d.vmrEnabled || d.dxvaEnabled);
  EXPECT_TRUE(d.propertiesEnabled);
  // The user decoder: its lists and the property button; H.264 needs the external list.
  d = UpdateDecoderControls(4, false, true, 3, false, caps);
  EXPECT_TRUE(d.outerEnabled);
  EXPECT_FALSE(d.extEnabled || d.propertiesEnabled);
  EXPECT_TRUE(d.vmrChecked && d.vmrEnabled);
  d = UpdateDecoderControls(4, false, false, 2, false, caps);
  EXPECT_TRUE(d.propertiesEnabled);
}

// The deinterlacing list's items stand for the DxVA decoder's values (item 0 auto) or the
// software decoder's modes 3..6; the quality group's items for the stored quality (0 highest,
// 1 normal, 2 high); each quality names its own two processor texts.
TEST(DecoderChoice, DeinterlaceAndQualityItems) {
  const struct {
    bool dxva;
    int32_t dxvaValue, softValue;
    int item;
    int32_t back;  // the choice the item gives
  } cases[] = {{true, 2, 6, 0, 2}, {true, 0, 6, 1, 0}, {true, 1, 3, 2, 1}, {true, 7, 3, 0, 2},
               {false, 1, 3, 0, 3}, {false, 2, 6, 3, 6}, {false, 2, 9, 3, 6}, {false, 2, 0, 0, 3}};
  for (const auto& c : cases) {
    const int item = DeinterlaceComboItem(c.dxva, c.dxvaValue, c.softValue);
    EXPECT_EQ(item, c.item) << c.dxva << " " << c.dxvaValue << " " << c.softValue;
    EXPECT_LT(item, static_cast<int>(DeinterlaceItems(c.dxva).size()));
    EXPECT_EQ(DeinterlaceOfComboItem(c.dxva, item), c.back);
  }
  EXPECT_EQ(DeinterlaceOfComboItem(true, 5), 2);
  EXPECT_EQ(DeinterlaceOfComboItem(false, -1), 3);
  const std::pair<int32_t, int> quality[] = {{0, 2}, {1, 0}, {2, 1}};
  for (auto [stored, item] : quality) {
    EXPECT_EQ(QualityItemOfQuickMode(stored), item);
    EXPECT_EQ(QuickModeOfQualityItem(item), stored);
  }
  EXPECT_EQ(QualityItemOfQuickMode(7), 0);
  EXPECT_EQ(MinimumCpuTextIds(0), (std::pair<uint32_t, uint32_t>{55536, 55540}));
  EXPECT_EQ(MinimumCpuTextIds(2), (std::pair<uint32_t, uint32_t>{55539, 55542}));
}

// The property page button's row: beside the MPEG-2 list, except for H.264, where it follows
// the H.264 list when that can be used and the decoder kind otherwise.
TEST(DecoderChoice, PropertyButtonPlace) {
  const std::array<CodecCaps, 7> caps{};
  const struct {
    int kind, stream;
    bool extList, enabled;
    DecoderControls::Place place;
  } cases[] = {{4, 2, true, true, DecoderControls::besideOuter},
               {4, 3, true, true, DecoderControls::besideExt},
               {4, 3, false, false, DecoderControls::besideDecoderCombo},
               {3, 3, true, true, DecoderControls::besideDecoderCombo},
               {3, 2, true, false, DecoderControls::besideOuter}};
  for (const auto& c : cases) {
    const auto d = UpdateDecoderControls(c.kind, false, false, c.stream, c.extList, caps);
    EXPECT_EQ(d.propertiesEnabled, c.enabled) << c.kind << " " << c.stream << " " << c.extList;
    EXPECT_EQ(d.propertiesPlace, c.place) << c.kind << " " << c.stream << " " << c.extList;
  }
}
