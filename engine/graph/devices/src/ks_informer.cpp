#include "graph/ks_informer.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"
#include "win/text.h"

namespace graph {
namespace {

constexpr int kFamilies = 3;
constexpr int kTemplates = 8;

struct Template {
  int32_t type;
  const GUID* category;
  const char* names[kFamilies];
};

// In this order: the transport-stream capture filter first.
const Template kTemplates_[kTemplates] = {
    {kFilterTsCapture, &KSCATEGORY_BDA_RECEIVER_COMPONENT,
     {"VantraHDTV, Transport Stream Capture", "Pellwick, WDM TsCapture", "CorvaneHDTV, Transport Stream Capture"}},
    {kFilterBdaTuner, &KSCATEGORY_BDA_NETWORK_TUNER,
     {"VantraHDTV, BDA Tuner", "Pellwick, BDA Tuner", "CorvaneHDTV, BDA Tuner"}},
    {kFilterTvTuner, &KSCATEGORY_TVTUNER,
     {"VantraHDTV, NTSC/ATSC WDM TvTuner", "Pellwick, WDM TvTuner", "CorvaneHDTV, NTSC/ATSC WDM TvTuner"}},
    {kFilterVideoCapture, &CLSID_VideoInputDeviceCategory,
     {"VantraHDTV, WDM Video Capture", "Pellwick, AvStream Video Capture", "CorvaneHDTV, WDM Video Capture"}},
    {kFilterAudioCapture, &KSCATEGORY_CAPTURE,
     {"VantraHDTV, AvStream Audio Capture", "Pellwick, AvStream Audio Capture", "CorvaneHDTV, AvStream Audio Capture"}},
    {kFilterCrossbar, &KSCATEGORY_CROSSBAR, {"VantraHDTV, Crossbar", "Pellwick, AvStream Crossbar", "CorvaneHDTV, Crossbar"}},
    {kFilterTvAudio, &KSCATEGORY_TVAUDIO, {"VantraHDTV, TvAudio", "Pellwick, AvStream TvAudio", "CorvaneHDTV, TvAudio"}},
    {kFilterDabCapture, &KSCATEGORY_CAPTURE,
     {"VantraHDTV, AvStream DAB Capture", "Pellwick, AvStream DAB Capture", "CorvaneHDTV, AvStream DAB Capture"}},
};

constexpr uint32_t kPciDigital = kCapAnalogCapture | kCapDigital | kCapAnalogTv | kCapCrossbar | kCapFiles |
                                 kCapMpegFiles | kCapQam | kCapTuneSpace;

// The boards this suite simulates. Board kinds 0..5 default to models 3, 14, 17, 31, 33 and 52.
const ModelRow kModels[] = {
    {kPciDigital, 0, 10521, 3, "HDTV PCI"},
    // The USB stick: its digital drivers show only a network tuner and a capture filter (no
    // TV tuner filter and no EEPROM item), so it is tuned the BDA way and, having no product
    // number to read, takes this row as its family's default.
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapQam | kCapHighSpeedUsb, kCap2BdaOnly, 10482, 14, "HDTV USB"},
    // The DVB-T stick (its EEPROM names the product): tuned the BDA way as well, with the DVB
    // tables and waits of a DVB-T board.
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapTuneSpace | kCapHighSpeedUsb, kCap2BdaOnly, 10485, 15, "DVB-T USB"},
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapQam, kCap2BdaOnly, 10593, 17, "HDTV PCIe dual"},
    {kPciDigital & ~kCapQam, 0, 10530, 31, "DVB-T PCI"},
    // The T-DMB card: its transport-stream capture carries T-DMB alone, so it is no digital
    // (ATSC, QAM or DVB) tuner; the viewer runs it in T-DMB mode and the engine's tuner source
    // always makes the T-DMB player and scanner.
    {kCapFiles | kCapMpegFiles | kCapTdmb, 0, 10551, 33, "T-DMB PCI"},
    // The Bt878 DVB-T card: tuned the BDA way (its BDA tuner pauses the capture around each
    // retune), with the DVB tables and waits of a DVB-T board.
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapTuneSpace, kCap2BdaOnly, 10541, 20, "DVB-T Bt878"},
    {kCapAnalogCapture | kCapAnalogTv | kCapCrossbar | kCapFiles | kCapMpegFiles, 0, 10555, 52, "Analog PCI"},
    // The CX2388x cards, by the product numbers their EEPROMs carry.
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapTuneSpace, 0, 88011, 12, "CX88 DVB-T"},
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapTuneSpace, kCap2BdaOnly, 88012, 13, "CX88 DVB-T BDA"},
    // The hybrid card also has the analog road: capture, crossbar and TV sound (MTS), the
    // jacks' sound entering the capture chip through the crossbar.
    {kCapAnalogCapture | kCapDigital | kCapAnalogTv | kCapCrossbar | kCapFiles | kCapMpegFiles | kCapMts, kCap2OwnSound,
     88019, 28, "CX88 Hybrid"},
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapQam, 0, 88021, 29, "CX88 ATSC"},
    {kCapDigital | kCapFiles | kCapMpegFiles, 0, 88031, 30, "CX88 DVB-S"},
    // The CX23885 DVB-T cards (single and dual tuner), tuned through their TV tuner filters
    // with the transport-stream capture filter delivering the stream by itself.
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapTuneSpace, 0, 88512, 18, "CX885 DVB-T"},
    // The CX23885 ATSC and cable card, tuned the same way.
    {kCapDigital | kCapFiles | kCapMpegFiles | kCapQam, 0, 88531, 19, "CX885 ATSC"},
};
constexpr int kDefaultModels[6] = {3, 14, 17, 31, 33, 52};

