// The lists the viewer offers for outside components: installed MPEG-2 and H.264 decoders,
// video and audio compressors and the Windows Media profiles (filled by CDShowHelper), the
// holders in which players keep their decoder choices, and the constant tables built when
// the engine is loaded (video renderer records, H.264 subtypes, on-screen text rectangles).
#pragma once

#include <cstdint>

#include "com/com.h"
#include "win/types.h"

namespace graph {

inline constexpr int kFilterListNames = 400;
inline constexpr int kFilterNameBytes = 64;

// Decoder and compressor list block (handed to the viewer as it stands): the count of names
// filled, the selected (decoder lists: 0) or default (compressor lists) index, the names
// in enumeration order, and for decoder lists whether it lists H.264 decoders.
struct FilterListBlock {
  int32_t count;
  int32_t current;
  char names[kFilterListNames][kFilterNameBytes];
  int32_t h264;  // decoder lists: 0 MPEG-2, 1 H.264; compressor lists leave it alone
};
static_assert(sizeof(FilterListBlock) == 25612);

inline constexpr int kWmProfileSlots = 74;

struct WmProfileEntry {
  GUID id;
  char tableName[40];
  char name[128];
  char description[1024];
  char shortDescription[32];
  int32_t kbps;
};
static_assert(sizeof(WmProfileEntry) == 1244);

struct WmProfileListBlock {
  int32_t count;
  int32_t current;  // index of the default profile
  WmProfileEntry entries[kWmProfileSlots];
};
static_assert(sizeof(WmProfileListBlock) == 92064);

// ---- constant tables ----

// A video renderer a player may use: added by class identifier under the graph name and
// connected to the named input pin.
struct VideoRendererRecord {
  int32_t kind;  // 1 old renderer, 2 default, 3 VMR-7, 4 VMR-9, 5 EVR
  GUID clsid;
  char registeredName[64];
  char graphName[64];
  char inputPin[64];
};
static_assert(sizeof(VideoRendererRecord) == 212);
inline constexpr int kVideoRendererCount = 5;
extern const VideoRendererRecord g_VideoRenderers[kVideoRendererCount];
// The record of `kind` (1 to 5), null for another kind.
const VideoRendererRecord* VideoRendererOfKind(int kind);

// "AVC1", "AVC1", "x264", "X264", "H264", "h264" as FOURCC subtypes.
inline constexpr int kH264SubtypeCount = 6;
extern const GUID g_H264Subtypes[kH264SubtypeCount];

// Rectangles of on-screen text by position index 0 to 3: left, top, right, bottom as
// fractions of the picture.
extern const float g_OsdTextRects[4][4];

// ---- Windows Media profiles ----

struct WmProfileRow {
  GUID id;
  char name[40];
  int32_t kbps;
  char shortDescription[32];
};
static_assert(sizeof(WmProfileRow) == 92);
// 74 slots, the first 37 filled (two profiles appear twice); empty slots have GUID_NULL.
extern const WmProfileRow g_WmProfileTable[kWmProfileSlots];
inline constexpr int kWmProfileRows = 37;

// The profile identifiers, the suite's own: they travel from this table to the writer's
// profile manager, which knows them by these values.
inline constexpr GUID WMProfile_V70_DialUpMBR = guid("FE6D0C74-C63F-4D13-82C8-5CC0566E0395");
inline constexpr GUID WMProfile_V70_IntranetMBR = guid("DAC3D789-2F65-407A-BDB7-0542BED2B020");
inline constexpr GUID WMProfile_V70_2856100MBR = guid("0E5C10D0-1142-461A-8290-195CEBF2A613");
inline constexpr GUID WMProfile_V70_288VideoVoice = guid("F5EA4D82-C520-49BF-A487-E04F4ED16A3F");
inline constexpr GUID WMProfile_V70_288VideoAudio = guid("20F9849C-9E38-4E87-AD09-8B0C05E763FF");
inline constexpr GUID WMProfile_V70_288VideoWebServer = guid("0B27B7B1-CBA1-40F4-9150-6FA2AD69D47C");
inline constexpr GUID WMProfile_V70_56VideoWebServer = guid("509A1193-5998-4A8E-BAD2-657F252FC1AD");
inline constexpr GUID WMProfile_V70_64VideoISDN = guid("3D3C643C-0477-44EE-966D-AC7BA61B7540");
inline constexpr GUID WMProfile_V70_100Video = guid("D7105434-BBA3-43FF-8436-2B231453A01A");
inline constexpr GUID WMProfile_V70_256Video = guid("AD346E0C-9A70-43A8-B511-AB7E1F77F0BF");
inline constexpr GUID WMProfile_V70_384Video = guid("5A7E3690-745A-4670-B8CC-B44909F8C611");
inline constexpr GUID WMProfile_V70_768Video = guid("39FE1CEF-D485-43EC-BFF7-03803CDD73C4");
inline constexpr GUID WMProfile_V70_1500Video = guid("3CB46D4D-735D-4310-ADDF-FD6EEE14F2C9");
inline constexpr GUID WMProfile_V70_2000Video = guid("D2A14FAA-4ABA-4C92-AAA3-7B5235C5C15A");
inline constexpr GUID WMProfile_V70_700FilmContentVideo = guid("A194C028-42C1-48BD-8FBD-1171693CF1AA");
inline constexpr GUID WMProfile_V70_1500FilmContentVideo = guid("31EAD353-C8F8-4D49-B24C-8630BD50355A");
inline constexpr GUID WMProfile_V70_225VideoPDA = guid("55DD01B3-73B0-4FF0-A00F-33891789F3E4");
inline constexpr GUID WMProfile_V70_150VideoPDA = guid("F03C484D-2C2D-496E-B8B5-0C49436A4CBE");
inline constexpr GUID WMProfile_V80_255VideoPDA = guid("D16AD116-731F-4203-8148-172F8AA7DEFD");
inline constexpr GUID WMProfile_V80_28856VideoMBR = guid("2752D652-CCB6-49BE-B439-7A3211ED7C19");
inline constexpr GUID WMProfile_V80_100768VideoMBR = guid("3235A482-C9B2-449D-9776-E4986825E822");
inline constexpr GUID WMProfile_V80_288100VideoMBR = guid("DD06DF3E-C058-4D99-BB8C-6F4F8F56C4B6");
inline constexpr GUID WMProfile_V80_288Video = guid("ECFE55EB-1C8E-4217-944E-B57A60067112");
inline constexpr GUID WMProfile_V80_56Video = guid("6645C1D6-FD64-466D-A60B-82A1344A63FB");
inline constexpr GUID WMProfile_V80_100Video = guid("2C944DE4-F6FD-4E32-AE80-2777334B80C0");
inline constexpr GUID WMProfile_V80_256Video = guid("3A516BB1-5BBA-475D-8EEE-8ACB06C3DF05");
inline constexpr GUID WMProfile_V80_384Video = guid("4EDC67D5-BF6D-4098-B24D-ADAF88F57B18");
inline constexpr GUID WMProfile_V80_768Video = guid("5BFA7ADA-EC81-411E-9E21-008AA3BE0DE0");
inline constexpr GUID WMProfile_V80_700NTSCVideo = guid("08DFE748-A9B1-44D4-B11A-D16F376906F1");
inline constexpr GUID WMProfile_V80_1400NTSCVideo = guid("680ECE13-9A33-4782-97B4-50B9DC7B9329");
inline constexpr GUID WMProfile_V80_384PALVideo = guid("CDEBD59B-E978-4721-BC26-DCE38C4C4FF0");
inline constexpr GUID WMProfile_V80_700PALVideo = guid("55B78792-FB00-4359-872F-35CD65D8AA0A");
inline constexpr GUID WMProfile_V80_FAIRVBRVideo = guid("97EAC419-946D-40C4-9477-72D7127EBD1E");
inline constexpr GUID WMProfile_V80_HIGHVBRVideo = guid("073CB31D-3761-4111-89EB-5D3C7AE32EF3");
inline constexpr GUID WMProfile_V80_BESTVBRVideo = guid("BB5D5196-62E5-4817-9E55-70A26ADCB5B6");
}  // namespace graph

