// The decoder, compressor and profile lists from a test registry: which installed filters
// are offered, how the default entries are found, the bounds of the blocks, and the holders
// of the players' decoder choices.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "com/factory.h"
#include "dshow/guids.h"
#include "dshow/setup.h"
#include "graph/dshow_helper.h"
#include "graph/filter_lists.h"
#include "vantra/testing.h"
#include "win/text.h"

namespace vt = vantra::testing;
using graph::CDShowHelper;
using graph::FilterListBlock;
using graph::WmProfileListBlock;

namespace {

// Used from both sides: the H.264 list must accept this subtype, and the MPEG-2 list must leave
// out a decoder that takes nothing else.
const GUID kAvc1 = fourcc_guid(make_fourcc('A', 'V', 'C', '1'));

// Registers a filter with one input and (unless `noOutput`) one output type.
void RegisterFilter(const std::string& name, const GUID& inSub, DWORD merit = 0x600000, bool noOutput = false,
                    const CLSID* category = nullptr) {
  // Counts across the whole test process and is never reset, so two registered filters do not
  // share a CLSID. The first call gives {00000001-0000-4000-8000-00000000ABCD}.
  static int serial = 0;
  ++serial;
  char text[40];
  std::snprintf(text, sizeof text, "%08X-0000-4000-8000-00000000ABCD", serial);
  const CLSID clsid = *guid_from_string(std::string("{") + text + "}");
  const AMOVIESETUP_MEDIATYPE in[] = {{&MEDIATYPE_Video, &inSub}};
  const AMOVIESETUP_MEDIATYPE out[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_YUY2}};
  // The output pin has to stay last: `noOutput` works by passing a pin count of 1 below, which
  // cuts this row off.
  const AMOVIESETUP_PIN pins[] = {{u"In", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, in},
                                  {u"Out", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, out}};
  const std::u16string wide = win::utf8_to_utf16(name);
  ComPtr<IFilterMapper2> mapper;
  // A failing ASSERT leaves just this helper, not the calling test, which then runs on with the
  // filter not registered.
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC, IID_IFilterMapper2, mapper.put_void()), S_OK);
  // Version 1 selects the plain pin array form of REGFILTER2. The structure points into the local
  // arrays above, so they must outlive the RegisterFilter call.
  const REGFILTER2 reg{1, merit, noOutput ? 1u : 2u, pins};
  // With a null category the mapper files the filter under the general DirectShow filter category;
  // compressors pass their own.
  ASSERT_EQ(mapper->RegisterFilter(clsid, wide.c_str(), nullptr, category, nullptr, &reg), S_OK);
}

void RegisterCompressor(const std::string& name, const CLSID& category) {
  // The merit is too low for automatic graph building, yet the compressor tests expect these
  // entries to be listed, so merit must not filter those lists.
  RegisterFilter(name, MEDIASUBTYPE_YUY2, MERIT_DO_NOT_USE, false, &category);
}

// Fills the block with 0xAB so that a word the list function forgets to write reads as 0xABABABAB
// and fails the comparison, where a zeroed block would hide it.
std::unique_ptr<FilterListBlock> Garbage() {
  auto b = std::make_unique<FilterListBlock>();
  std::memset(b.get(), 0xAB, sizeof *b);
  return b;
}

// Stops at the array size as well as at the count, so a wrong count fails a test instead of
// reading outside the block. A negative count gives an empty result.
std::vector<std::string> Names(const FilterListBlock& b) {
  std::vector<std::string> out;
  for (int i = 0; i < b.count && i < graph::kFilterListNames; ++i) out.emplace_back(b.names[i]);
  return out;
}

class FilterLists : public ::testing::Test {
 protected:
  // gtest builds a new fixture object for each test, so each one has its own home. The tests for
  // empty lists rely on finding no filters from earlier tests.
  vt::TempHome home_;
};

}  // namespace

