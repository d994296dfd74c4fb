// Filter registration, the device enumerator, the filter mapper, and a filter plug-in that
// registers itself and is used by class identifier from another process.
#include <gtest/gtest.h>

#include "com/oleauto.h"
#include "dshow/filters.h"
#include "dshow/setup.h"
#include "dshowtest/test_filter.h"
#include "registry/reg_key.h"
#include "vantra/testing.h"

using vantra::registry::RegKey;
using vantra::testing::run;
using vantra::testing::shell_quote;

namespace {

// Tests registration through three routes that share one registry: the register program acting on
// a plug-in, the dshow functions called directly, and the filter mapper. What they write is read
// back through registry keys, decoded filter records, the device enumerator's monikers and a
// client process. Googletest builds a new fixture, and with it a new home, for each test, and the
// exact counts and lists below rely on no entries being carried over from another test.
class Registration : public ::testing::Test {
 protected:
  vantra::testing::TempHome home;
};

// Entries are grouped by category first and by filter second, below HKEY_CLASSES_ROOT. The same
// filter in another category would have another path.
std::string InstancePath(REFCLSID clsid) {
  return "CLSID\\" + guid_to_string(CLSID_LegacyAmFilterCategory) + "\\Instance\\" + guid_to_string(clsid);
}

// The client runs before and after registration, so its success can be put down to the entry made
// in between. The last step removes the entry through the same program and checks that its key is
// gone.
TEST_F(Registration, PluginRegistersItselfAndAnotherProcessUsesIt) {
  const std::string client = shell_quote(VANTRA_TEST_CLIENT);
  const std::string tool = shell_quote(VANTRA_REGISTER_PROGRAM);
  const std::string plugin = shell_quote(VANTRA_TEST_PLUGIN);
  std::string out;
  EXPECT_EQ(run(client, &out), 1) << out;  // nothing registered: no converter to insert

  // Error output is merged into out so that a failure message shows it. The client runs without
  // the redirection, as its standard output is compared as a whole.
  ASSERT_EQ(run(tool + " " + plugin + " 2>&1", &out), 0) << out;
  RegKey key(HKEY_CLASSES_ROOT, InstancePath(CLSID_VantraTestStride), false);
  EXPECT_EQ(key.ReadString("FriendlyName", ""), "Vantra Test Stride Converter");
  EXPECT_EQ(key.ReadDword("Merit", 0), MERIT_NORMAL);
  out.clear();
  EXPECT_EQ(run(client, &out), 0) << out;
  // Code 1 is EC_COMPLETE, so the graph reached its end rather than stopping on an error.
  EXPECT_EQ(out, "listed 1 inserted 1 code 1 same 1\n");

  ASSERT_EQ(run(tool + " --unregister " + plugin + " 2>&1", &out), 0) << out;
  EXPECT_FALSE(RegKey(HKEY_CLASSES_ROOT).KeyExists(InstancePath(CLSID_VantraTestStride)));
}

// Builds a filter with one stream input of the given subtype and one video output whose null
// subtype stands for any. Tests vary only the class, merit and subtype.
dshow::RegFilter Sample(REFCLSID clsid, DWORD merit, const GUID& sub) {
  dshow::RegFilter f;
  f.clsid = clsid;
  f.name = u"Sample filter";
  f.merit = merit;
  f.categories = {CLSID_LegacyAmFilterCategory};
  dshow::RegPin in;
  in.name = u"In";
  in.types = {{MEDIATYPE_Stream, sub}};
  dshow::RegPin out;
  out.name = u"Out";
  out.output = true;
  out.many = true;
  out.types = {{MEDIATYPE_Video, GUID_NULL}};
  f.pins = {in, out};
  return f;
}

constexpr GUID kA = guid("0DA70000-0000-4000-8000-00000000000A");
constexpr GUID kB = guid("0DA70000-0000-4000-8000-00000000000B");

TEST_F(Registration, FilterDataRoundTripsAndDamagedEntriesAreSkipped) {
  ASSERT_EQ(dshow::RegisterFilter(Sample(kA, MERIT_NORMAL, MEDIASUBTYPE_MPEG2_TRANSPORT)), S_OK);
  ASSERT_EQ(dshow::RegisterFilter(Sample(kB, MERIT_PREFERRED, MEDIASUBTYPE_MPEG2_PROGRAM)), S_OK);
  auto all = dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory);
  ASSERT_EQ(all.size(), 2u);
  // The order of the list is not assumed; the entry is picked by its class.
  const dshow::RegFilter& a = all[0].clsid == kA ? all[0] : all[1];
  EXPECT_EQ(a.name, u"Sample filter");
  EXPECT_EQ(a.merit, MERIT_NORMAL);
  ASSERT_EQ(a.pins.size(), 2u);
  EXPECT_TRUE(a.pins[1].output && a.pins[1].many);
  EXPECT_EQ(a.pins[0].types[0].minor, MEDIASUBTYPE_MPEG2_TRANSPORT);

