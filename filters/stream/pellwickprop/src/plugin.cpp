// The PellwickProp plug-in: the audio sampling-rate page, a COM class only.
#include "com/factory.h"
#include "pellwickprop/pellwickprop.h"

const CFactoryTemplate g_Templates[] = {
    {u"Audio Sampling Rate", &CLSID_AudioSamplingRatePage, CreateAudioSamplingRatePage, nullptr, nullptr},
};
const int g_cTemplates = int(std::size(g_Templates));
