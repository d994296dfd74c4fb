// Where the Audio page's analog group puts its controls: rows of 26 pixels from the top of the
// group, moved up where the device lacks the cable-less PCM audio or its sound needs no cable,
// and the digital group placed under it. Labels and check boxes have a place; the lists, the
// attenuation edit and its "Default" button a top (they stand in a column right of the labels).
#pragma once

namespace vantra::optionform {

struct AudioSpot {
  int left = 0, top = 0;
  bool operator==(const AudioSpot&) const = default;
};

struct AnalogAudioLayout {
  AudioSpot check88x, directSound, mute, outputLabel, languageLabel, inputLabel, attenuationLabel;
  int outputComboTop = 0, languageComboTop = 0, inputComboTop = 0, attenuationEditTop = 0, defaultTop = 0;
  int groupHeight = 0, digitalTop = 0;
};

// `has88x`: the device has the cable-less PCM audio; `stereo`: a stereo model (analog output
// and language offered); `compact`: no cable choice, mute or input (the device says its sound
// needs no cable).
AnalogAudioLayout AnalogAudioPlaces(bool has88x, bool stereo, bool compact);

}  // namespace vantra::optionform
