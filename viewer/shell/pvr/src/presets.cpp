// The built-in recording quality tables and the capacity estimate.
#include <algorithm>

#include "shell/pvr.h"

namespace vantra::shell {

namespace {
// Rows are picked by the TQuality ordinal, so their order must follow that enum. The two tables
// differ only in the midrange and high video rates: 6000 and 8000 for PCI, 5000 and 6000 for USB.
constexpr std::array<TQualityPreset, 9> MakeTable(bool usb) {
  return {{{{formatNTSC, qualVcd, resQuarterD1, 1150, audioRate224Khz}, sample44K, typeVcd, 1150, 1150},
           {{formatNTSC, qualSvcd, res66percentD1, 2500, audioRate224Khz}, sample44K, typeSvcd, 1500, 3000},
           {{formatNTSC, qualDvd, resFullD1, 5000, audioRate192KHz}, sample48K, typeDvd, 2000, 9800},
           {{formatNTSC, qualDivx, resFullD1, 2000, audioRate192KHz}, sample44K, typeDivx, 500, 3500},
           {{formatNTSC, qualMpeg1, resQuarterD1, 2000, audioRate224Khz}, sample44K, typeMpeg1, 700, 3000},
           {{formatNTSC, qualMpeg2, resFullD1, 5000, audioRate192KHz}, sample48K, typeMpeg2, 2000, 0},
           {{formatNTSC, qualStandard, resFullD1, 4000, audioRate192KHz}, sample48K, typeMpeg2, 2000, 0},
           {{formatNTSC, qualMidrange, resFullD1, usb ? 5000 : 6000, audioRate192KHz}, sample48K, typeMpeg2, 2000, 0},
           {{formatNTSC, qualHigh, resFullD1, usb ? 6000 : 8000, audioRate192KHz}, sample48K, typeMpeg2, 2000, 0}}};
}
constexpr auto kPci = MakeTable(false);
constexpr auto kUsb = MakeTable(true);

// Audio kbit/s by TAudioRate ordinal. The first seven ordinals are codecs (their usual rates);
// the last seven name their bit rate, so the table covers every ordinal.
constexpr int32_t kAudioKbps[15] = {192, 224, 384, 192, 192, 192, 192, 192, 64, 96, 192, 224, 256, 320, 384};
}  // namespace

const std::array<TQualityPreset, 9>& PciPresets() { return kPci; }
const std::array<TQualityPreset, 9>& UsbPresets() { return kUsb; }

// The caller's TV format survives while the rest of `out` is replaced by the row; a quality past 8
// reads the last row.
void TPvr::GetQualityPreset(TQuality q, TQualityPreset& out) const {
  const TTvFormat keep = out.tvFormat;
  out = presets_[std::min<size_t>(q, 8)];
  out.tvFormat = keep;
  // The cap comes before the MPEG-1 step, so the optional MPEG-1 rate that replaces the table's
  // value is not held to maxKbps_.
  out.videoKbps = std::min(out.videoKbps, maxKbps_);
  if (q == qualMpeg1) {
    out.videoKbps = Mpeg1OptionalVideoKbps;
    out.audioRate = Mpeg1OptionalAudioKbps;
  }
}

int64_t TPvr::GetRecordCapacitySeconds(TQuality q, TAudioRate currentAudio) const {
  const auto& row = presets_[std::min<size_t>(q, 8)];
  const int64_t audio = kAudioKbps[std::min<size_t>(currentAudio, 14)];
  // The audio share follows the caller's current rate, not the row's. For 5000 video and 192 audio
  // this gives 664576 bytes per second.
  const int64_t bytesPerSecond = (int64_t{row.videoKbps} * 1024 + audio * 1024) / 8;
  if (bytesPerSecond <= 0) return 0;
  // The 64-bit operand keeps the product from overflowing. With 664576 bytes per second the first
  // division gives 6415, and the 105/100 step makes it 6735 seconds.
  return int64_t{4066} * (1 << 20) / bytesPerSecond * 105 / 100;
}

}  // namespace vantra::shell
