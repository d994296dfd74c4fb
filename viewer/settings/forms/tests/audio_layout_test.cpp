// The analog audio group's rows for each kind of device: the tops the layout rules give.
#include <gtest/gtest.h>

#include "optionform/audio_layout.h"

using namespace vantra::optionform;

TEST(AnalogAudioLayout, RowsMoveUpWithFewerControls) {
  const struct {
    bool has88x, stereo, compact;
    int inputLabel, attenuationLabel, editTop, defaultTop, height, digital;
  } cases[] = {
      {false, false, false, 26, 52, 49, 51, 85, 104},  // no cable-less audio: input and attenuation only
      {true, false, false, 78, 104, 101, 103, 141, 156},
      {true, true, false, 104, 130, 127, 129, 167, 182},
      {true, false, true, 0, 52, 49, 51, 82, 97},  // no cable: no input row
      {true, true, true, 0, 104, 101, 103, 139, 155},
      {false, true, true, 0, 104, 101, 103, 139, 155},
  };
  for (const auto& c : cases) {
    const AnalogAudioLayout l = AnalogAudioPlaces(c.has88x, c.stereo, c.compact);
    const std::string what = std::to_string(c.has88x) + std::to_string(c.stereo) + std::to_string(c.compact);
    if (!c.compact) {
      EXPECT_EQ(l.inputLabel.top, c.inputLabel) << what;
      EXPECT_EQ(l.inputComboTop, c.inputLabel - 3) << what;
    }
    EXPECT_EQ(l.attenuationLabel.top, c.attenuationLabel) << what;
    EXPECT_EQ(l.attenuationEditTop, c.editTop) << what;
    EXPECT_EQ(l.defaultTop, c.defaultTop) << what;
    EXPECT_EQ(l.groupHeight, c.height) << what;
    EXPECT_EQ(l.digitalTop, c.digital) << what;
    // DirectSound comes first in the compact group; the labels of a full group are indented.
    EXPECT_EQ(l.directSound, (AudioSpot{c.compact ? 15 : 245, 26})) << what;
  }
  const AnalogAudioLayout full = AnalogAudioPlaces(true, true, false);
  EXPECT_EQ(full.outputLabel, (AudioSpot{48, 52}));
  EXPECT_EQ(full.languageLabel, (AudioSpot{48, 78}));
  const AnalogAudioLayout compact = AnalogAudioPlaces(true, true, true);
  EXPECT_EQ(compact.outputLabel, (AudioSpot{15, 52}));
  EXPECT_EQ(compact.outputComboTop, 49);
  EXPECT_EQ(compact.languageLabel, (AudioSpot{15, 78}));
  EXPECT_EQ(compact.languageComboTop, 75);
}
