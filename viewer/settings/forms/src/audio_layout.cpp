#include "optionform/audio_layout.h"

namespace vantra::optionform {

namespace {
constexpr int kLeft = 15;
}

AnalogAudioLayout AnalogAudioPlaces(bool has88x, bool stereo, bool compact) {
  AnalogAudioLayout l;
  const auto inputAt = [&l](int top) {
    l.inputLabel = {kLeft, top};
    l.inputComboTop = top - 3;
    l.mute.top = top;  // beside the input
  };
  const auto attenuationAt = [&l](int top) {
    l.attenuationLabel = {kLeft, top};
    l.attenuationEditTop = top - 3;
    l.defaultTop = top - 1;
  };
  // The full group: the cable choice beside DirectSound, the output and the language (indented
  // under the cable choice they depend on), the input with the mute check, the attenuation.
  l.check88x = {kLeft, 26};
  l.directSound = {245, 26};
  l.outputLabel = {48, 52};
  l.outputComboTop = 49;
  l.languageLabel = {48, 78};
  l.languageComboTop = 75;
  inputAt(104);
  attenuationAt(130);
  l.groupHeight = 167;
  l.digitalTop = 182;
  if (!has88x) {
    // Only the input and the attenuation.
    inputAt(26);
    attenuationAt(52);
    l.groupHeight = 85;
    l.digitalTop = 104;
  } else if (!stereo && !compact) {
    // No output or language rows.
    inputAt(78);
    attenuationAt(104);
    l.groupHeight = 141;
    l.digitalTop = 156;
  }
  if (!compact) return l;
  // No cable choice, mute or input: DirectSound first, the output and the language one under
  // the other where offered, then the attenuation.
  l.directSound = {kLeft, 26};
  if (!stereo) {
    attenuationAt(52);
    l.groupHeight = 82;
    l.digitalTop = 97;
    return l;
  }
  l.outputLabel = {kLeft, 52};
  l.languageLabel = {kLeft, 78};
  attenuationAt(104);
  l.groupHeight = 139;
  l.digitalTop = 155;
  return l;
}

}  // namespace vantra::optionform
