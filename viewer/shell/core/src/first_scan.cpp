/*
 * Runs the first-start channel scan and turns its results into stations. Start sets up the tuner,
 * installs OnScanEvent as the engine's handler and begins the scan. Each locked digital channel
 * with a usable virtual channel is then stored, and the finish event marks the scan as done and
 * reports the count.
 */
#include "shell/first_scan.h"

#include <cstring>

#include "settings/channel_codes.h"
#include "shell/engine_events.h"
#include "shell/settings_link.h"

namespace vantra::shell {

// A scan is needed when ChannelScanned is unset or zero and no station of the current space is
// marked analog or digital.
bool FirstStartScan::Needed(const settings::Settings& s) {
  auto it = s.ints.find("ChannelScanned");
  if (it != s.ints.end() && it->second != 0) return false;
  for (const auto& st : s.TuneSpaces[static_cast<size_t>(SettingsSpace(s))].Stations)
    if (st.analog || st.digital) return false;
  return true;
}

void FirstStartScan::Start(std::function<void(int)> done) {
  done_ = std::move(done);
  stored_ = 0;
  first_ = 0;
  const bool air = SettingsSpace(s_) == settings::kAir;
  pvr_.SetSignalType(air ? signalAir : signalCatv);
  pvr_.SetTunerMode(tmodeATSC);
  pvr_.OnScanEvent = [this](TPvr& p) { OnScanEvent(p); };
  pvr_.SetScanNow(true);
}

void FirstStartScan::OnScanEvent(TPvr& p) {
  const int space = SettingsSpace(s_);
  if (p.ScanEventCode() == kScanChannelTried) {
    const int32_t n = p.CurrentScanningChannel();
    if (!p.IsChannelLocked() || !p.IsDigitalLock() || n < 1 || n > 136) return;
    VirtualChannelBlock b;
    p.GetScannedChannelInfo(b);
    if (!HasUsableVirtualChannel(b)) return;
    int32_t code = n;
    if (space == settings::kAir) settings::ToDigitalChannel(code);
    else settings::ToDigitalCatvChannel(code);
    tables_.SetRfChannel(space, code, b);
    // Digital stations sit 136 places above their channel number: n = 14 goes to index 150. The
    // check for 1 to 136 above keeps the index within 137 to 272.
    auto& st = s_.TuneSpaces[static_cast<size_t>(space)].Stations[static_cast<size_t>(136 + n)];
    st.code = code;
    st.number = b.entries[0].major ? b.entries[0].major : n;
    // The name may fill its whole array without a zero at the end, so strnlen stops at the array's
    // size.
    st.name = std::string(b.network_name, strnlen(b.network_name, sizeof b.network_name));
    st.digital = true;
    if (!first_) first_ = code;
    ++stored_;
    return;
  }
  if (p.ScanEventCode() == kScanFinished) {
    // Set even when nothing was found, so Needed does not ask for the scan again.
    s_.ints["ChannelScanned"] = 1;
    if (first_) StoreLastChannel(s_, first_, 0);
    p.OnScanEvent = nullptr;
    if (done_) done_(stored_);
  }
}

}  // namespace vantra::shell