// A loaded profile: its name and description as wide text. The length is in characters,
// terminator included: in, the buffer's room; out, what the text needs.
struct IWMProfile : IUnknown {
  virtual HRESULT GetName(WCHAR* name, DWORD* length) = 0;
  virtual HRESULT GetDescription(WCHAR* description, DWORD* length) = 0;
};
VANTRA_DEFINE_IID(IWMProfile, "4D8E7C3E-2B6F-4E1A-9A51-6C0B7F3D21A4");

struct IWMProfileManager : IUnknown {
  // NS_E_NOT_FOUND-style failure for an identifier it does not know.
  virtual HRESULT LoadProfileByID(REFGUID id, IWMProfile** profile) = 0;
};
VANTRA_DEFINE_IID(IWMProfileManager, "A6E2B1C7-5D34-4F8B-B0E9-3C71D8A94F12");

namespace graph {

// The class that serves the profile manager (the recording writer's module registers it).
inline constexpr CLSID CLSID_WMProfileManager = guid("3E9C5A1D-7B42-4C6E-8F03-D5A2B9E61C78");

// Creates the profile manager (fails when no module serves it).
HRESULT WMCreateProfileManager(IWMProfileManager** manager);

// ---- decoder choices of the players ----

struct DecoderFilterEntry {
  CLSID clsid;
  char name[256];
  char inputPin[256];
  char outputPin[256];
};

inline constexpr int kMaxGroupDecoders = 16;

class CDecoderFilterGroup {
 public:
  CDecoderFilterGroup() = default;
  virtual ~CDecoderFilterGroup() { Clear(); }
  CDecoderFilterGroup(const CDecoderFilterGroup&) = delete;
  CDecoderFilterGroup& operator=(const CDecoderFilterGroup&) = delete;

