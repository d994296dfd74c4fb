// Graph, device, filter, pin and connection operations of the graph utilities.
#include "graph/dshow_helper.h"

#include "bag_text.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include "com/com.h"
#include "com/oleauto.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/setup.h"
#include "win/text.h"

namespace graph {

namespace {

// A platform name (wide, at most `limit` units) as UTF-8.
std::string NameOf(const WCHAR* wide, size_t limit = MAX_PIN_NAME) {
  // The limit keeps the read inside the fixed arrays of the platform's info structures, whose
  // names run to at most 128 wide characters.
  return win::utf16_to_utf8(win::field_view(wide, limit));
}

// The comparison is case-sensitive. An empty needle is found in any text, while a null one must be
// caught by the caller, since find() would read through it.
bool Contains(const std::string& hay, const char* needle) { return hay.find(needle) != std::string::npos; }

struct PinIt {
  // Visits the pins of `direction` in enumeration order; pins whose direction cannot be read
  // are skipped. `fn` returns true to stop (keeping its own reference when it wants one).
  template <class Fn>
  static void ForEach(IBaseFilter* filter, int direction, Fn fn) {
    // A null filter has no pins to visit, so the searches built on this end as "not found" and
    // their callers need no check of their own.
    if (!filter) return;
    ComPtr<IEnumPins> pins;
    if (FAILED(filter->EnumPins(pins.put())) || !pins) return;
    pins->Reset();
    for (;;) {
      ComPtr<IPin> pin;
      ULONG got = 0;
      if (pins->Next(1, pin.put(), &got) != S_OK || got != 1) return;
      PIN_DIRECTION dir;
      if (FAILED(pin->QueryDirection(&dir))) continue;
      // PIN_DIRECTION is 0 for input and 1 for output, which is why callers can pass PINDIR_INPUT
      // or PINDIR_OUTPUT as a plain int.
      if (static_cast<int>(dir) != direction) continue;
      // The smart pointer goes by reference so that `fn` can detach it and keep the pin. A pin
      // left in place is released at the end of this pass.
      if (fn(pin)) return;
    }
  }
};

bool PinName(IPin* pin, std::string* name) {
  PIN_INFO info{};
  if (FAILED(pin->QueryPinInfo(&info))) return false;
  // QueryPinInfo adds a reference to the owning filter. Without this release each name lookup
  // would keep the filter alive for good.
  if (info.pFilter) info.pFilter->Release();
  *name = NameOf(info.achName);
  return true;
}

// Calls `fn` with each media type the pin offers until it returns true.
template <class Fn>
bool AnyMediaType(IPin* pin, Fn fn) {
  // A null pin offers nothing, so the PinHas... tests and GetPinAudioType answer 0 for it.
  if (!pin) return false;
  ComPtr<IEnumMediaTypes> types;
  if (FAILED(pin->EnumMediaTypes(types.put())) || !types) return false;
  types->Reset();
  for (;;) {
    AM_MEDIA_TYPE* mt = nullptr;
    ULONG got = 0;
    if (types->Next(1, &mt, &got) != S_OK || got != 1 || !mt) return false;
    bool hit = fn(*mt);
    // The enumerator allocates each media type and the receiver frees it. This happens before the
    // result is looked at, so `fn` must copy what it needs and not keep a pointer into the type.
    DeleteMediaType(mt);
    if (hit) return true;
  }
}

// Only the subtype is compared; the major type plays no part.
bool OffersSubtype(IPin* pin, const GUID& subtype) {
  return AnyMediaType(pin, [&](const AM_MEDIA_TYPE& mt) { return mt.subtype == subtype; });
}

// ConnectedTo fails on a free pin. On a connected one it adds a reference to the peer, which the
// smart pointer gives back.
bool IsConnected(IPin* pin) {
  ComPtr<IPin> peer;
  return SUCCEEDED(pin->ConnectedTo(peer.put())) && peer;
}

// One device of a category with its property-bag texts.
struct Device {
  ComPtr<IMoniker> moniker;
  std::string friendlyName;  // empty with `hasName` false when unreadable
  bool hasName = false;
  // Empty with `hasPath` false when the property cannot be read as text, or when the visit asked
  // for no paths.
  std::string devicePath;
  bool hasPath = false;
};

// Visits the devices of a category in enumeration order until `fn` returns true.
template <class Fn>
bool ForEachDevice(const GUID& category, size_t nameUnits, size_t pathUnits, Fn fn) {
  // A false result covers both a failed enumeration and one in which `fn` accepted no device, so
  // callers cannot tell the two apart.
  ComPtr<ICreateDevEnum> devices;
  if (FAILED(CoCreateInstance(CLSID_SystemDeviceEnum, nullptr, CLSCTX_INPROC_SERVER, devices)) || !devices)
    return false;
  ComPtr<IEnumMoniker> monikers;
  // An empty category yields S_FALSE, a success code, with no enumerator. Comparing with S_OK
  // therefore matters; SUCCEEDED alone would let that case through.
  if (devices->CreateClassEnumerator(category, monikers.put(), 0) != S_OK || !monikers) return false;
  monikers->Reset();
  for (;;) {
    Device d;
    ULONG got = 0;
    if (monikers->Next(1, d.moniker.put(), &got) != S_OK || got != 1) return false;
    ComPtr<IPropertyBag> bag;
    // A device whose property bag cannot be opened is passed over and never reaches `fn`, so it
    // takes no place in counts or indexes.
    if (FAILED(d.moniker->BindToStorage(nullptr, nullptr, iid_of<IPropertyBag>, bag.put_void())) || !bag) continue;
    d.hasName = ReadBagText(bag.get(), u"FriendlyName", nameUnits, &d.friendlyName);
    // Passing 0 for `pathUnits` skips reading the path, for callers that look at names only.
    if (pathUnits) d.hasPath = ReadBagText(bag.get(), u"DevicePath", pathUnits, &d.devicePath);
    if (fn(d)) return true;
  }
}

// Binds a matching device; true (filter set) only when binding returned exactly S_OK.
bool Bind(Device& d, IBaseFilter** filter) {
  // The result goes through a local pointer so that `*filter` stays as it was when binding fails
  // and the search can go on to the next device.
  IBaseFilter* f = nullptr;
  HRESULT hr = d.moniker->BindToObject(nullptr, nullptr, iid_of<IBaseFilter>, reinterpret_cast<void**>(&f));
  if (hr != S_OK || !f) {
    if (f) f->Release();
    return false;
  }
  *filter = f;
  return true;
}

bool NameMatches(const std::string& have, const char* want, int exact) {
  // No text means no restriction. Otherwise `exact` asks for equality, and without it the wanted
  // text may stand anywhere in the name.
  if (!want || !*want) return true;
  return exact ? have == want : Contains(have, want);
}

}  // namespace

// ---- graph objects ----

int CDShowHelper::CreateFilterGraph(IGraphBuilder** graph) {
  if (!graph) return 0;
  // `*graph` is looked at only after the call succeeded, thanks to the order of the &&. The caller
  // owns the reference it receives.
  return SUCCEEDED(CoCreateInstance(CLSID_FilterGraph, nullptr, CLSCTX_INPROC, iid_of<IGraphBuilder>,
                                    reinterpret_cast<void**>(graph))) &&
                 *graph
             ? 1
             : 0;
}

int CDShowHelper::CreateCaptureGraphBuilder(ICaptureGraphBuilder2** builder) {
  if (!builder) return 0;
  return SUCCEEDED(CoCreateInstance(CLSID_CaptureGraphBuilder2, nullptr, CLSCTX_INPROC,
                                    iid_of<ICaptureGraphBuilder2>, reinterpret_cast<void**>(builder))) &&
                 *builder
             ? 1
             : 0;
}

// The interface comes from the lent graph with a reference of its own, which the caller must
// release.
int CDShowHelper::GetMediaEventEx(IMediaEventEx** events) {
  if (!graph_ || !events) return 0;
  return SUCCEEDED(graph_->QueryInterface(iid_of<IMediaEventEx>, reinterpret_cast<void**>(events))) && *events ? 1
                                                                                                                : 0;
}

// ---- device filters ----

int CDShowHelper::CreateKsFilter(const GUID& category, const char* name, IBaseFilter** filter, int exact) {
  if (!filter) return 0;
  // Names are cut to an 80-character field before comparing, so an exact match needs a wanted name
  // of at most 79. The path is read just for the trace.
  bool found = ForEachDevice(category, 80, 128, [&](Device& d) {
    // A device without a readable name is refused even when no name is asked for; CreateKsFilter2
    // accepts it in that case.
    if (!d.hasName || !NameMatches(d.friendlyName, name, exact)) return false;
    // A match that cannot be bound does not end the search: a later device with a fitting name
    // still gets its turn.
    if (!Bind(d, filter)) return false;
    DebugPrint("CDshowHelper::CreateKsFilter() devicePath=%s\n", d.devicePath.c_str());
    return true;
  });
  return found ? 1 : 0;
}

int CDShowHelper::CreateKsFilter2(const GUID& category, const char* text, IBaseFilter** filter, int byDevicePath) {
  if (!filter) return 0;
  *filter = nullptr;
  bool found = ForEachDevice(category, 256, 256, [&](Device& d) {
    const std::string& have = byDevicePath ? d.devicePath : d.friendlyName;
    bool readable = byDevicePath ? d.hasPath : d.hasName;
    // With null or empty text the first device that binds wins, whether or not its text was
    // readable. With text given, an unreadable property rules the device out.
    if (text && *text && (!readable || !Contains(have, text))) return false;
    return Bind(d, filter);
  });
  return found ? 1 : 0;
}

int CDShowHelper::CreateKsFilterByPathAndName(const GUID& category, const char* path, const char* name,
                                              IBaseFilter** filter) {
  // At least one criterion is required, since with neither the first device of the category would
  // be taken. When both are given, the same device must satisfy both.
  if (!filter || (!path && !name)) return 0;
  bool found = ForEachDevice(category, 256, 256, [&](Device& d) {
    if (path && !(d.hasPath && Contains(d.devicePath, path))) return false;
    if (name && !(d.hasName && Contains(d.friendlyName, name))) return false;
    return Bind(d, filter);
  });
  return found ? 1 : 0;
}

int CDShowHelper::CountKsFilters(const GUID& category, const char* name) {
  int count = 0;
  // Returning false for each device drives the visit to the end of the category. Nothing is bound,
  // so a device counts even if its filter could not be created.
  ForEachDevice(category, 80, 0, [&](Device& d) {
    if (d.hasName && NameMatches(d.friendlyName, name, 0)) ++count;
    return false;
  });
  return count;
}

int CDShowHelper::GetKsFilterInfo(const GUID& category, int index, char* name, char* devicePath, int* second) {
  if (second) *second = 0;
  if (!name) return 0;
  // `name` is both input and output: the text to look for on entry, the full friendly name on
  // return. The copy keeps the search text apart from the buffer that is overwritten.
  std::string want = name;
  int seen = 0;
  // A dual-tuner board shows two filters of one device (one driver key); the later one is the
  // second tuner when the board's DriverData names a second UI number ("OskaUINumber2").
  auto boardKey = [](const std::string& path) { return path.substr(0, path.rfind('#')); };
  std::vector<std::string> boards;
  bool found = ForEachDevice(category, 80, 256, [&](Device& d) {
    if (!d.hasName || !NameMatches(d.friendlyName, want.c_str(), 0)) return false;
    // The key is the path up to its last '#'. Paths ending in "#3&1#ts" and "#3&1#ts2" both give a
    // key ending in "#3&1", so the two filters count as one board.
    std::string board = boardKey(d.devicePath);
    // The lookup must come before the push_back below, or each device would find its own key and
    // look like a second tuner.
    bool later = std::find(boards.begin(), boards.end(), board) != boards.end();
    boards.push_back(board);
    // `index` counts from 0 over the devices whose name matches. The board key is already stored
    // by now, so skipped devices still mark later ones: with "ts" and "ts2" of one board, index 1
    // passes over the first and finds `later` true.
    if (seen++ != index) return false;
    if (devicePath) win::copy_field(devicePath, 256, d.devicePath);
    win::copy_field(name, 80, d.friendlyName);
    DWORD ui2 = 0;
    // GetDriverDataValue is an instance method and this one is static, so a temporary helper
    // without a graph makes the call. Its result decides; the number read is not examined.
    CDShowHelper helper;
    if (second && later && helper.GetDriverDataValue(d.devicePath.c_str(), "OskaUINumber2", &ui2)) *second = 1;
    return true;
  });
  return found ? 1 : 0;
}

// Common end of the AddKsFilter methods: `createName` appears in messages, `addName` becomes the
// filter's name in the graph. `showErrors` governs the creation message only.
int CDShowHelper::AddDeviceFilter(IBaseFilter* /*created*/, int found, const char* createName, const char* addName,
                                  IBaseFilter** filter, int showErrors) {
  if (!found) {
    if (showErrors) ErrorMessageBox("DShowHelper::CreateKsFilter() %s creation failed", createName ? createName : "");
    return 0;
  }
  // The graph takes wide names, so the UTF-8 text is converted and then cut to the fixed field.
  std::u16string wide = win::utf8_to_utf16(addName ? addName : "");
  WCHAR wname[256];
  win::copy_field(wname, 256, wide);
  if (FAILED(graph_->AddFilter(*filter, wname))) {
    ErrorMessageBox("DShowHelper::AddKsFilter() add %s failed", createName ? createName : "");
    return 0;
  }
  return 1;
}

int CDShowHelper::AddKsFilter(const GUID& category, const char* name, IBaseFilter** filter, int exact,
                              int showErrors) {
  if (!graph_ || !filter) return 0;
  // A filter already held counts as success and nothing is created or added. Callers must
  // therefore start with a null pointer; in return, repeated calls do no harm.
  if (*filter) return 1;
  int found = CreateKsFilter(category, name, filter, exact);
  // Only the name given to the graph is cut. The device search above uses the full text.
  std::string cut = CutTo(name ? name : "", MAX_FILTER_NAME);
  return AddDeviceFilter(*filter, found, name, cut.c_str(), filter, showErrors);
}

int CDShowHelper::AddKsFilter2(const GUID& category, const char* text, IBaseFilter** filter, int byDevicePath,
                               int showErrors) {
  if (!graph_ || !filter) return 0;
  if (*filter) return 1;
  int found = CreateKsFilter2(category, text, filter, byDevicePath);
  // The search text doubles as the graph name, so a filter found by device path is listed in the
  // graph under that path text.
  return AddDeviceFilter(*filter, found, text, text, filter, showErrors);
}

int CDShowHelper::AddKsFilterByPathAndName(const GUID& category, const char* path, const char* name,
                                           IBaseFilter** filter, int showErrors) {
  if (!graph_ || !filter) return 0;
  if (*filter) return 1;
  int found = CreateKsFilterByPathAndName(category, path, name, filter);
  // Messages prefer the friendly name, while the graph name prefers the path, which can tell apart
  // boards that share a friendly name.
  return AddDeviceFilter(*filter, found, name ? name : path, path ? path : name, filter, showErrors);
}

// ---- filters by class identifier ----

int CDShowHelper::AddFilter(const CLSID& clsid, const char* name, IBaseFilter** filter) {
  // Same as AddFilterEx with the message boxes switched on.
  return AddFilterEx(clsid, name, filter, 1);
}

int CDShowHelper::AddFilterEx(const CLSID& clsid, const char* name, IBaseFilter** filter, int showErrors) {
  if (!graph_ || !filter) return 0;
  if (*filter) return 1;
  const char* shown = name ? name : "";
  HRESULT hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC, iid_of<IBaseFilter>, reinterpret_cast<void**>(filter));
  if (FAILED(hr) || !*filter) {
    // Here `showErrors` silences both failures, creation and adding, unlike in the device filter
    // methods.
    if (showErrors) ErrorMessageBox("DShowHelper::CreateFilter() %s creation failed", shown);
    return 0;
  }
  WCHAR wname[MAX_FILTER_NAME];
  win::copy_field(wname, MAX_FILTER_NAME, std::string_view(shown));
  if (FAILED(graph_->AddFilter(*filter, wname))) {
    if (showErrors) ErrorMessageBox("DShowHelper::AddFilter() add %s failed", shown);
    return 0;
  }
  return 1;
}

