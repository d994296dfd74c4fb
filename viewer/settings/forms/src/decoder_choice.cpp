#include "optionform/decoder_choice.h"

#include <algorithm>

namespace vantra::optionform {

CodecCaps ToCodecCaps(uint32_t w) {
  return {(w & 1) != 0, (w >> 1 & 1) != 0, (w >> 2 & 1) != 0, (w >> 3 & 1) != 0,
          (w >> 4 & 1) != 0, (w >> 5 & 1) != 0, (w >> 6 & 1) != 0};
}

int CapabilityEntry(int kind, bool dxvaChecked) {
  if (kind == decUnified) return dxvaChecked ? 4 : 3;
  if (kind == decSystem) return 6;
  if (kind >= 0 && kind <= 2) return kind;
  if (kind == decUser) return 5;
  return 3;
}

void NormalizeDecoderIndex(DecoderChoice& c) {
  if (c.VideoDecoderIndex >= decUnified && c.VideoDecoderIndex <= decSystem) return;
  c.VideoDecoderIndex = std::clamp<int32_t>(c.VideoDecoderIndex, decUnified, decSystem);
  c.Vmr = !c.UseDxva;
}

bool IsDxvaDecoder(int32_t index, bool dxva) { return index == decDxva || (index == decUnified && dxva); }
bool IsSoftwareDecoder(int32_t index, bool dxva) {
  return index == decSoftware || index == decNew || (index == decUnified && !dxva);
}

int DecoderComboItem(int32_t index) { return index < decUnified ? 0 : std::min<int32_t>(index - decUnified, 1); }
int32_t DecoderIndexOfComboItem(int item) { return item < 0 ? decUnified : decUnified + std::min(item, 1); }

std::vector<std::string> DeinterlaceItems(bool dxvaItems) {
  if (dxvaItems) return {"AUTO", "BOB", "WEAVE"};
  return {"AUTO", "NONE", "BOB", "SOFTWARE"};
}

int FindNameIndex(const std::vector<std::string>& list, const std::string& name, int fallback) {
  if (name.empty()) return fallback;
  const auto it = std::find(list.begin(), list.end(), name);
  return it == list.end() ? fallback : static_cast<int>(it - list.begin());
}

DecoderControls UpdateDecoderControls(int kind, bool dxvaChecked, bool vmr, int streamType, bool extListShown,
                                      const std::array<CodecCaps, 7>& caps) {
  DecoderControls d;
  const CodecCaps& c = caps[static_cast<size_t>(CapabilityEntry(kind, dxvaChecked))];
  d.dxvaVisible = kind == decUnified && c.changingMode;
  d.deinterlaceVisible = c.deinterlaced;
  d.dxvaDeinterlaceItems = c.dxva || kind == decSystem;
  d.vmrChecked = vmr;
  if (c.vmrOnly) d.vmrChecked = true, d.vmrEnabled = false;
  if (kind == decUnified) {
    if (streamType == 3) d.vmrChecked = true, d.vmrEnabled = false;  // H.264 shows through VMR only
    else d.dxvaEnabled = true;
  }
  d.qualityVisible = c.quality;
  if (kind == decUser) {
    d.outerEnabled = true;
    d.extEnabled = extListShown;
    d.propertiesEnabled = streamType != 3 || d.extEnabled;
  } else {
    d.propertiesEnabled = streamType == 3;
  }
  return d;
}

}  // namespace vantra::optionform