  DecoderFilterEntry* GetCurrentVideoDecoder() const;
  DecoderFilterEntry* GetCurrentAudioDecoder() const;
  // The entry's name; "" when the index is out of range or the entry is missing.
  const char* GetVideoDecoderName(int index) const;
  const char* GetAudioDecoderName(int index) const;
  // Takes ownership; false (entry freed) when the group is full or the entry is null.
  bool AddVideoDecoder(DecoderFilterEntry* entry);
  bool AddAudioDecoder(DecoderFilterEntry* entry);
  // Frees every entry; both counts become 0.
  void Clear();

  int32_t currentVideo = -1;
  int32_t currentAudio = -1;
  uint32_t videoCount = 0;
  uint32_t audioCount = 0;
  DecoderFilterEntry* video[kMaxGroupDecoders] = {};
  DecoderFilterEntry* audio[kMaxGroupDecoders] = {};
};

class CDecoderFilterList {
 public:
  CDecoderFilterList() = default;
  virtual ~CDecoderFilterList() { Clear(); }
  CDecoderFilterList(const CDecoderFilterList&) = delete;
  CDecoderFilterList& operator=(const CDecoderFilterList&) = delete;

  CDecoderFilterGroup* GetCurrentGroup() const;
  // Takes ownership; false (group freed) when the list is full or the group is null.
  bool AddGroup(CDecoderFilterGroup* group);
  // Clears and frees every group; the current index and the count become 0.
  void Clear();

  CDecoderFilterGroup* groups[kMaxGroupDecoders] = {};
  int32_t current = 0;
  uint32_t count = 0;
};

}  // namespace graph