std::mutex g_mutex;
CKsInformer::ProductNumberReader g_productReader;
DirectXVersionFn g_directx;
AdapterArray g_array;  // the process-wide copy, rebuilt by every GetAdapterArray

const ModelRow* RowOfModel(int32_t model) {
  for (const ModelRow& r : kModels)
    if (r.model == model) return &r;
  return nullptr;
}


}  // namespace

int32_t CKsInformer::GetFilterTemplates(int32_t family, int32_t type, void* block) {
  if (!block) return 0;
  auto* count = static_cast<int32_t*>(block);
  auto* out = reinterpret_cast<FilterRecord*>(static_cast<uint8_t*>(block) + 4);
  *count = 0;
  for (int f = 0; f < kFamilies; ++f) {
    if (family != 3 && family != f) continue;
    for (const Template& t : kTemplates_) {
      if (t.type != type) continue;
      FilterRecord r{};
      r.type = t.type;
      r.category = t.type;
      win::copy_field(r.friendlyName, sizeof r.friendlyName, std::string_view(t.names[f]));
      out[(*count)++] = r;
      if (family != 3) return 0;
      break;
    }
  }
  return 0;
}

int32_t CKsInformer::CountAdapters(int32_t family, int32_t* count, AdapterArray* array) {
  int32_t total = 0;
  for (int f = 0; f < kFamilies; ++f) {
    if (family != 3 && family != f) continue;
    const Template& ts = kTemplates_[0];
    int n = CDShowHelper::CountKsFilters(*ts.category, ts.names[f]);
    for (int i = 0; i < n; ++i) {
      if (array && total < kMaxAdapters) array->adapters[total].family = f;
      ++total;
    }
  }
  if (total > kMaxAdapters) total = kMaxAdapters;
  if (array) array->count = total;
  if (count) *count = total;
  return 0;
}

uint32_t CKsInformer::ReadUiNumber(const char* devicePath, int second) {
  CDShowHelper helper;
  DWORD value = 0;
  if (second && helper.GetDriverDataValue(devicePath, "OskaUINumber2", &value)) return value;
  if (helper.GetDriverDataValue(devicePath, "OskaUINumber", &value)) return value;
  return 0;
}

