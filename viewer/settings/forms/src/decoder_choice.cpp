/*
 * Translates decoder, deinterlace and quality settings between stored values and combo box items,
 * and derives which decoder controls are visible, enabled and ticked. The combo box translations
 * come in pairs, one for each direction, and turn out-of-range input into a valid entry instead of
 * failing. UpdateDecoderControls picks one capability record through CapabilityEntry and builds a
 * fresh control state from it, so nothing is kept between calls.
 */
#include "optionform/decoder_choice.h"

#include <algorithm>

#include "shell/record_files.h"

namespace vantra::optionform {

// Bits 0 to 6 fill the members in declaration order, so reordering CodecCaps changes what each bit
// means. A value of 5 sets the first and third members.
CodecCaps ToCodecCaps(uint32_t w) {
  return {(w & 1) != 0, (w >> 1 & 1) != 0, (w >> 2 & 1) != 0, (w >> 3 & 1) != 0,
          (w >> 4 & 1) != 0, (w >> 5 & 1) != 0, (w >> 6 & 1) != 0};
}

// The result stays within 0 to 6, which UpdateDecoderControls relies on when it indexes its seven
// capability records unchecked.
int CapabilityEntry(int kind, bool dxvaChecked) {
  if (kind == decUnified) return dxvaChecked ? 4 : 3;
  if (kind == decSystem) return 6;
  if (kind >= 0 && kind <= 2) return kind;
  if (kind == decUser) return 5;
  return 3;
}

bool NewerSystem() { return shell::GetWindowsVersionCode() > 8192; }

void NormalizeDecoderIndex(DecoderChoice& c) {
  if (c.VideoDecoderIndex >= decUnified && c.VideoDecoderIndex <= decSystem) return;
  // Vmr is derived again only when the index had to be corrected; a valid index leaves it as
  // stored.
  c.VideoDecoderIndex = std::clamp<int32_t>(c.VideoDecoderIndex, decUnified, decSystem);
  c.Vmr = !c.UseDxva;
}

bool IsDxvaDecoder(int32_t index, bool dxva) { return index == decDxva || (index == decUnified && dxva); }
bool IsSoftwareDecoder(int32_t index, bool dxva) {
  return index == decSoftware || index == decNew || (index == decUnified && !dxva);
}

// Every index above decUnified shares item 1, so converting back gives decUnified + 1 whatever the
// index was.
int DecoderComboItem(int32_t index) { return index < decUnified ? 0 : std::min<int32_t>(index - decUnified, 1); }
int32_t DecoderIndexOfComboItem(int item) { return item < 0 ? decUnified : decUnified + std::min(item, 1); }

std::vector<std::string> DeinterlaceItems(bool dxvaItems) {
  if (dxvaItems) return {"AUTO", "BOB", "WEAVE"};
  return {"AUTO", "NONE", "BOB", "SOFTWARE"};
}

int DeinterlaceComboItem(bool dxvaItems, int32_t dxvaValue, int32_t softValue) {
  // The DXVA list puts AUTO first although it is stored as 2: stored 0 is item 1 (BOB), stored 1
  // is item 2 (WEAVE). The software list is a plain offset, with 3 to 6 as items 0 to 3.
  if (dxvaItems) return dxvaValue == 0 || dxvaValue == 1 ? dxvaValue + 1 : 0;
  return std::clamp(softValue - 3, 0, 3);
}

int32_t DeinterlaceOfComboItem(bool dxvaItems, int item) {
  if (dxvaItems) return item == 1 || item == 2 ? item - 1 : 2;
  return std::clamp(item, 0, 3) + 3;
}

// Stored 0 highest, 1 normal, 2 high; items Normal, High, Highest.
int QualityItemOfQuickMode(int32_t quick) {
  static constexpr int kItems[] = {2, 0, 1};
  return quick >= 0 && quick <= 2 ? kItems[quick] : 0;
}

int32_t QuickModeOfQualityItem(int item) {
  // Inverse of kItems, so the two tables must change together: item 2 stores 0, and kItems[0] is
  // 2.
  static constexpr int32_t kStored[] = {1, 2, 0};
  return item >= 0 && item <= 2 ? kStored[item] : 1;
}

std::pair<uint32_t, uint32_t> MinimumCpuTextIds(int item) {
  static constexpr std::pair<uint32_t, uint32_t> kIds[] = {{55536, 55540}, {55538, 55541}, {55539, 55542}};
  return kIds[std::clamp(item, 0, 2)];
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
  const bool h264 = streamType == 3;
  if (kind == decUser) {
    d.outerEnabled = true;
    d.extEnabled = extListShown;
    // For decUser, H.264 needs the ext list shown before properties can be opened; other stream
    // types have no such condition.
    d.propertiesEnabled = !h264 || d.extEnabled;
    if (h264) d.propertiesPlace = d.extEnabled ? DecoderControls::besideExt : DecoderControls::besideDecoderCombo;
  } else {
    d.propertiesEnabled = h264;
    if (h264) d.propertiesPlace = DecoderControls::besideDecoderCombo;
  }
  return d;
}

}  // namespace vantra::optionform
