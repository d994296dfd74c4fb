// The decoder, compressor and Windows Media profile lists, and the tables built at load.
#include <cctype>
#include <cstring>
#include <string>

#include "bag_text.h"
#include "com/com.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "graph/dshow_helper.h"
#include "graph/filter_lists.h"
#include "graph/trace.h"
#include "win/text.h"

namespace graph {

// ---- tables built at load ----

const VideoRendererRecord g_VideoRenderers[kVideoRendererCount] = {
    {1, guid("70E102B0-5556-11CE-97C0-00AA0055595A"), "Video Renderer", "Old Video Renderer", "Input"},
    {2, guid("6BC1CFFA-8FC1-4261-AC22-CFB4CC38DB50"), "Video Renderer", "VMR-7 (Default)", "VMR Input0"},
    {3, guid("B87BEB7B-8D29-423F-AE4D-6582C10175AC"), "Video Renderer", "VMR-7", "VMR Input0"},
    {4, guid("51B4ABF3-748F-4E3B-A276-C828330E926A"), "Video Mixing Renderer 9", "VMR-9", "VMR Input0"},
    {5, guid("FA10746C-9B63-4B6C-BC49-FC300EA5F256"), "Enhanced Video Renderer", "EVR", "EVR Input0"},
};

// Searches by the `kind` field, not by position: kind 1 is element 0. An unlisted kind such as 0
// gives null. The result points into the static table, so it must not be freed.
const VideoRendererRecord* VideoRendererOfKind(int kind) {
  for (const auto& r : g_VideoRenderers)
    if (r.kind == kind) return &r;
  return nullptr;
}

// GetH264DecFilterList picks elements 4, 5, 0 and 1 by index, so reordering this array changes the
// types it asks the mapper for.
const GUID g_H264Subtypes[kH264SubtypeCount] = {
    fourcc_guid(make_fourcc('A', 'V', 'C', '1')), fourcc_guid(make_fourcc('A', 'V', 'C', '1')),
    fourcc_guid(make_fourcc('x', '2', '6', '4')), fourcc_guid(make_fourcc('X', '2', '6', '4')),
    fourcc_guid(make_fourcc('H', '2', '6', '4')), fourcc_guid(make_fourcc('h', '2', '6', '4')),
};

const float g_OsdTextRects[4][4] = {
    {0.75f, 0.01f, 0.95f, 0.2f},
    {0.75f, 0.06f, 0.95f, 0.2f},
    {0.05f, 0.9f, 0.4f, 1.0f},
    {0.05f, 0.0f, 0.75f, 0.1f},
};

// GetWmProfileInfo lists the profiles in this row order. Any slot left without an initializer is
// all zero, and its null id makes that method skip it. Repeated rows are not merged: a profile
// named twice here is loaded and listed twice.
const WmProfileRow g_WmProfileTable[kWmProfileSlots] = {
    {WMProfile_V70_DialUpMBR, "WMProfile_V70_DialUpMBR", 165, "176 X 144, 8 kHz, Mono"},
    {WMProfile_V70_IntranetMBR, "WMProfile_V70_IntranetMBR", 1150, "320 X 240, 32 kHz, Stereo"},
    {WMProfile_V70_2856100MBR, "WMProfile_V70_2856100MBR", 156, "176 X 144, 8 kHz, Mono"},
    {WMProfile_V70_288VideoVoice, "WMProfile_V70_288VideoVoice", 37, "176 X 144, 8 kHz, Mono"},
    {WMProfile_V70_288VideoAudio, "WMProfile_V70_288VideoAudio", 34, "160 X 120, 8 kHz, Mono"},
    {WMProfile_V70_288VideoWebServer, "WMProfile_V70_288VideoWebServer", 23, "160 X 120, 8 kHz, Mono"},
    {WMProfile_V70_56VideoWebServer, "WMProfile_V70_56VideoWebServer", 33, "176 X 144, 11 kHz, Mono"},
    {WMProfile_V70_64VideoISDN, "WMProfile_V70_64VideoISDN", 54, "240 X 176, 11 kHz, Mono"},
    {WMProfile_V70_100Video, "WMProfile_V70_100Video", 103, "320 X 240, 16 kHz, Mono"},
    {WMProfile_V70_256Video, "WMProfile_V70_256Video", 234, "320 X 240, 32 kHz, Stereo"},
    {WMProfile_V70_384Video, "WMProfile_V70_384Video", 364, "320 X 240, 32 kHz, Stereo"},
    {WMProfile_V70_768Video, "WMProfile_V70_768Video", 705, "320 X 240, 44 kHz, Stereo"},
    {WMProfile_V70_1500Video, "WMProfile_V70_1500Video", 1511, "640 X 480, 44 kHz, Stereo"},
    {WMProfile_V70_2000Video, "WMProfile_V70_2000Video", 2015, "640 X 480, 44 kHz, Stereo"},
    {WMProfile_V70_700FilmContentVideo, "WMProfile_V70_700FilmContentVideo", 705, "640 X 480, 44 kHz, Stereo"},
    {WMProfile_V70_1500FilmContentVideo, "WMProfile_V70_1500FilmContentVideo", 1510, "640 X 480, 44 kHz, Stereo"},
    {WMProfile_V70_225VideoPDA, "WMProfile_V70_225VideoPDA", 230, "208 X 160, 22 kHz, Stereo"},
    {WMProfile_V70_150VideoPDA, "WMProfile_V70_150VideoPDA", 150, "208 X 160, 22 kHz, Stereo"},
    {WMProfile_V80_255VideoPDA, "WMProfile_V80_255VideoPDA", 230, "208 X 160, 22 kHz, Stereo"},
    {WMProfile_V80_28856VideoMBR, "WMProfile_V80_28856VideoMBR", 165, "176 X 144, 8 kHz, Mono"},
    {WMProfile_V80_100768VideoMBR, "WMProfile_V80_100768VideoMBR", 1150, "320 X 240, 32 kHz, Stereo"},
    {WMProfile_V80_288100VideoMBR, "WMProfile_V80_288100VideoMBR", 156, "176 X 144, 8 kHz, Mono"},
    {WMProfile_V80_288Video, "WMProfile_V80_288Video", 26, "160 X 120, 8 kHz, Mono"},
    {WMProfile_V80_56Video, "WMProfile_V80_56Video", 40, "176 X 144, 11 kHz, Mono"},
    {WMProfile_V80_100Video, "WMProfile_V80_100Video", 107, "320 X 240, 16 kHz, Mono"},
    {WMProfile_V80_256Video, "WMProfile_V80_256Video", 238, "320 X 240, 32 kHz, Stereo"},
    {WMProfile_V80_384Video, "WMProfile_V80_384Video", 368, "320 X 240, 32 kHz, Stereo"},
    {WMProfile_V80_288Video, "WMProfile_V80_288Video", 26, "160 X 120, 8 kHz, Mono"},
    {WMProfile_V80_56Video, "WMProfile_V80_56Video", 40, "176 X 144, 11 kHz, Mono"},
    {WMProfile_V80_768Video, "WMProfile_V80_768Video", 459, "320 X 240, 44 kHz, Stereo"},
    {WMProfile_V80_700NTSCVideo, "WMProfile_V80_700NTSCVideo", 709, "320 X 240, 44 kHz, Stereo"},
    {WMProfile_V80_1400NTSCVideo, "WMProfile_V80_1400NTSCVideo", 1415, "320 X 240, 44 kHz, Stereo"},
    {WMProfile_V80_384PALVideo, "WMProfile_V80_384PALVideo", 368, "352 X 288, 32 kHz, Stereo"},
    {WMProfile_V80_700PALVideo, "WMProfile_V80_700PALVideo", 709, "352 X 288, 44 kHz, Stereo"},
    {WMProfile_V80_FAIRVBRVideo, "WMProfile_V80_FAIRVBRVideo", 638, "320 X 240, 44 kHz, Stereo"},
    {WMProfile_V80_HIGHVBRVideo, "WMProfile_V80_HIGHVBRVideo", 2348, "320 X 240, 44 kHz, Stereo"},
    {WMProfile_V80_BESTVBRVideo, "WMProfile_V80_BESTVBRVideo", 703, "320 X 240, 44 kHz, Stereo"},};

// Creates the profile manager through COM, so COM must already be initialized on the calling
// thread. The output is cleared first and therefore stays null if creation fails; on success the
// caller owns the reference.
HRESULT WMCreateProfileManager(IWMProfileManager** manager) {
  if (!manager) return E_POINTER;
  *manager = nullptr;
  return CoCreateInstance(CLSID_WMProfileManager, nullptr, CLSCTX_INPROC_SERVER, IID_IWMProfileManager,
                          reinterpret_cast<void**>(manager));
}

// ---- decoder choices ----

namespace {

// Bounds-checked read shared by the video and audio getters. The index is held against both the
// running count and the array size N, so a count larger than the array still cannot cause a read
// past its end.
template <size_t N>
DecoderFilterEntry* EntryAt(DecoderFilterEntry* const (&entries)[N], uint32_t count, int index) {
  if (index < 0 || static_cast<uint32_t>(index) >= count || static_cast<size_t>(index) >= N) return nullptr;
  return entries[index];
}

// Takes ownership of `entry` whatever the result: a full array deletes it and returns false, so
// the caller must not touch the pointer after a failed add. Entries fill the array from index 0
// without gaps.
template <size_t N>
bool AddEntry(DecoderFilterEntry* (&entries)[N], uint32_t* count, DecoderFilterEntry* entry) {
  if (!entry) return false;
  if (*count >= N) {
    delete entry;
    return false;
  }
  entries[(*count)++] = entry;
  return true;
}

// Visits all N slots rather than the first `count`, which requires unused slots to be null.
// Nulling each slot after the delete keeps that true and makes a second call harmless.
template <size_t N>
void FreeEntries(DecoderFilterEntry* (&entries)[N], uint32_t* count) {
  for (auto*& e : entries) {
    delete e;
    e = nullptr;
  }
  *count = 0;
}

}  // namespace

// Gives null when the current index lies outside the filled entries, as it does for an empty
// group. The group still owns the entry returned.
DecoderFilterEntry* CDecoderFilterGroup::GetCurrentVideoDecoder() const { return EntryAt(video, videoCount, currentVideo); }
DecoderFilterEntry* CDecoderFilterGroup::GetCurrentAudioDecoder() const { return EntryAt(audio, audioCount, currentAudio); }

// An index out of range gives an empty string rather than null, so the result can be printed
// without a check.
const char* CDecoderFilterGroup::GetVideoDecoderName(int index) const {
  const DecoderFilterEntry* e = EntryAt(video, videoCount, index);
  return e ? e->name : "";
}

const char* CDecoderFilterGroup::GetAudioDecoderName(int index) const {
  const DecoderFilterEntry* e = EntryAt(audio, audioCount, index);
  return e ? e->name : "";
}

bool CDecoderFilterGroup::AddVideoDecoder(DecoderFilterEntry* entry) { return AddEntry(video, &videoCount, entry); }
bool CDecoderFilterGroup::AddAudioDecoder(DecoderFilterEntry* entry) { return AddEntry(audio, &audioCount, entry); }

// The current indexes are left as they were. With both counts at 0 the current-decoder getters
// return null, but once entries are added again an old index may select one of them.
void CDecoderFilterGroup::Clear() {
  FreeEntries(video, &videoCount);
  FreeEntries(audio, &audioCount);
}

// Null covers an empty list too: `current` is 0 after Clear, and 0 is not below a count of 0.
CDecoderFilterGroup* CDecoderFilterList::GetCurrentGroup() const {
  if (current < 0 || static_cast<uint32_t>(current) >= count || current >= kMaxGroupDecoders) return nullptr;
  return groups[current];
}

// Follows the same ownership rule as AddEntry: a group that does not fit is deleted here, so the
// pointer is dead after false.
bool CDecoderFilterList::AddGroup(CDecoderFilterGroup* group) {
  if (!group) return false;
  if (count >= static_cast<uint32_t>(kMaxGroupDecoders)) {
    delete group;
    return false;
  }
  groups[count++] = group;
  return true;
}

// Unlike the group's Clear, this also puts `current` back to 0, so the first group added next
// becomes the current one.
void CDecoderFilterList::Clear() {
  for (auto*& g : groups) {
    delete g;
    g = nullptr;
  }
  current = 0;
  count = 0;
}

// ---- installed decoders ----

namespace {

// The suite's own filters and outside decoders that must not be offered as decoders.
const char* const kExcludedDecoders[] = {
    "Velmo UYVY Color Format Converter", "Velmo Deinterlace Filter", "Velmo DivX Video Decoder",
    "Velmo DMB Video", "Velmo FastMode HD Decoder", "Velmo HD-MPEG2 Decoder", "Velmo VIVA-DVD Video Decoder",
    "Velmo MPEG2 Video Decoder", "Velmo TimeShift Filter", "Oska DMB Video", "Oska DTV Video Decoder",
    "Oska VIVA DxVA Decoder(BDA)", "Oska VIVA Video Decoder(BDA)", "Oska Musicam Decoder Filter",
    "Oska MPEG2 DXVA2(EVR) Decoder", "Oska H.264 Dxva1 Decoder", "HT MPEG Video Decoder",
    // The system's own H.264 software decoder.
    "Tarn264 H.264 Decoder",
};

// Words that mark a filter as no decoder (or as the suite's own), matched in lower case.
const char* const kExcludedWords[] = {"multiplexer", "demultiplexer", "muxer", "demuxer", "teletext",
                                      "subtitle",    "velmo",         "oska",  nullptr};

// Longest friendly name read from a property bag (names are cut to 63 characters later).
constexpr size_t kBagNameUnits = 1024;

// Visits the monikers in order with their friendly names (cut to `units`); monikers whose
// name cannot be read are skipped. `fn` returns false to stop.
template <class Fn>
void ForEachFriendlyName(IEnumMoniker* monikers, size_t units, Fn fn) {
  // A null enumerator is treated as an empty list, which lets callers pass on the result of a
  // category that has no members.
  if (!monikers) return;
  for (;;) {
    ComPtr<IMoniker> m;
    ULONG got = 0;
    if (monikers->Next(1, m.put(), &got) != S_OK || got != 1) return;
    ComPtr<IPropertyBag> bag;
    std::string name;
    // A moniker without a readable name is passed over without ending the walk. `fn` never sees
    // it, so a counter kept inside `fn` has no gaps.
    if (FAILED(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void())) || !bag ||
        !ReadBagText(bag.get(), u"FriendlyName", units, &name))
      continue;
    if (!fn(name)) return;
  }
}

// The cast to unsigned char is needed because std::tolower is undefined for negative values, which
// plain char can give for the non-ASCII bytes of a UTF-8 name.
std::string Lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Applies two tests: an exact, case-sensitive match of the whole name, then a search for marker
// words anywhere in the lowered name. New entries in the word list must be lower case or they can
// never match.
bool IsExcludedDecoder(const std::string& name) {
  for (const char* x : kExcludedDecoders)
    if (name == x) return true;
  const std::string lower = Lower(name);
  // The search starts at the beginning of the name. After a hit this holds the position just past
  // the word, and that is the value logged.
  int offset = 0;
  const int hit = CDShowHelper::MatchListedName(kExcludedWords, lower.c_str(), &offset);
  if (hit >= 0) DebugPrint("Found %s in position %d\n", kExcludedWords[hit], offset);
  return hit >= 0;
}

// Lists the decoders the mapper matches; false when there is no mapper.
bool ListDecoders(FilterListBlock* block, DWORD inPairs, const GUID* inTypes, DWORD outPairs, const GUID* outTypes,
                  int32_t h264) {
  ComPtr<IFilterMapper2> mapper;
  if (FAILED(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC, IID_IFilterMapper2, mapper.put_void())) ||
      !mapper) {
    DebugPrint("FAILED: CoCreateInstance(CLSID_FilterMapper2, NULL, CLSCTX_INPROC, IID_IFilterMapper2)\n");
    return false;
  }
  // Reached only once the mapper exists, so a false return leaves the whole block untouched. If
  // the enumeration below fails instead, the block becomes an empty list and the result is still
  // true.
  block->current = 0;
  int32_t count = 0;
  ComPtr<IEnumMoniker> monikers;
  if (SUCCEEDED(mapper->EnumMatchingFilters(monikers.put(), 0, TRUE, MERIT_DO_NOT_USE, TRUE, inPairs, inTypes, nullptr,
                                            nullptr, FALSE, TRUE, outPairs, outTypes, nullptr, nullptr)))
    ForEachFriendlyName(monikers.get(), kBagNameUnits, [&](const std::string& name) {
      DebugPrint("    %s\n", Lower(name).c_str());
      // A full list does not stop the walk: the remaining names are still logged but no longer
      // stored. The check must come before the copy, because `count` is the index written next.
      if (IsExcludedDecoder(name) || count >= kFilterListNames) return true;
      win::copy_field(block->names[count], name);
      DebugPrint("%d: %s\n", count, block->names[count]);
      ++count;
      return true;
    });
  // Only the count is updated at the end; name slots beyond it keep whatever they held before.
  block->count = count;
  block->h264 = h264;
  return true;
}

}  // namespace