// Which installed MPEG-2 decoders are offered: the suite's own and the non-decoders are left
// out, names are cut to 63 characters, and the block's words are all written.
TEST_F(FilterLists, Mpeg2ListLeavesOutOwnFiltersAndNonDecoders) {
  const std::string longName(80, 'L');
  struct Case {
    std::string name;
    bool listed;
  } cases[] = {
      {"Outside MPEG-2 Decoder", true},
      {"Acme MPEG DeMultiplexer", false},         // a word, in any letter case
      {"Velmo MPEG2 Video Decoder", false},       // an exclusion entry
      {"velmo mpeg2 video decoder", false},       // not the entry, but the word "velmo"
      {"HT MPEG Video Decoder", false},           // an outside decoder on the list
      {"Ht Mpeg Video Decoder", true},            // the list is case-sensitive and no word matches
      {"Closed Caption Subtitle Renderer", false},
      {longName, true},
  };
  // Subtype, merit and pins are the same for these filters, so the name alone decides which are
  // listed.
  for (const Case& c : cases) RegisterFilter(c.name, MEDIASUBTYPE_MPEG2_VIDEO);
  // These three have harmless names and must be dropped for another reason each: no output pin, a
  // merit of 0x1FFFFF, just below MERIT_DO_NOT_USE, and an input subtype that is not MPEG-2.
  RegisterFilter("Decoder Without Output", MEDIASUBTYPE_MPEG2_VIDEO, 0x600000, true);
  RegisterFilter("Unwanted Merit Decoder", MEDIASUBTYPE_MPEG2_VIDEO, MERIT_DO_NOT_USE - 1);
  RegisterFilter("H.264 Only Decoder", kAvc1);

  auto b = Garbage();
  CDShowHelper::GetDShowFilterList(b.get());
  std::set<std::string> want;
  for (const Case& c : cases)
    if (c.listed) want.insert(c.name.size() > 63 ? c.name.substr(0, 63) : c.name);
  const auto names = Names(*b);
  // Compared as sets because the order in which the mapper returns filters is not part of the
  // check.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), want);
  // A set hides duplicates, so the count is checked too: three names are expected, and a filter
  // listed twice would give 4.
  EXPECT_EQ(b->count, int32_t(want.size()));
  EXPECT_EQ(b->current, 0);
  EXPECT_EQ(b->h264, 0);
}

TEST_F(FilterLists, H264ListTakesH264InputsAndLeavesOutTheSuitesDecoder) {
  RegisterFilter("Outside AVC Decoder", kAvc1);
  // The letter case of a FOURCC changes the GUID: 'h264' gives 0x34363268 as its first field and
  // 'H264' gives 0x34363248, so the lower-case form has to be matched separately.
  RegisterFilter("Outside h264 Decoder", fourcc_guid(make_fourcc('h', '2', '6', '4')));
  RegisterFilter("Tarn264 H.264 Decoder", MEDIASUBTYPE_H264);
  RegisterFilter("Oska H.264 Dxva1 Decoder", MEDIASUBTYPE_H264);
  RegisterFilter("Outside MPEG-2 Decoder", MEDIASUBTYPE_MPEG2_VIDEO);
  auto b = Garbage();
  EXPECT_EQ(CDShowHelper::GetH264DecFilterList(b.get()), 2);
  const auto names = Names(*b);
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()),
            (std::set<std::string>{"Outside AVC Decoder", "Outside h264 Decoder"}));
  EXPECT_EQ(b->h264, 1);
}

// Nothing installed: count 0, and the H.264 flag is still written.
TEST_F(FilterLists, EmptyListsWriteCountAndFlag) {
  auto b = Garbage();
  EXPECT_EQ(CDShowHelper::GetH264DecFilterList(b.get()), 0);
  EXPECT_EQ(b->count, 0);
  EXPECT_EQ(b->current, 0);
  EXPECT_EQ(b->h264, 1);
  // A fresh block, so the zeros and the flag left by the first call cannot satisfy the checks on
  // the second.
  b = Garbage();
  CDShowHelper::GetDShowFilterList(b.get());
  EXPECT_EQ(b->count, 0);
  EXPECT_EQ(b->h264, 0);
}

