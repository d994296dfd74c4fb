// The property pages of the stream and audio decoder filters (plug-in VantraFilterPages):
// each page is a COM class created by the class identifier its filter hands out through
// ISpecifyPropertyPages, with a Qt form over the filter's own interfaces.
#pragma once

#include <string>

#include "com/unknown.h"

namespace qtpages {

// "PVR Control": the "PVR" check box and the play-position track bar of the time-shift filter.
CUnknown* CreateTimeShiftPage(IUnknown* outer, HRESULT* phr);
// "Velmo OskaPump Property": the push source's file name and its file chooser.
CUnknown* CreatePumpPage(IUnknown* outer, HRESULT* phr);
// "Properties" of the VIVA audio decoder (over IHdtvAudioControl) and of the older AC-3
// decoder and audio information filters (over IAudioDec): speaker mode and stream information.
CUnknown* CreateVivaAudioPage(IUnknown* outer, HRESULT* phr);
CUnknown* CreateAc3DecoderPage(IUnknown* outer, HRESULT* phr);

// Control identifiers of the pages' forms (object names of the controls).
enum : int {
  kIdPvrCheck = 1000,
  kIdPumpBrowse = 1000,
  kIdPumpFileName = 1001,
  kIdOutputGroup = 1009,
  kIdStereo = 1011,
  kIdFourSpeakers = 1012,
  kIdSixSpeakers = 1013,
  kIdSpdif = 1014,
  kIdFormatLabel = 1018,
  kIdInfoGroup = 1019,
  kIdChannelsLabel = 1020,
  kIdRateLabel = 1021,
  kIdFormatText = 1023,
  kIdChannelText = 1027,
  kIdRateText = 1028,
};
// Object name of the time-shift page's track bar (made at run time, without an identifier).
inline constexpr const char* kTrackBarName = "TrackBar";

// What the audio pages show of the stream at the filter's input.
struct AudioStreamInfo {
  std::string format;  // "Dolby AC3", "MPEG1 Audio", "MPEG2 Audio", "AAC" or empty
  int channels = 0;
  int rate = 0;
};
// Read from the type the filter's input pin is connected with (empty when unconnected).
AudioStreamInfo ReadInputStreamInfo(IUnknown* filter);
// The "Num Channels" text: in S/PDIF mode (8) the input's channels, otherwise the last AC-3
// syncframe's full-bandwidth channels and LFE flag ("%d.%d ch" with LFE, "%d ch" without);
// nfchans below 0 (the filter reports none) falls back to the input's channels.
std::string ChannelText(int outMode, int inChannels, int nfchans, int lfeon);

}  // namespace qtpages