// Returns the index of the first listed word found at or after `*offset` and moves `*offset` past
// it, or returns -1 and leaves it alone. List order decides, not position in the text. With
// kExcludedWords, "mpeg-2 demultiplexer" gives index 0, since "multiplexer" is found at 9 inside
// the longer word, and the offset becomes 9 + 11 = 20. `words` must end with a null pointer.
int CDShowHelper::MatchListedName(const char* const* words, const char* text, int* offset) {
  if (!words || !text || !offset) return -1;
  const size_t length = std::strlen(text);
  // An offset equal to the length is accepted and leaves an empty remainder, so repeated calls can
  // run up to the end of the text.
  if (*offset < 0 || static_cast<size_t>(*offset) > length) return -1;
  const std::string_view rest(text + *offset, length - static_cast<size_t>(*offset));
  for (int i = 0; words[i]; ++i) {
    // `at` counts from the start of `rest`, not of `text`, which is why it is added to the old
    // offset instead of replacing it.
    const size_t at = rest.find(words[i]);
    if (at == std::string_view::npos) continue;
    *offset += static_cast<int>(at + std::strlen(words[i]));
    return i;
  }
  return -1;
}

void CDShowHelper::GetDShowFilterList(FilterListBlock* block) {
  CFuncTrace trace("GetDShowFilterList");
  if (!block) return;
  // These arrays alternate major type and subtype, and ListDecoders takes the number of pairs, not
  // of GUIDs: 2 GUIDs here make 1 pair and the 16 below make 8. Adding a type means raising the
  // matching count in the call.
  const GUID in[] = {MEDIATYPE_Video, MEDIASUBTYPE_MPEG2_VIDEO};
  const GUID out[] = {
      MEDIATYPE_Video, MEDIASUBTYPE_YUY2,
      MEDIATYPE_Video, MEDIASUBTYPE_YV12,
      MEDIATYPE_Video, MEDIASUBTYPE_NV12,
      MEDIATYPE_Video, guid("1B81BE0A-A0C7-11D3-B984-00C04F2E73C5"),
      MEDIATYPE_Video, guid("1B81BE0B-A0C7-11D3-B984-00C04F2E73C5"),
      MEDIATYPE_Video, guid("1B81BE0C-A0C7-11D3-B984-00C04F2E73C5"),
      MEDIATYPE_Video, guid("1B81BE0D-A0C7-11D3-B984-00C04F2E73C5"),
      MEDIATYPE_Video, GUID_NULL,
  };
  ListDecoders(block, 1, in, 8, out, 0);
}