// More decoders than the block holds: 400 are listed, the rest skipped.
TEST_F(FilterLists, ListStopsAtFourHundredNames) {
  for (int i = 0; i < graph::kFilterListNames + 3; ++i)
    RegisterFilter("Decoder " + std::to_string(i), MEDIASUBTYPE_MPEG2_VIDEO);
  auto b = Garbage();
  CDShowHelper::GetDShowFilterList(b.get());
  EXPECT_EQ(b->count, graph::kFilterListNames);
  EXPECT_EQ(b->h264, 0);
  const auto names = Names(*b);
  // The set has as many members as the block has slots only if no slot repeats a name.
  EXPECT_EQ(std::set<std::string>(names.begin(), names.end()).size(), size_t(graph::kFilterListNames));
}

// The result is the index of the matching word in the list, or -1. The offset is both input and
// output: a match moves it just past the word, and a miss leaves it alone. In "velmo demuxer" the
// word "muxer" starts at 8 and is 5 long, so index 0 comes back with offset 13, although "velmo"
// stands earlier in the text.
TEST(MatchListedName, FirstListedWordFromTheOffset) {
  // The lists carry no length; the null pointer ends them, so `none` is an empty list.
  const char* words[] = {"muxer", "velmo", nullptr};
  const char* none[] = {nullptr};
  struct Case {
    const char* const* list;
    const char* text;
    int offset, want, wantOffset;
  } cases[] = {
      {words, "velmo demuxer", 0, 0, 13},    // list order wins over position in the text
      {words, "velmo filter", 0, 1, 5},
      {words, "velmo filter velmo", 3, 1, 18},  // only from the offset on
      {words, "decoder", 0, -1, 0},
      {words, "velmo", 2, -1, 2},
      {none, "muxer", 0, -1, 0},
      {words, "muxer", 9, -1, 9},  // an offset past the text finds nothing
  };
  for (const Case& c : cases) {
    // The call writes through the pointer, so it gets a copy and the case keeps its starting
    // value.
    int offset = c.offset;
    EXPECT_EQ(CDShowHelper::MatchListedName(c.list, c.text, &offset), c.want) << c.text;
    EXPECT_EQ(offset, c.wantOffset) << c.text;
  }
}

// Compressors: skip names are never listed, the default is found wherever it lands.
TEST_F(FilterLists, CompressorListsSkipNamesAndFindTheDefault) {
  for (const char* n : {"Cinepak Codec by Radius", "Outside Video Codec", "DV Video Encoder", "MJPEG Compressor"})
    RegisterCompressor(n, CLSID_VideoCompressorCategory);
  for (const char* n : {"IAC2", "PCM", "Outside Audio Codec", "Messenger Audio Codec"})
    RegisterCompressor(n, CLSID_AudioCompressorCategory);
  struct Case {
    int audio;
    std::set<std::string> want;
    const char* def;
  } cases[] = {
      {0, {"Outside Video Codec", "DV Video Encoder"}, "DV Video Encoder"},
      {1, {"PCM", "Outside Audio Codec"}, "PCM"},
  };
  for (const Case& c : cases) {
    auto b = Garbage();
    CDShowHelper::GetVideoCompressorList(b.get(), c.audio);
    const auto names = Names(*b);
    EXPECT_EQ(std::set<std::string>(names.begin(), names.end()), c.want);
    // Both bounds are asserted before the index is used, since a leftover 0xAB pattern would read
    // far outside the name array.
    ASSERT_GE(b->current, 0);
    ASSERT_LT(b->current, b->count);
    // Looked up through the index, because the default may land at any position in the list.
    EXPECT_STREQ(b->names[b->current], c.def);
  }
}