  // Every truncation of the record is refused.
  auto data = dshow::EncodeFilterData(a);
  for (size_t n = 0; n < data.size(); ++n) {
    dshow::RegFilter f;
    EXPECT_FALSE(dshow::DecodeFilterData(data.data(), n, &f)) << n;
  }
  // Nine bytes of the first filter's record overwrite the second's, a truncation like those
  // refused above. The listing then has to drop that entry and still return the intact one.
  RegKey(HKEY_CLASSES_ROOT, InstancePath(kB), false).WriteBinary("FilterData", data.data(), 9);
  all = dshow::RegisteredFilters(CLSID_LegacyAmFilterCategory);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].clsid, kA);
  EXPECT_EQ(dshow::UnregisterFilter(CLSID_LegacyAmFilterCategory, kA), S_OK);
  // Removing an entry that is already gone counts as success with S_FALSE, so a repeated
  // unregister is not an error.
  EXPECT_EQ(dshow::UnregisterFilter(CLSID_LegacyAmFilterCategory, kA), S_FALSE);
}

TEST_F(Registration, DeviceEnumeratorListsCategoriesWithPropertyBags) {
  ComPtr<ICreateDevEnum> devenum;
  ASSERT_EQ(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, devenum), S_OK);
  ComPtr<IEnumMoniker> e;
  // An empty category yields S_FALSE and no enumerator. SUCCEEDED accepts that code, so callers
  // must test for S_OK or check the pointer before using it.
  EXPECT_EQ(devenum->CreateClassEnumerator(KSCATEGORY_TVTUNER, e.put(), 0), S_FALSE);
  EXPECT_FALSE(e);

  const std::string path = "\\\\?\\pci#ven_14f1&dev_8800#0001#{a799a800-a46d-11d0-a18c-00a02401dcd4}\\tuner";
  // The provider is asked once a category is enumerated and returns its entry for tuners alone. It
  // captures path by reference, so it has to be removed before path goes out of scope.
  int token = dshow::AddDeviceProvider([&](REFCLSID cat) {
    std::vector<dshow::DeviceEntry> out;
    if (cat == KSCATEGORY_TVTUNER)
      out.push_back({"Oska Tuner", path, GUID_NULL, [](IBaseFilter** pp) {
                       // Binding the moniker runs this factory; a null renderer lets that succeed
                       // without a tuner present.
                       return dshow::CreateNullRenderer(nullptr, IID_IBaseFilter, reinterpret_cast<void**>(pp));
                     }});
    return out;
  });
  ASSERT_EQ(devenum->CreateClassEnumerator(KSCATEGORY_TVTUNER, e.put(), 0), S_OK);
  IMoniker* m = nullptr;
  ASSERT_EQ(e->Next(1, &m, nullptr), S_OK);
  ComPtr<IMoniker> mk = ComPtr<IMoniker>::attach(m);
  ComPtr<IPropertyBag> bag;
  ASSERT_EQ(mk->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
  com::Variant name, dev;
  ASSERT_EQ(bag->Read(u"FriendlyName", name.get(), nullptr), S_OK);
  ASSERT_EQ(bag->Read(u"DevicePath", dev.get(), nullptr), S_OK);
  EXPECT_EQ(com::bstr_to_utf8(name->bstrVal), "Oska Tuner");
  EXPECT_EQ(com::bstr_to_utf8(dev->bstrVal), path);
  ComPtr<IBaseFilter> f;
  EXPECT_EQ(mk->BindToObject(nullptr, nullptr, IID_IBaseFilter, f.put_void()), S_OK);
  EXPECT_EQ(e->Next(1, &m, nullptr), S_FALSE);
  dshow::RemoveDeviceProvider(token);

  // The system filters are listed as registered software filters, creatable by class.
  ASSERT_EQ(devenum->CreateClassEnumerator(CLSID_LegacyAmFilterCategory, e.put(), 0), S_OK);
  bool nullRenderer = false;
  while (e->Next(1, &m, nullptr) == S_OK) {
    // Assigning to mk releases the moniker of the previous pass, and attach takes over the new
    // one's reference without adding another.
    mk = ComPtr<IMoniker>::attach(m);
    mk->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
    com::Variant n;
    bag->Read(u"FriendlyName", n.get(), nullptr);
    nullRenderer = nullRenderer || com::bstr_to_utf8(n->bstrVal) == "Null Renderer";
  }
  EXPECT_TRUE(nullRenderer);
  ComPtr<IBaseFilter> tee;
  EXPECT_EQ(CoCreateInstance(CLSID_VelmoInfTee, nullptr, CLSCTX_INPROC_SERVER, tee), S_OK);
  CLSID cls{};
  // The class reported by the filter has to be the one it was created by, or a caller that stores
  // the class could not recreate it.
  tee->GetClassID(&cls);
  EXPECT_EQ(cls, CLSID_VelmoInfTee);
}

