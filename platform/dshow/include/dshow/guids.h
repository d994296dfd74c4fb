// Identifiers of the filter-graph world: media major types, subtypes and format types, the
// system filters' class identifiers, device categories and time formats.
#pragma once

#include "win/types.h"

// A subtype made from a four-character code: {XXXXXXXX-0000-0010-8000-00AA00389B71}.
constexpr GUID fourcc_guid(DWORD fcc) {
  // The template leaves the first group at zero and fixes the other three, so two results differ
  // only in the code passed in and distinct codes can't yield equal GUIDs.
  GUID g = guid("00000000-0000-0010-8000-00AA00389B71");
  // Data1 is the first printed group. For 'YUY2' the code is 0x32595559, which gives
  // {32595559-0000-0010-8000-00AA00389B71}.
  g.Data1 = fcc;
  return g;
}
// The first character lands in the lowest byte, so a little-endian DWORD holds the letters in
// reading order: 'v','i','d','s' (0x76, 0x69, 0x64, 0x73) becomes 0x73646976. Casting to BYTE
// first keeps a char above 0x7F from sign-extending over the other bytes, and widening to DWORD
// before the shift keeps the top byte out of a signed int's sign bit.
constexpr DWORD make_fourcc(char a, char b, char c, char d) {
  return DWORD(BYTE(a)) | (DWORD(BYTE(b)) << 8) | (DWORD(BYTE(c)) << 16) | (DWORD(BYTE(d)) << 24);
}