// ---- filters in a graph ----

namespace {
// Returns the first filter in the graph's enumeration order whose name `match` accepts, or null.
// The caller owns the reference.
template <class Fn>
IBaseFilter* FirstFilter(IFilterGraph* graph, Fn match) {
  if (!graph) return nullptr;
  ComPtr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.put())) || !filters) return nullptr;
  filters->Reset();
  for (;;) {
    ComPtr<IBaseFilter> f;
    ULONG got = 0;
    if (filters->Next(1, f.put(), &got) != S_OK || got != 1) return nullptr;
    FILTER_INFO info{};
    if (FAILED(f->QueryFilterInfo(&info))) continue;
    // QueryFilterInfo adds a reference to the graph. Left unreleased, it would keep the graph from
    // ever being destroyed.
    if (info.pGraph) info.pGraph->Release();
    if (match(NameOf(info.achName, MAX_FILTER_NAME))) return f.detach();
  }
}
}  // namespace

IBaseFilter* CDShowHelper::FindFilterByName(IFilterGraph* graph, const char* text1, const char* text2) {
  // Both texts are tried on each filter in turn, so `text1` has no priority: an earlier filter
  // containing `text2` wins over a later one containing `text1`.
  return FirstFilter(graph, [&](const std::string& n) {
    return (text1 && Contains(n, text1)) || (text2 && Contains(n, text2));
  });
}