// Returns the number of names stored. A result of 0 can mean a null block, no filter mapper or no
// match; in the first two cases nothing is written, so an old list stays in the block.
int CDShowHelper::GetH264DecFilterList(FilterListBlock* block) {
  CFuncTrace trace("GetH264DecFilterList");
  if (!block) return 0;
  const GUID in[] = {
      MEDIATYPE_Video, g_H264Subtypes[4], MEDIATYPE_Video, g_H264Subtypes[5],
      MEDIATYPE_Video, g_H264Subtypes[0], MEDIATYPE_Video, g_H264Subtypes[1],
      MEDIATYPE_Video, guid("8D2D71CB-243F-45E3-B2D8-5FD7967EC09B"),
  };
  const GUID out[] = {MEDIATYPE_Video, GUID_NULL};
  return ListDecoders(block, 5, in, 1, out, 1) ? block->count : 0;
}

// ---- compressors ----

void CDShowHelper::GetVideoCompressorList(FilterListBlock* block, int audio) {
  // Names are compared whole and with case, so one that differs by a single character is still
  // listed. The closing null ends the loop that reads each list.
  static const char* const kSkipVideo[] = {
      "MSScreen encoder DMO", "WMVideo9 Encoder DMO", "WMVideo Advanced Encoder DMO", "MSScreen 9 encoder DMO",
      "Intel 4:2:0 Video V2.50", "Microsoft H.261 Video Codec", "Microsoft H.263 Video Codec", "VMnc v2",
      "WMVideo8 Encoder DMO", "MJPEG Compressor", "Cinepak Codec by Radius", nullptr};
  static const char* const kSkipAudio[] = {"IAC2", "ACELP.net", "Windows Media Audio V1", "Messenger Audio Codec",
                                           nullptr};
  // This return and the two failure returns below leave the block as it was; it is written only
  // once the category has been opened.
  if (!block) return;
  ComPtr<ICreateDevEnum> devices;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, IID_ICreateDevEnum,
                              devices.put_void())) ||
      !devices)
    return;
  ComPtr<IEnumMoniker> monikers;
  const HRESULT hr = devices->CreateClassEnumerator(
      audio ? CLSID_AudioCompressorCategory : CLSID_VideoCompressorCategory, monikers.put(), 0);
  if (FAILED(hr)) return;
  const char* const* skip = audio ? kSkipAudio : kSkipVideo;
  // Name of the entry to preselect. If it is not among the stored names, `current` stays 0, the
  // first entry.
  const char* wanted = audio ? "PCM" : "DV Video Encoder";
  block->current = 0;
  int32_t count = 0;
  // S_FALSE and no enumerator: an empty category.
  ForEachFriendlyName(monikers.get(), kFilterNameBytes, [&](const std::string& name) {
    // Skipped names take no slot, so `current` is an index into the stored list. If the system
    // reports "Cinepak Codec by Radius", "Codec A" and "DV Video Encoder", the video list holds
    // two names and `current` is 1.
    for (int i = 0; skip[i]; ++i)
      if (name == skip[i]) return true;
    win::copy_field(block->names[count], name);
    if (name == wanted) block->current = count;
    // Stops the walk as soon as the last slot is filled, so the copy above needs no bounds check
    // of its own.
    return ++count < kFilterListNames;
  });
  block->count = count;
}

