// The Decoder tab's choice of how the engine decodes and shows digital video: the unified
// decoder (with or without DxVA) or a DirectShow decoder picked by name, the VMR/EVR renderer,
// the deinterlacing lists, checked against the capabilities the engine reports per codec.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace vantra::optionform {

// Decoder kinds of the engine.
enum TDecoderKind { decSoftware, decDxva, decNew, decUnified, decUser, decSystem, decDxva2 };

// Flags of one codec capability word (bits 0..6).
struct CodecCaps {
  bool dxva = false, fullsoft = false, deinterlaced = false, quality = false, vmrOnly = false, fourcc = false,
       changingMode = false;
};
CodecCaps ToCodecCaps(uint32_t word);
// The table entry of a decoder kind: the unified decoder's entry 3 (4 with DxVA on), the system
// decoder's 6, the others their own; out of range: 3.
int CapabilityEntry(int kind, bool dxvaChecked);

struct DecoderChoice {
  int32_t VideoDecoderIndex = decUnified;
  bool UseDxva = true;
  bool Vmr = false;
  std::string OuterDecoderName = "Oska DTV Video Decoder";
  std::string ExtVDecName;
  // Deinterlacing: the DxVA decoder's (TDeinterlace bob, weave or auto), the software
  // decoder's mode (TDeinterlace 3..6) and its 1080i quality as stored (0 highest, 1 normal,
  // 2 high).
  int32_t DigitalDeinterlace = 2;
  int32_t SoftDeinterlace = 3;
  int32_t QuickMode = 1;
  bool operator==(const DecoderChoice&) const = default;
};
// A stored index outside 3..5 is forced into it, and VMR then follows "not DxVA".
void NormalizeDecoderIndex(DecoderChoice& c);
// The system is new enough for the enhanced renderer and the D-VHS record target (the
// platform's version code above 8192; the newest by default).
bool NewerSystem();
bool IsDxvaDecoder(int32_t index, bool dxva);
bool IsSoftwareDecoder(int32_t index, bool dxva);
// VideoDecoderCombo: item 0 the unified decoder, item 1 the user decoder.
int DecoderComboItem(int32_t index);
int32_t DecoderIndexOfComboItem(int item);  // no item (-1): the unified decoder
// The deinterlacing list: DxVA items or the software decoder's.
std::vector<std::string> DeinterlaceItems(bool dxvaItems);
// The deinterlacing list's item for the stored choice, and the choice of an item: with the DxVA
// items item 0 is auto and item k the value k - 1; the software items are its modes 3..6.
int DeinterlaceComboItem(bool dxvaItems, int32_t dxvaValue, int32_t softValue);
int32_t DeinterlaceOfComboItem(bool dxvaItems, int item);
// "Quality (1080i Mode)": its item (0 Normal, 1 High, 2 Highest, the engine's TDecoderQuality)
// for a stored quality, and back.
int QualityItemOfQuickMode(int32_t quick);
int32_t QuickModeOfQualityItem(int item);
// The string numbers of the two "Minimum CPU" texts for a quality item.
std::pair<uint32_t, uint32_t> MinimumCpuTextIds(int item);
// Position of `name` in an engine list (case-sensitive); `fallback` when absent or empty.
int FindNameIndex(const std::vector<std::string>& list, const std::string& name, int fallback);

// What the tab shows for a decoder kind.
struct DecoderControls {
  bool dxvaVisible = false, dxvaEnabled = false;
  bool deinterlaceVisible = false, dxvaDeinterlaceItems = false;
  bool vmrChecked = false, vmrEnabled = true;
  bool qualityVisible = false;
  bool outerEnabled = false, extEnabled = false, propertiesEnabled = false;
  // The property page button's row: beside the MPEG-2 list, the H.264 list or the decoder kind.
  enum Place { besideOuter, besideExt, besideDecoderCombo };
  Place propertiesPlace = besideOuter;
};
// `streamType` 3 is H.264. `vmr` is the box's state before the update.
DecoderControls UpdateDecoderControls(int kind, bool dxvaChecked, bool vmr, int streamType, bool extListShown,
                                      const std::array<CodecCaps, 7>& caps);

}  // namespace vantra::optionform