int32_t CKsInformer::GetAdapterArray(int32_t family, AdapterArray* array) {
  auto found = std::make_unique<AdapterArray>();
  *found = AdapterArray{};
  CountAdapters(family, nullptr, found.get());
  int32_t instance = 0;
  for (int a = 0; a < found->count; ++a) {
    AdapterRecord& adapter = found->adapters[a];
    if (a > 0 && adapter.family != found->adapters[a - 1].family) instance = 0;
    int n = 0;
    for (const Template& t : kTemplates_) {
      char name[256] = {};
      char path[1024] = {};
      win::copy_field(name, 80, std::string_view(t.names[adapter.family]));
      int second = 0;
      if (!CDShowHelper::GetKsFilterInfo(*t.category, instance, name, path, &second)) continue;
      FilterRecord& r = adapter.filters[n++];
      r.type = t.type;
      r.category = t.type;
      r.uiNumber = static_cast<int32_t>(ReadUiNumber(path, second));
      win::copy_field(r.friendlyName, sizeof r.friendlyName, std::string_view(name));
      win::copy_field(r.devicePath, sizeof r.devicePath, std::string_view(path));
    }
    adapter.filterCount = n;
    ++instance;
  }

  // Capability words and product id from the model row of the board's product number.
  auto fillModel = [&](AdapterRecord& out) {
    ProductNumberReader reader;
    {
      std::lock_guard lock(g_mutex);
      reader = g_productReader;
    }
    const uint32_t product = reader ? reader(out) : 0;
    char code[16];
    std::snprintf(code, sizeof code, "%05u", product % 100000);
    int32_t model = 54;
    GetCurrentModel(out.family, product ? code : "", &model);
    if (const ModelRow* row = RowOfModel(model)) {
      out.capabilities = row->capabilities;
      out.capabilities2 = row->capabilities2;
      out.productId = row->productCode;
    }
  };

  auto grouped = std::make_unique<AdapterArray>();
  *grouped = AdapterArray{};
  const DWORD os = CDShowHelper::GetOsVersion();
  if (os >= 2384 && os <= 2448) {
    // The Windows 9x family keeps the adapters as the devices were counted.
    *grouped = *found;
    for (int a = 0; a < grouped->count; ++a) {
      grouped->adapters[a].uiNumber = grouped->adapters[a].filterCount ? grouped->adapters[a].filters[0].uiNumber : 0;
      fillModel(grouped->adapters[a]);
    }
  } else {
    // Regroup by UI number, each number once, in ascending order.
    std::vector<int32_t> numbers;
    for (int a = 0; a < found->count; ++a) {
      const AdapterRecord& adapter = found->adapters[a];
      int32_t ui = 0;
      for (int i = 0; i < adapter.filterCount; ++i)
        if (adapter.filters[i].type == kFilterTsCapture) {
          ui = adapter.filters[i].uiNumber;
          break;
        }
      numbers.push_back(ui);
    }
    std::sort(numbers.begin(), numbers.end());
    numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
    for (int32_t ui : numbers) {
      if (grouped->count >= kMaxAdapters) break;
      AdapterRecord& out = grouped->adapters[grouped->count];
      out = AdapterRecord{};
      out.uiNumber = ui;
      bool familySet = false;
      for (int a = 0; a < found->count; ++a) {
        const AdapterRecord& adapter = found->adapters[a];
        for (int i = 0; i < adapter.filterCount && out.filterCount < kMaxAdapterFilters; ++i) {
          if (adapter.filters[i].uiNumber != ui) continue;
          if (!familySet) {
            out.family = adapter.family;
            familySet = true;
          }
          out.filters[out.filterCount++] = adapter.filters[i];
        }
      }
      if (out.filterCount == 0) continue;
      fillModel(out);
      ++grouped->count;
    }
  }
  {
    std::lock_guard lock(g_mutex);
    g_array = *grouped;
  }
  if (array) *array = *grouped;
  return 1;
}

int32_t CKsInformer::GetCurrentModel(int32_t boardKind, const char* productCode, int32_t* model) {
  int32_t number = 0;
  bool valid = productCode != nullptr;
  for (int i = 0; valid && i < 5; ++i) {
    char c = productCode[i];
    if (c < '0' || c > '9') valid = false;
    else number = number * 10 + (c - '0');
  }
  int32_t result = -1;
  if (valid)
    for (const ModelRow& r : kModels)
      if (r.productCode == static_cast<uint32_t>(number)) result = r.model;
  if (result < 0 || result >= 54) result = boardKind >= 0 && boardKind < 6 ? kDefaultModels[boardKind] : 54;
  if (model) *model = result;
  return 0;
}

FilterRecord* CKsInformer::FindFilter(AdapterRecord* adapter, int32_t type) {
  if (!adapter) return nullptr;
  int n = std::clamp(adapter->filterCount, 0, kMaxAdapterFilters);
  for (int i = 0; i < n; ++i)
    if (adapter->filters[i].type == type) return &adapter->filters[i];
  return nullptr;
}

const char* CKsInformer::GetFilterPath(AdapterRecord* adapter, int32_t type) {
  FilterRecord* r = FindFilter(adapter, type);
  return r ? r->devicePath : nullptr;
}

CKsInformer::ProductNumberReader CKsInformer::SetProductNumberReader(ProductNumberReader reader) {
  std::lock_guard lock(g_mutex);
  std::swap(g_productReader, reader);
  return reader;
}

const ModelRow* CKsInformer::Models(int* count) {
  if (count) *count = static_cast<int>(std::size(kModels));
  return kModels;
}

HRESULT GetDirectXVersion(DWORD* version, char* text, int textSize) {
  DirectXVersionFn fn;
  {
    std::lock_guard lock(g_mutex);
    fn = g_directx;
  }
  if (fn) return fn(version, text, textSize);
  // The graph layer offers everything the 9.0c generation did.
  const int major = 9, minor = 0, letter = 'c';
  if (version) *version = (major << 16) | (minor << 8) | (letter - 'a' + 1);
  if (text && textSize > 0) std::snprintf(text, static_cast<size_t>(textSize), "%d.%d%c", major, minor, letter);
  return S_OK;
}

DirectXVersionFn SetDirectXVersionSource(DirectXVersionFn fn) {
  std::lock_guard lock(g_mutex);
  std::swap(g_directx, fn);
  return fn;
}

}  // namespace graph