int CDShowHelper::FindFilterByExactName(IFilterGraph* graph, const char* name1, const char* name2,
                                        IBaseFilter** filter) {
  if (!filter) return 0;
  // Graph names live in 128-character fields, so a longer `name1` is cut likewise before the
  // comparison. `name2` is compared as given.
  std::string first = name1 ? CutTo(name1, 128) : std::string();
  IBaseFilter* f = FirstFilter(graph, [&](const std::string& n) {
    return (name1 && n == first) || (name2 && n == name2);
  });
  *filter = f;
  return f ? 1 : 0;
}

// ---- pins ----

int CDShowHelper::PinResult(IPin* found, IPin** pin) {
  // Takes over the caller's reference to `found`. On failure `*pin` becomes null, and with a null
  // `pin` the call merely tests whether such a pin exists.
  if (pin) *pin = found;
  else if (found) found->Release();
  if (!found) {
    error_.SetErrorCode(kErrorCannotFindPin);
    return 0;
  }
  return 1;
}

int CDShowHelper::GetPin(IBaseFilter* filter, int direction, int index, IPin** pin) {
  int i = 0;
  IPin* found = nullptr;
  PinIt::ForEach(filter, direction, [&](ComPtr<IPin>& p) {
    // The index counts from 0 over pins of the wanted direction only. For a filter with pins In,
    // Video and Audio, output index 1 is Audio.
    if (i++ != index) return false;
    found = p.detach();
    return true;
  });
  return PinResult(found, pin);
}

