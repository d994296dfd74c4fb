#include "psi/demux_control.h"

#include <string>

#include "dshow/mediatype.h"
#include "dshow/mpeg2demux.h"
#include "win/debug.h"
#include "win/text.h"

namespace vantra::psi {

HRESULT CDemuxControl::FindPinByName(IBaseFilter* filter, PIN_DIRECTION direction, const char* name, IPin** pin,
                                     bool partial) {
  if (!filter || !pin || !name) return E_FAIL;
  ComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(pins.put())) || !pins) return E_FAIL;
  for (;;) {
    ComPtr<IPin> p;
    ULONG got = 0;
    if (pins->Next(1, p.put(), &got) != S_OK || got != 1) return E_FAIL;
    PIN_INFO info{};
    if (FAILED(p->QueryPinInfo(&info))) continue;
    if (info.pFilter) info.pFilter->Release();
    if (info.dir != direction) continue;
    char text[MAX_PIN_NAME];
    win::copy_field(text, MAX_PIN_NAME, win::utf16_to_utf8(win::field_view(info.achName, MAX_PIN_NAME)));
    std::string n = text;
    if (partial ? n.find(name) == std::string::npos : n != name) continue;
    *pin = p.detach();
    return S_OK;
  }
}

HRESULT CDemuxControl::FindPinByMajorType(IBaseFilter* filter, const GUID& major, IPin** pin) {
  if (!filter) return E_POINTER;
  if (!pin) return E_FAIL;
  ComPtr<IEnumPins> pins;
  if (FAILED(filter->EnumPins(pins.put())) || !pins) return E_FAIL;
  for (;;) {
    ComPtr<IPin> p;
    ULONG got = 0;
    if (pins->Next(1, p.put(), &got) != S_OK || got != 1) return E_FAIL;
    PIN_DIRECTION dir;
    if (FAILED(p->QueryDirection(&dir)) || dir != PINDIR_OUTPUT) continue;
    ComPtr<IEnumMediaTypes> types;
    if (FAILED(p->EnumMediaTypes(types.put())) || !types) continue;
    for (;;) {
      AM_MEDIA_TYPE* mt = nullptr;
      if (types->Next(1, &mt, &got) != S_OK || got != 1 || !mt) break;
      bool hit = mt->majortype == major;
      DeleteMediaType(mt);
      if (hit) {
        *pin = p.detach();
        return S_OK;
      }
    }
  }
}

CDemuxControl::CDemuxControl(IFilterGraph* graph) {
  if (!graph) return;
  ComPtr<IEnumFilters> filters;
  if (FAILED(graph->EnumFilters(filters.put())) || !filters) return;
  for (;;) {
    ComPtr<IBaseFilter> f;
    ULONG got = 0;
    if (filters->Next(1, f.put(), &got) != S_OK || got != 1) break;
    CLSID clsid{};
    if (FAILED(f->GetClassID(&clsid)) || clsid != CLSID_MPEG2Demultiplexer) continue;
    IPin* psi = nullptr;
    if (FindPinByName(f.get(), PINDIR_OUTPUT, "psi", &psi, false) != S_OK) continue;
    demux_ = f.detach();
    psi_ = psi;
    FindPinByMajorType(demux_, MEDIATYPE_Video, &video_);
    FindPinByMajorType(demux_, MEDIATYPE_Audio, &audio_);
    break;
  }
}

CDemuxControl::~CDemuxControl() {
  for (IPin* p : {psi_, video_, audio_})
    if (p) p->Release();
  if (demux_) demux_->Release();
}

IPin* CDemuxControl::PinOf(int kind) const {
  switch (kind) {
    case kPinPsi: return psi_;
    case kPinVideo: return video_;
    case kPinAudio: return audio_;
    default: return nullptr;
  }
}

int CDemuxControl::MapPid(int kind, uint16_t pid) {
  if (kind != kPinPsi && kind != kPinVideo && kind != kPinAudio) return 0;
  IPin* pin = PinOf(kind);
  MEDIA_SAMPLE_CONTENT content = kind == kPinPsi ? MEDIA_MPEG2_PSI : MEDIA_ELEMENTARY_STREAM;
  if (kind != kPinPsi) {
    uint16_t& last = kind == kPinVideo ? lastVideo_ : lastAudio_;
    if (last != 0 && last != pid) UnmapPid(kind, last);
    last = pid;
  }
  if (!pin) return 0;
  try {
    ComPtr<IMPEG2PIDMap> map;
    if (FAILED(pin->QueryInterface(iid_of<IMPEG2PIDMap>, map.put_void())) || !map) return 0;
    ULONG p = pid;
    return SUCCEEDED(map->MapPID(1, &p, content)) ? 1 : 0;
  } catch (...) {
    OutputDebugStringA("CDemuxControl::MapPid() - EXCEPT\n");
    return 0;
  }
}

int CDemuxControl::UnmapPid(int kind, uint16_t pid) {
  IPin* pin = PinOf(kind);
  if (!pin) return 0;
  ComPtr<IMPEG2PIDMap> map;
  if (FAILED(pin->QueryInterface(iid_of<IMPEG2PIDMap>, map.put_void())) || !map) return 0;
  ULONG p = pid;
  return SUCCEEDED(map->UnmapPID(1, &p)) ? 1 : 0;
}

}  // namespace vantra::psi