// Collects friendly names in enumeration order. A null enumerator gives an empty list, so a search
// without matches needs no special handling by the caller.
std::vector<std::string> Names(IEnumMoniker* e) {
  std::vector<std::string> out;
  IMoniker* m = nullptr;
  while (e && e->Next(1, &m, nullptr) == S_OK) {
    ComPtr<IMoniker> mk = ComPtr<IMoniker>::attach(m);
    ComPtr<IPropertyBag> bag;
    mk->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void());
    com::Variant n;
    bag->Read(u"FriendlyName", n.get(), nullptr);
    out.push_back(com::bstr_to_utf8(n->bstrVal));
  }
  return out;
}

TEST_F(Registration, MapperMatchesPinTypesAndMerit) {
  ComPtr<IFilterMapper2> mapper;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, mapper), S_OK);
  const AMOVIESETUP_MEDIATYPE h264[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_H264}};
  const AMOVIESETUP_MEDIATYPE anyVideo[] = {{&MEDIATYPE_Video, &GUID_NULL}};
  const AMOVIESETUP_MEDIATYPE rgb[] = {{&MEDIATYPE_Video, &MEDIASUBTYPE_RGB32}};
  // Of the four flags after the pin name, the second marks an output pin. The pin, type and GUID
  // arrays are linked by pointer, so they must stay alive until RegisterFilter returns.
  const REGFILTERPINS decoderPins[] = {{u"In", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, h264},
                                       {u"Out", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, rgb}};
  const REGFILTERPINS anyPins[] = {{u"In", FALSE, FALSE, FALSE, FALSE, nullptr, nullptr, 1, anyVideo},
                                   {u"Out", FALSE, TRUE, FALSE, FALSE, nullptr, nullptr, 1, rgb}};
  const REGFILTER2 decoder{1, MERIT_NORMAL, 2, decoderPins};
  // This filter takes any video, but at a merit below the decoder's. That lets the cases below
  // exclude it in two ways: by an exact search or by a higher merit floor.
  const REGFILTER2 generic{1, MERIT_DO_NOT_USE, 2, anyPins};
  ASSERT_EQ(mapper->RegisterFilter(kA, u"Decoder", nullptr, &CLSID_LegacyAmFilterCategory, nullptr, &decoder), S_OK);
  ASSERT_EQ(mapper->RegisterFilter(kB, u"Generic", nullptr, &CLSID_LegacyAmFilterCategory, nullptr, &generic), S_OK);

  struct Case {
    BOOL exact;
    DWORD merit;
    GUID sub;
    std::vector<std::string> want;
  } cases[] = {
      {FALSE, MERIT_DO_NOT_USE, MEDIASUBTYPE_H264, {"Decoder", "Generic"}},
      {TRUE, MERIT_DO_NOT_USE, MEDIASUBTYPE_H264, {"Decoder"}},  // wildcards need a non-exact search
      {FALSE, MERIT_NORMAL, MEDIASUBTYPE_H264, {"Decoder"}},
      {TRUE, MERIT_DO_NOT_USE, MEDIASUBTYPE_MPEG2_VIDEO, {}},
  };
  // Results are compared as ordered lists, so the first case also expects the decoder, with the
  // higher merit, ahead of the generic filter. In the last case the decoder has the wrong subtype
  // and the exact search rules out the wildcard, leaving nothing.
  for (auto& c : cases) {
    // Each array holds one pair of major type and subtype, and the count passed to the mapper is
    // in pairs, so it is 1 rather than 2.
    GUID in[2] = {MEDIATYPE_Video, c.sub};
    GUID out[2] = {MEDIATYPE_Video, MEDIASUBTYPE_RGB32};
    ComPtr<IEnumMoniker> e;
    ASSERT_EQ(mapper->EnumMatchingFilters(e.put(), 0, c.exact, c.merit, TRUE, 1, in, nullptr, nullptr, FALSE, TRUE, 1,
                                          out, nullptr, nullptr),
              S_OK);
    // Only the two filters of this test (the tees, which take any type, match loose searches too).
    std::vector<std::string> got;
    for (auto& n : Names(e.get()))
      if (n == "Decoder" || n == "Generic") got.push_back(n);
    EXPECT_EQ(got, c.want) << c.exact << " " << c.merit;
  }
}

}  // namespace