int CDShowHelper::GetUnconnectedPin(IBaseFilter* filter, int direction, IPin** pin) {
  IPin* found = nullptr;
  PinIt::ForEach(filter, direction, [&](ComPtr<IPin>& p) {
    // Passes over connected pins and takes the first free one; if all are taken, the result is the
    // pin error.
    if (IsConnected(p.get())) return false;
    found = p.detach();
    return true;
  });
  return PinResult(found, pin);
}

int CDShowHelper::FindPin(IBaseFilter* filter, int direction, const char* name, IPin** pin, int partial) {
  IPin* found = nullptr;
  PinIt::ForEach(filter, direction, [&](ComPtr<IPin>& p) {
    // Without a name the first pin of the direction is taken, connected or not. With one, a pin
    // whose name cannot be read is passed over.
    if (name && *name) {
      std::string n;
      if (!PinName(p.get(), &n)) return false;
      if (partial ? !Contains(n, name) : n != name) return false;
    }
    found = p.detach();
    return true;
  });
  return PinResult(found, pin);
}

int CDShowHelper::GetPinByMediaType(IPin** pin, IBaseFilter* filter, const GUID& major, int direction, char* name) {
  IPin* found = nullptr;
  PinIt::ForEach(filter, direction, [&](ComPtr<IPin>& p) {
    // GUID_NULL accepts the first pin of the direction without looking at its types.
    if (major != GUID_NULL) {
      bool first = true, hit = false;
      AnyMediaType(p.get(), [&](const AM_MEDIA_TYPE& mt) {
        if (first) hit = mt.majortype == major;
        first = false;
        return true;  // only the first type counts
      });
      // `hit` stays false for a pin that offers no types, so such a pin never matches a given
      // major type.
      if (!hit) return false;
    }
    found = p.detach();
    return true;
  });
  if (!found) {
    error_.SetErrorCode(kErrorCannotFindPin);
    if (pin) *pin = nullptr;
    return 0;
  }
  std::string n;
  // An unreadable name does not fail the call; the buffer then keeps what it held.
  if (name && PinName(found, &n)) win::copy_field(name, MAX_PIN_NAME, n);
  if (pin) *pin = found;
  else found->Release();
  return 1;
}