// The one compressor is registered for video, so the audio list must come back empty; this shows
// that the two categories are kept apart.
TEST_F(FilterLists, EmptyCompressorCategoryGivesCountZero) {
  RegisterCompressor("Outside Video Codec", CLSID_VideoCompressorCategory);
  auto b = Garbage();
  CDShowHelper::GetVideoCompressorList(b.get(), 1);
  EXPECT_EQ(b->count, 0);
  EXPECT_EQ(b->current, 0);
  // Without the default installed the default index is 0.
  CDShowHelper::GetVideoCompressorList(b.get(), 0);
  EXPECT_EQ(b->count, 1);
  EXPECT_EQ(b->current, 0);
}

// ---- Windows Media profiles ----

namespace {

// Global because the class factory creates the manager through a plain function, which leaves no
// way to hand it the set. ManagerScope replaces the contents for each case.
std::set<GUID> g_missing;  // identifiers the test profile manager does not load

// The name carries the first eight hex digits of the identifier, so a test can tell which profile
// filled an entry. It is 8 + 8 + 1 + 300 = 317 characters long, which forces the block's name
// field to be cut.
class TestProfile final : public CUnknown, public IWMProfile {
 public:
  explicit TestProfile(const GUID& id) : CUnknown("test profile"), id_(id) {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IWMProfile) return GetInterface(static_cast<IWMProfile*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  // Longer than the block's 128-byte field.
  HRESULT GetName(WCHAR* name, DWORD* length) override {
    return Text(u"Profile " + Short() + u" " + std::u16string(300, u'n'), name, length);
  }
  // 600 characters, and the test expects them back whole, so unlike the name the description must
  // not be cut.
  HRESULT GetDescription(WCHAR* text, DWORD* length) override { return Text(std::u16string(600, u'd'), text, length); }

 private:
  // The text form of a GUID starts with a brace, so the digits begin at position 1.
  std::u16string Short() const { return win::utf8_to_utf16(guid_to_string(id_).substr(1, 8)); }
  // `length` counts characters, not bytes, and includes the terminator. It holds the buffer size
  // on entry and the needed size on return, also when the buffer is too small, so a caller can
  // allocate and ask again.
  static HRESULT Text(const std::u16string& s, WCHAR* out, DWORD* length) {
    // A null buffer is refused and not taken as a size query, so the needed length is not reported
    // in that case.
    if (!out || !length) return E_POINTER;
    const DWORD need = DWORD(s.size() + 1);
    if (*length < need) {
      *length = need;
      return E_INVALIDARG;  // too small a buffer: nothing written
    }
    std::memcpy(out, s.c_str(), need * sizeof(WCHAR));
    *length = need;
    return S_OK;
  }
  GUID id_;
};

class TestProfileManager final : public CUnknown, public IWMProfileManager {
 public:
  TestProfileManager() : CUnknown("test profile manager") {}
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == IID_IWMProfileManager) return GetInterface(static_cast<IWMProfileManager*>(this), ppv);
    return CUnknown::NonDelegatingQueryInterface(riid, ppv);
  }
  HRESULT LoadProfileByID(REFGUID id, IWMProfile** profile) override {
    if (!profile) return E_POINTER;
    *profile = nullptr;
    // A null identifier never loads, whatever the set holds; the output pointer has already been
    // cleared by then.
    if (id == GUID_NULL || g_missing.count(id)) return E_FAIL;
    auto* p = new TestProfile(id);
    // Handing the object out through the query gives the caller the IWMProfile pointer together
    // with a reference it must release.
    return p->NonDelegatingQueryInterface(IID_IWMProfile, reinterpret_cast<void**>(profile));
  }
};

CUnknown* NewTestProfileManager(IUnknown*, HRESULT*) { return new TestProfileManager(); }
const CFactoryTemplate kManager[] = {
    {u"Test profile manager", &graph::CLSID_WMProfileManager, NewTestProfileManager, nullptr, nullptr}};