// ---- Windows Media profiles ----

namespace {

// A profile text read through a wide buffer of 1,024 characters, cut to `field`.
template <size_t N>
void ProfileText(IWMProfile* p, HRESULT (IWMProfile::*get)(WCHAR*, DWORD*), char (&field)[N]) {
  WCHAR wide[1024] = {};
  // Passed in as the buffer's capacity in characters, so it must match the size of `wide`.
  DWORD length = 1024;
  // On failure `field` is not written; it reads as empty because GetWmProfileInfo has zeroed the
  // block.
  if (FAILED((p->*get)(wide, &length))) return;
  // Forces a terminator, so the conversion below stops within the buffer even if the text fills
  // it.
  wide[1023] = 0;
  win::copy_field(field, win::utf16_to_utf8(win::field_view(wide, 1024)));
}

}  // namespace

void CDShowHelper::GetWmProfileInfo(WmProfileListBlock* block) {
  CFuncTrace trace("GetWmProfileInfo");
  if (!block) return;
  // Clearing comes before the manager is created, so a failure there leaves an empty list, not an
  // old one.
  std::memset(block, 0, sizeof *block);
  ComPtr<IWMProfileManager> manager;
  if (FAILED(WMCreateProfileManager(manager.put())) || !manager) return;
  block->current = 0;
  int32_t count = 0;
  for (const WmProfileRow& row : g_WmProfileTable) {
    if (row.id == GUID_NULL) continue;
    ComPtr<IWMProfile> profile;
    // A profile that does not load leaves `count` where it is, so entries stay contiguous and an
    // entry's index can be lower than its table row.
    if (FAILED(manager->LoadProfileByID(row.id, profile.put())) || !profile) continue;
    WmProfileEntry& e = block->entries[count];
    e.id = row.id;
    // Copies the full width of the destination field, not just the text, so the row's storage must
    // be at least that wide. The same holds for the short description below.
    std::memcpy(e.tableName, row.name, sizeof e.tableName);
    ProfileText(profile.get(), &IWMProfile::GetDescription, e.description);
    ProfileText(profile.get(), &IWMProfile::GetName, e.name);
    std::memcpy(e.shortDescription, row.shortDescription, sizeof e.shortDescription);
    e.kbps = row.kbps;
    // Preselects this profile by its position in the filled list. If it did not load, `current`
    // keeps the 0 set above.
    if (row.id == WMProfile_V80_700NTSCVideo) block->current = count;
    ++count;
  }
  block->count = count;
}

}  // namespace graph