int CDShowHelper::GetPinIndexByName(IBaseFilter* filter, int direction, const char* text) {
  int i = 0, index = -1;
  PinIt::ForEach(filter, direction, [&](ComPtr<IPin>& p) {
    std::string n;
    // The result counts pins of this direction from 0, as GetPin does, so it can be passed there.
    // Pins with unreadable names still take up a number. A null text gives -1.
    if (PinName(p.get(), &n) && text && Contains(n, text)) {
      index = i;
      return true;
    }
    ++i;
    return false;
  });
  return index;
}

int CDShowHelper::GetPinIndexByMediaType(IBaseFilter* filter, int direction, GUID major, GUID subtype) {
  int i = 0, index = -1;
  PinIt::ForEach(filter, direction, [&](ComPtr<IPin>& p) {
    // Major type and subtype must occur together in one media type, but any of the pin's types
    // will do, whereas GetPinByMediaType looks at the first alone.
    if (AnyMediaType(p.get(), [&](const AM_MEDIA_TYPE& mt) { return mt.majortype == major && mt.subtype == subtype; })) {
      index = i;
      return true;
    }
    ++i;
    return false;
  });
  return index;
}

void CDShowHelper::GetPinName(IBaseFilter* filter, int direction, char* name) {
  PinIt::ForEach(filter, direction, [&](ComPtr<IPin>& p) {
    std::string n;
    // The first pin with a readable name supplies the text. If there is none, the buffer is left
    // untouched, so callers should set it beforehand.
    if (!PinName(p.get(), &n)) return false;
    if (name) win::copy_field(name, MAX_PIN_NAME, n);
    return true;
  });
}