// Keeps the test manager registered for as long as the object lives. GetWmProfileInfo has to be
// called inside that time to find any profiles.
struct ManagerScope {
  explicit ManagerScope(std::set<GUID> missing) {
    g_missing = std::move(missing);
    com::RegisterBuiltinClasses(kManager, 1);
  }
  // Without this the class would stay registered, and the test that expects no profile manager
  // would find one.
  ~ManagerScope() { com::UnregisterBuiltinClass(graph::CLSID_WMProfileManager); }
};

std::unique_ptr<WmProfileListBlock> ProfileGarbage() {
  auto b = std::make_unique<WmProfileListBlock>();
  std::memset(b.get(), 0xAB, sizeof *b);
  return b;
}

}  // namespace

// The default's index counts loaded entries, not table rows. With everything loaded it is 30; when
// rows 3, 22 and 27 drop out before it, it moves to 30 - 3 = 27 and the count to 37 - 3 = 34. If
// the default itself is missing, the index falls back to 0.
TEST_F(FilterLists, ProfileListFollowsWhatLoadsAndFindsTheDefault) {
  struct Case {
    const char* what;
    std::set<GUID> missing;
    int count, def;
  } cases[] = {
      {"all load", {}, 37, 30},
      // Row 3 and the profile of rows 22 and 27 do not load: three entries fewer.
      {"some missing", {graph::WMProfile_V70_288VideoVoice, graph::WMProfile_V80_288Video}, 34, 27},
      {"default missing", {graph::WMProfile_V80_700NTSCVideo}, 36, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Declared inside the loop so that each case unregisters its manager before the next one
    // registers again.
    ManagerScope scope(c.missing);
    auto b = ProfileGarbage();
    CDShowHelper::GetWmProfileInfo(b.get());
    ASSERT_EQ(b->count, c.count);
    EXPECT_EQ(b->current, c.def);
    // An expected index of 0 stands for a missing default here, so entry 0 is then some other
    // profile and these values do not apply.
    if (c.def) {
      EXPECT_STREQ(b->entries[c.def].tableName, "WMProfile_V80_700NTSCVideo");
      EXPECT_EQ(b->entries[c.def].id, graph::WMProfile_V80_700NTSCVideo);
      EXPECT_STREQ(b->entries[c.def].shortDescription, "320 X 240, 44 kHz, Stereo");
      EXPECT_EQ(b->entries[c.def].kbps, 709);
    }
    const auto& e = b->entries[0];
    // The 17 characters are "Profile ", eight digits and a space. They tie the name to the
    // identifier stored in the same entry.
    EXPECT_EQ(std::string(e.name).substr(0, 17), "Profile " + guid_to_string(e.id).substr(1, 8) + " ");
    // The 317 characters are cut to 127, which leaves the last byte of the field for the
    // terminator.
    EXPECT_EQ(std::strlen(e.name), 127u);
    EXPECT_EQ(std::string(e.description), std::string(600, 'd'));
    // Entries past the count stay zero.
    const auto* tail = reinterpret_cast<const uint8_t*>(&b->entries[c.count]);
    const size_t tailSize = sizeof(graph::WmProfileEntry) * size_t(graph::kWmProfileSlots - c.count);
    // The block began as 0xAB bytes, so zeros here prove that the function cleared the unused
    // slots itself.
    EXPECT_EQ(std::count(tail, tail + tailSize, 0), std::ptrdiff_t(tailSize));
  }
  // The repeated rows list the same profile twice.
  ManagerScope scope({});
  auto b = ProfileGarbage();
  CDShowHelper::GetWmProfileInfo(b.get());
  // With all profiles loaded no row is skipped, so entry indexes equal table rows and the repeats
  // can be addressed directly.
  EXPECT_EQ(b->entries[27].id, b->entries[22].id);
  EXPECT_EQ(b->entries[28].id, b->entries[23].id);
}

// No ManagerScope is set up, so creating the manager fails. The function must still clear the
// whole block, not just the count.
TEST_F(FilterLists, ProfileListAllZeroWithoutProfileManager) {
  auto b = ProfileGarbage();
  CDShowHelper::GetWmProfileInfo(b.get());
  const auto* p = reinterpret_cast<const uint8_t*>(b.get());
  EXPECT_EQ(std::count(p, p + sizeof *b, 0), std::ptrdiff_t(sizeof *b));
}

// ---- decoder choices ----

TEST(DecoderFilterGroups, OutOfRangeIndexesGiveNothing) {
  graph::CDecoderFilterGroup g;
  // Zero-initialised, so the name of an entry that is not filled in reads as an empty string.
  auto* e = new graph::DecoderFilterEntry{};
  std::strcpy(e->name, "Outside Decoder");
  ASSERT_TRUE(g.AddVideoDecoder(e));
  // Starts at 1 because slot 0 already holds the named entry; the loop fills the group exactly.
  for (int i = 1; i < graph::kMaxGroupDecoders; ++i) ASSERT_TRUE(g.AddVideoDecoder(new graph::DecoderFilterEntry{}));
  EXPECT_FALSE(g.AddVideoDecoder(new graph::DecoderFilterEntry{}));  // full: freed, not kept
  // Index 1 is a filled slot with an empty name, while -1 and 16 lie outside the array. The result
  // is an empty string in these cases, never null.
  struct Case {
    int index;
    const char* name;
  } names[] = {{0, "Outside Decoder"}, {-1, ""}, {16, ""}, {1, ""}};
  for (const Case& c : names) EXPECT_STREQ(g.GetVideoDecoderName(c.index), c.name) << c.index;
  EXPECT_STREQ(g.GetAudioDecoderName(0), "");
  // The index is a plain public field that takes any value, so the getter has to check its range
  // on each read.
  g.currentVideo = -1;
  EXPECT_EQ(g.GetCurrentVideoDecoder(), nullptr);
  g.currentVideo = 0;
  EXPECT_EQ(g.GetCurrentVideoDecoder(), e);
  g.currentVideo = 16;
  EXPECT_EQ(g.GetCurrentVideoDecoder(), nullptr);
  g.Clear();
  EXPECT_EQ(g.videoCount, 0u);
  g.currentVideo = 0;
  EXPECT_EQ(g.GetCurrentVideoDecoder(), nullptr);

  graph::CDecoderFilterList list;
  EXPECT_EQ(list.GetCurrentGroup(), nullptr);
  auto* group = new graph::CDecoderFilterGroup;
  group->AddAudioDecoder(new graph::DecoderFilterEntry{});
  ASSERT_TRUE(list.AddGroup(group));
  // `current` was not touched, so the first group added at index 0 becomes the current one.
  EXPECT_EQ(list.GetCurrentGroup(), group);
  list.current = 1;
  EXPECT_EQ(list.GetCurrentGroup(), nullptr);
  // Called with the index at 1, so the zero checked below shows that Clear resets the selection as
  // well as the count.
  list.Clear();
  EXPECT_EQ(list.count, 0u);
  EXPECT_EQ(list.current, 0);
}

// With the suite's compressors installed, both defaults resolve to their entries.
TEST_F(FilterLists, InstalledCompressorsResolveTheDefaults) {
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  // Must come before the std::string below, which may not be built from a null pointer.
  ASSERT_NE(plugins, nullptr);
  // Registration runs in a child process, so its results reach this test only through the stored
  // registry, not through memory.
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " " +
                    vt::shell_quote(std::string(plugins) + "/VantraCompressors.so") + " >/dev/null 2>&1"),
            0);
  // Adds an entry besides the default, so the video list cannot pass merely by holding a single
  // name.
  RegisterCompressor("Outside Video Codec", CLSID_VideoCompressorCategory);
  for (int audio : {0, 1}) {
    auto b = Garbage();
    CDShowHelper::GetVideoCompressorList(b.get(), audio);
    ASSERT_GE(b->count, 1);
    ASSERT_LT(b->current, b->count);
    EXPECT_STREQ(b->names[b->current], audio ? "PCM" : "DV Video Encoder");
  }
}
