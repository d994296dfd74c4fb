// Registration pins shared by the AC-3 decoder filters that take eight input types: AC-3 and
// MPEG-2 audio also under the PES and encrypted-pack major types, MPEG-1 as payload and audio.
#pragma once

#include "dshow/setup.h"

namespace ac3dec {

inline const AMOVIESETUP_MEDIATYPE kDecoderInputTypes[] = {
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_DOLBY_AC3},       {&MEDIATYPE_MPEG2_PES, &MEDIASUBTYPE_DOLBY_AC3},
    {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_DOLBY_AC3}, {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Payload},
    {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG1Audio},      {&MEDIATYPE_Audio, &MEDIASUBTYPE_MPEG2_AUDIO},
    {&MEDIATYPE_MPEG2_PES, &MEDIASUBTYPE_MPEG2_AUDIO}, {&MEDIATYPE_DVD_ENCRYPTED_PACK, &MEDIASUBTYPE_MPEG2_AUDIO}};
inline const AMOVIESETUP_MEDIATYPE kPcmOutputType[] = {{&MEDIATYPE_Audio, &MEDIASUBTYPE_PCM}};
inline const AMOVIESETUP_PIN kDecoderPins[] = {
    dshow::InputPin(u"Input", kDecoderInputTypes, nullptr, u"Output"),
    dshow::OutputPin(u"Output", kPcmOutputType, nullptr, u"Input"),
};

}  // namespace ac3dec