int CDShowHelper::IsPinConnected(IBaseFilter* filter, const char* name, int direction) {
  ComPtr<IPin> pin;
  // 0 means either not connected or not found; only the second case sets the pin error.
  if (!FindPin(filter, direction, name, pin.put(), 0)) return 0;
  return IsConnected(pin.get()) ? 1 : 0;
}

int CDShowHelper::PinHasVideoType(IPin* pin, int kind) {
  static const GUID kDivx = fourcc_guid(make_fourcc('D', 'I', 'V', 'X'));
  const GUID* pair[2];
  // Each kind names two subtypes, and offering either one is enough. Kinds 2 and 3 also accept
  // MPEG-1 video. An unknown kind answers 0 before the pin is touched.
  switch (kind) {
    case 0: pair[0] = &MEDIASUBTYPE_MPEG1System, pair[1] = &MEDIASUBTYPE_MPEG1Video; break;
    case 1: pair[0] = &MEDIASUBTYPE_MPEG2_PROGRAM, pair[1] = &MEDIASUBTYPE_MPEG2_VIDEO; break;
    case 2: pair[0] = &kDivx, pair[1] = &MEDIASUBTYPE_MPEG1Video; break;
    case 3: pair[0] = &MEDIASUBTYPE_H264, pair[1] = &MEDIASUBTYPE_MPEG1Video; break;
    default: return 0;
  }
  return AnyMediaType(pin, [&](const AM_MEDIA_TYPE& mt) { return mt.subtype == *pair[0] || mt.subtype == *pair[1]; })
             ? 1
             : 0;
}