// Major types.
inline constexpr GUID MEDIATYPE_NULL = GUID_NULL;
// Letter case counts, because the character codes go into the GUID unchanged: 'VIDS' would be a
// different type.
inline constexpr GUID MEDIATYPE_Video = fourcc_guid(make_fourcc('v', 'i', 'd', 's'));
inline constexpr GUID MEDIATYPE_Audio = fourcc_guid(make_fourcc('a', 'u', 'd', 's'));
inline constexpr GUID MEDIATYPE_Text = fourcc_guid(make_fourcc('t', 'x', 't', 's'));
// An unparsed byte stream; the subtype names the container, such as transport, program, AVI or
// ASF. It shares its last groups with several subtypes below, so compare whole GUIDs.
inline constexpr GUID MEDIATYPE_Stream = guid("E436EB83-524F-11CE-9F53-0020AF0BA770");
// Audio and video together in one stream, as DV delivers them.
inline constexpr GUID MEDIATYPE_Interleaved = fourcc_guid(make_fourcc('i', 'a', 'v', 's'));
inline constexpr GUID MEDIATYPE_MPEG2_PES = guid("E06D8020-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIATYPE_MPEG2_SECTIONS = guid("455F176C-4B06-47CE-9AEF-8CAEF73DF7B5");
inline constexpr GUID MEDIATYPE_DVD_ENCRYPTED_PACK = guid("ED0B916A-044D-11D1-AA78-00C04FC31D60");
inline constexpr GUID MEDIATYPE_VBI = guid("F72A76E1-EB0A-11D0-ACE4-0000C0CC16BA");

// Subtypes.
inline constexpr GUID MEDIASUBTYPE_NULL = GUID_NULL;
inline constexpr GUID MEDIASUBTYPE_MPEG2_TRANSPORT = guid("E06D8023-DB46-11CF-B4D1-00805F6CBBEA");
// Transport packets spaced at a fixed stride that may exceed 188 bytes, so a parser can't assume
// back-to-back packets as with the plain transport subtype.
inline constexpr GUID MEDIASUBTYPE_MPEG2_TRANSPORT_STRIDE = guid("138AA9A4-1EE2-4C5B-988E-19ABFDBC8A11");
inline constexpr GUID MEDIASUBTYPE_MPEG2_PROGRAM = guid("E06D8022-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_MPEG2_VIDEO = guid("E06D8026-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_MPEG2_AUDIO = guid("E06D802B-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_DOLBY_AC3 = guid("E06D802C-DB46-11CF-B4D1-00805F6CBBEA");
inline constexpr GUID MEDIASUBTYPE_MPEG2DATA = guid("C892E55B-252D-42B5-A316-D997E7A5D995");
// Also marks an MPEG-2 transport stream, but it isn't equal to MEDIASUBTYPE_MPEG2_TRANSPORT; a
// type check that should take both must test both.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_BDA_MPEG2_TRANSPORT = guid("F4AEB342-0329-4FDD-A8FD-4AFF4926C978");
inline constexpr GUID MEDIASUBTYPE_MPEG1Packet = guid("E436EB80-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1Payload = guid("E436EB81-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1System = guid("E436EB84-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1VideoCD = guid("E436EB85-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1Video = guid("E436EB86-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_MPEG1Audio = guid("E436EB87-524F-11CE-9F53-0020AF0BA770");
// Audio subtypes of this kind carry a numeric wave format tag in Data1 instead of four letters:
// 0x50 gives {00000050-0000-0010-8000-00AA00389B71}.
inline constexpr GUID MEDIASUBTYPE_MPEG1AudioPayload = fourcc_guid(0x50);
inline constexpr GUID MEDIASUBTYPE_Avi = guid("E436EB88-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_Asf = guid("3DB80F90-9412-11D1-ADED-0000F8754B99");
inline constexpr GUID MEDIASUBTYPE_PCM = fourcc_guid(1);
// Same value as MEDIASUBTYPE_PCM, so a comparison with either name matches both.
inline constexpr GUID KSDATAFORMAT_SUBTYPE_PCM = fourcc_guid(1);
inline constexpr GUID MEDIASUBTYPE_RGB24 = guid("E436EB7D-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB32 = guid("E436EB7E-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB565 = guid("E436EB7B-524F-11CE-9F53-0020AF0BA770");
inline constexpr GUID MEDIASUBTYPE_RGB555 = guid("E436EB7C-524F-11CE-9F53-0020AF0BA770");
// 32 bits per pixel like RGB32, but the fourth byte is alpha; the two GUIDs don't match each
// other.
inline constexpr GUID MEDIASUBTYPE_ARGB32 = guid("773C9AC0-3274-11D0-B724-00AA006C1A01");
inline constexpr GUID MEDIASUBTYPE_UYVY = fourcc_guid(make_fourcc('U', 'Y', 'V', 'Y'));
inline constexpr GUID MEDIASUBTYPE_YUY2 = fourcc_guid(make_fourcc('Y', 'U', 'Y', '2'));
// Planar 4:2:0 with the V plane before the U plane. Reading it as I420 swaps the colour channels.
inline constexpr GUID MEDIASUBTYPE_YV12 = fourcc_guid(make_fourcc('Y', 'V', '1', '2'));
// 4:2:0 with a Y plane followed by one plane of interleaved U and V bytes.
inline constexpr GUID MEDIASUBTYPE_NV12 = fourcc_guid(make_fourcc('N', 'V', '1', '2'));
inline constexpr GUID MEDIASUBTYPE_IYUV = fourcc_guid(make_fourcc('I', 'Y', 'U', 'V'));
// Same plane layout as IYUV (Y, U, V) under a different code, so neither matches the other.
inline constexpr GUID MEDIASUBTYPE_I420 = fourcc_guid(make_fourcc('I', '4', '2', '0'));
// H.264 with start codes between NAL units.
inline constexpr GUID MEDIASUBTYPE_H264 = fourcc_guid(make_fourcc('H', '2', '6', '4'));
// H.264 with length-prefixed NAL units, so it can't be fed to a start-code parser unconverted.
inline constexpr GUID MEDIASUBTYPE_AVC1 = fourcc_guid(make_fourcc('A', 'V', 'C', '1'));

// Format types.
inline constexpr GUID FORMAT_None = guid("0F6417D6-C318-11D0-A43F-00A0C9223196");
// A format type says which structure the media type's format block holds, here VIDEOINFOHEADER;
// check it and the block's size before casting.
inline constexpr GUID FORMAT_VideoInfo = guid("05589F80-C356-11CE-BF01-00AA0055595A");
// VIDEOINFOHEADER2 adds interlace and aspect ratio fields ahead of the bitmap header, which
// therefore sits at a different offset than in VIDEOINFOHEADER.
inline constexpr GUID FORMAT_VideoInfo2 = guid("F72A76A0-EB0A-11D0-ACE4-0000C0CC16BA");
inline constexpr GUID FORMAT_WaveFormatEx = guid("05589F81-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_MPEGVideo = guid("05589F82-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_MPEGStreams = guid("05589F83-C356-11CE-BF01-00AA0055595A");
inline constexpr GUID FORMAT_MPEG2Video = guid("E06D80E3-DB46-11CF-B4D1-00805F6CBBEA");

// Time formats.
inline constexpr GUID TIME_FORMAT_NONE = GUID_NULL;
inline constexpr GUID TIME_FORMAT_FRAME = guid("7B785570-8C82-11CF-BC0C-00AA00AC74F6");
inline constexpr GUID TIME_FORMAT_BYTE = guid("7B785571-8C82-11CF-BC0C-00AA00AC74F6");
inline constexpr GUID TIME_FORMAT_SAMPLE = guid("7B785572-8C82-11CF-BC0C-00AA00AC74F6");
inline constexpr GUID TIME_FORMAT_FIELD = guid("7B785573-8C82-11CF-BC0C-00AA00AC74F6");
// 100-ns units, so one second is 10,000,000. CMediaPosition converts through the seeking object
// when another format is in use.
inline constexpr GUID TIME_FORMAT_MEDIA_TIME = guid("7B785574-8C82-11CF-BC0C-00AA00AC74F6");

// Class identifiers of the graph objects and system filters this layer provides.
inline constexpr CLSID CLSID_FilterGraph = guid("E436EBB3-524F-11CE-9F53-0020AF0BA770");
inline constexpr CLSID CLSID_SystemClock = guid("E436EBB1-524F-11CE-9F53-0020AF0BA770");
inline constexpr CLSID CLSID_AsyncReader = guid("E436EBB5-524F-11CE-9F53-0020AF0BA770");
inline constexpr CLSID CLSID_FileWriter = guid("8596E5F0-0DA5-11D0-BD21-00A0C911CE86");
inline constexpr CLSID CLSID_NullRenderer = guid("C1F400A4-3F08-11D3-9F0B-006008039E37");
inline constexpr CLSID CLSID_InfTee = guid("F8388A40-D5BB-11D0-BE5A-0080C706568E");
// The tee of the system's own family that the engine creates by class identifier.
inline constexpr CLSID CLSID_VelmoInfTee = guid("4A2315D6-7475-4E61-87F3-0DC5D0A61427");
inline constexpr CLSID CLSID_CaptureGraphBuilder2 = guid("BF87B6E1-8C27-11D0-B3F0-00AA003761C5");
inline constexpr CLSID CLSID_SystemDeviceEnum = guid("62BE5D10-60EB-11D0-BD3B-00A0C911CE86");
inline constexpr CLSID CLSID_FilterMapper2 = guid("CDA42200-BD88-11D0-BD4E-00A0C911CE86");

// Device and filter categories.
inline constexpr CLSID CLSID_LegacyAmFilterCategory = guid("083863F1-70DE-11D0-BD40-00A0C911CE86");
// Categories are what RegFilter::categories lists; one filter may appear under several.
inline constexpr CLSID CLSID_VideoInputDeviceCategory = guid("860BB310-5D01-11D0-BD3B-00A0C911CE86");
inline constexpr CLSID CLSID_AudioRendererCategory = guid("E0F158E1-CB04-11D0-BD4E-00A0C911CE86");
inline constexpr CLSID CLSID_VideoCompressorCategory = guid("33D9A760-90C8-11D0-BD43-00A0C911CE86");
inline constexpr CLSID CLSID_AudioCompressorCategory = guid("33D9A761-90C8-11D0-BD43-00A0C911CE86");
inline constexpr GUID KSCATEGORY_CAPTURE = guid("65E8773D-8F56-11D0-A3B9-00A0C9223196");
inline constexpr GUID KSCATEGORY_VIDEO = guid("6994AD05-93EF-11D0-A3CC-00A0C9223196");
inline constexpr GUID KSCATEGORY_TVTUNER = guid("A799A800-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID KSCATEGORY_CROSSBAR = guid("A799A801-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID KSCATEGORY_TVAUDIO = guid("A799A802-A46D-11D0-A18C-00A02401DCD4");
inline constexpr GUID KSCATEGORY_SPLITTER = guid("0A4252A0-7E70-11D0-A5D6-28DB04C10000");
inline constexpr GUID KSCATEGORY_BDA_NETWORK_TUNER = guid("71985F48-1CA1-11D3-9CC8-00C04F7971E0");
// In a BDA graph the network provider comes first, then the network tuner, then the receiver
// component. Its GUID differs from the tuner's in a single digit.
inline constexpr GUID KSCATEGORY_BDA_NETWORK_PROVIDER = guid("71985F4B-1CA1-11D3-9CC8-00C04F7971E0");
inline constexpr GUID KSCATEGORY_BDA_RECEIVER_COMPONENT = guid("FD0A5AF4-B41D-11D2-9C95-00C04F7971E0");
inline constexpr GUID KSCATEGORY_BDA_TRANSPORT_INFORMATION = guid("A2E3074F-6C3D-11D3-B653-00C04F79498E");