int CDShowHelper::PinHasAudioType(IPin* pin, int kind) {
  // 0x55 is the wave format tag of MP3; audio subtypes are built from such tags the way video ones
  // are built from FOURCCs.
  static const GUID kMp3 = fourcc_guid(0x55);
  const GUID* want;
  switch (kind) {
    case 0: want = &MEDIASUBTYPE_MPEG1AudioPayload; break;
    case 1: want = &MEDIASUBTYPE_MPEG2_AUDIO; break;
    case 2: want = &MEDIASUBTYPE_DOLBY_AC3; break;
    case 3: want = &MEDIASUBTYPE_PCM; break;
    case 4: want = &kMp3; break;
    default: return 0;
  }
  return OffersSubtype(pin, *want) ? 1 : 0;
}

int CDShowHelper::GetPinAudioType(IPin* pin, int* audioType) {
  struct {
    const GUID* subtype;
    int code;
  } const order[] = {{&MEDIASUBTYPE_MPEG1AudioPayload, 3}, {&MEDIASUBTYPE_MPEG2_AUDIO, 4}, {&MEDIASUBTYPE_DOLBY_AC3, 1}};
  // The table's order decides, not the pin's: a pin offering AC-3 first and MPEG-2 audio second
  // still reports 4. On 0 `*audioType` is unchanged.
  for (const auto& o : order) {
    if (OffersSubtype(pin, *o.subtype)) {
      if (audioType) *audioType = o.code;
      return 1;
    }
  }
  return 0;
}

// ---- connections ----

int CDShowHelper::ConnectPins(IPin* out, IPin* in, const char* trace) {
  HRESULT hr;
  try {
    // Connect may insert other filters between the two pins when they do not agree directly.
    hr = graph_->Connect(out, in);
  } catch (...) {
    DebugPrint("%s - EXCEPTION\n", trace);
    // An exception can leave one side connected, so both pins are disconnected before the failure
    // is reported.
    graph_->Disconnect(out);
    graph_->Disconnect(in);
    hr = E_FAIL;
  }
  // Only S_OK counts; other success codes are reported as 0.
  return hr == S_OK ? 1 : 0;
}

int CDShowHelper::Connect(IBaseFilter* out, const char* outName, IBaseFilter* in, const char* inName, int partial) {
  if (!graph_ || !out || !in) return 0;
  ComPtr<IPin> o, i;
  // A null name asks for the first free pin, while an empty one goes through FindPin and gets the
  // first pin, even a connected one.
  int ok = outName ? FindPin(out, PINDIR_OUTPUT, outName, o.put(), partial) : GetUnconnectedPin(out, PINDIR_OUTPUT, o.put());
  if (!ok) return 0;
  ok = inName ? FindPin(in, PINDIR_INPUT, inName, i.put(), partial) : GetUnconnectedPin(in, PINDIR_INPUT, i.put());
  if (!ok) return 0;
  // A missing pin has set the pin error by now; a refused connection returns 0 without setting
  // one.
  return ConnectPins(o.get(), i.get(), "CDShowHelper::Connect");
}

int CDShowHelper::ConnectByIndex(IBaseFilter* out, int outIndex, IBaseFilter* in, int inIndex) {
  if (!graph_ || !out || !in) return 0;
  ComPtr<IPin> o, i;
  // The indexes include pins that are already connected, so they stay the same as connections are
  // made.
  if (!GetPin(out, PINDIR_OUTPUT, outIndex, o.put()) || !GetPin(in, PINDIR_INPUT, inIndex, i.put())) return 0;
  return ConnectPins(o.get(), i.get(), "CDShowHelper::ConnectByIndex");
}

int CDShowHelper::ConnectDirect(IPin* out, IBaseFilter* in, const char* inName, int direct) {
  if (!graph_ || !out || !in) return 0;
  ComPtr<IPin> i;
  if (!FindPin(in, PINDIR_INPUT, inName, i.put(), 0)) return 0;
  // ConnectDirect adds no filters in between, and the null media type leaves the format to the two
  // pins. With `direct` 0 the graph may add converters.
  HRESULT hr = direct ? graph_->ConnectDirect(out, i.get(), nullptr) : graph_->Connect(out, i.get());
  return hr == S_OK ? 1 : 0;
}

int CDShowHelper::DisconnectPins(IPin* out, IPin* in, IFilterGraph* graph) {
  if (!out || !in || !graph) return 0;
  // The graph's Disconnect breaks one side only, so each pin needs its own call. A pin that was
  // not connected gives S_FALSE, which counts as failure, and the input side is then left alone.
  if (graph->Disconnect(out) != S_OK) return 0;
  return graph->Disconnect(in) == S_OK ? 1 : 0;
}

int CDShowHelper::Disconnect(IBaseFilter* out, const char* outName, IBaseFilter* in, const char* inName) {
  if (!graph_ || !out || !in) return 0;
  ComPtr<IPin> o, i;
  // Names must match exactly here; a null or empty one selects the first pin of that direction.
  if (!FindPin(out, PINDIR_OUTPUT, outName, o.put(), 0) || !FindPin(in, PINDIR_INPUT, inName, i.put(), 0)) return 0;
  return DisconnectPins(o.get(), i.get(), graph_);
}

int CDShowHelper::ConnectAlternative(IBaseFilter* out, const char* outName, const char* altName, IBaseFilter* in,
                                     const char* inName, int partial) {
  // The second name is tried after any failure of the first, a refused connection as well as a
  // missing pin. A pin error from the first try remains set even if the second succeeds.
  if (Connect(out, outName, in, inName, partial)) return 1;
  if (!altName || !*altName) return 0;
  return Connect(out, altName, in, inName, partial);
}

int CDShowHelper::DisconnectAlternative(IBaseFilter* out, const char* outName, const char* altName, IBaseFilter* in,
                                        const char* inName) {
  if (Disconnect(out, outName, in, inName)) return 1;
  // Without an alternative name the first result stands. Passing an empty one on would make
  // FindPin choose the first output pin, whatever its name.
  if (!altName || !*altName) return 0;
  return Disconnect(out, altName, in, inName);
}

}  // namespace graph
