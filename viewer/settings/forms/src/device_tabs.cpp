/*
 * Loads, matches and saves one option record per capture device, and manages which device is main
 * and which is PIP. Reading fills records from the numbered registry keys, with the general
 * settings as defaults, then AlignDeviceSettings reorders them to follow the devices now present.
 * Writing replaces the whole set of keys. Per-device records exist only with two or more devices:
 * with fewer, reading returns nothing and writing just removes the old keys. A changed main device
 * takes effect through ConfirmMainDeviceChange, which either restores the running roles or saves
 * and terminates.
 */
#include "optionform/device_tabs.h"

#include <algorithm>

#include "registry/reg_key.h"
#include "settings/pvr_registry.h"

namespace vantra::optionform {

namespace {

std::string DeviceKey(int n) { return std::string(settings::kDataKey) + "\\Device" + std::to_string(n); }

}  // namespace

// Builds a record from the general settings. ReadDeviceSettings also uses it as the fallback for
// each value missing from a device's key, so the ranges enforced here cover those values too.
OneDeviceOptionVariable DefaultDeviceRecord(const settings::Settings& s, const shell::TPvrDevice& d) {
  OneDeviceOptionVariable r;
  r.ProductID = d.productId;
  r.UINumber = d.uiNumber;
  r.AirSignal = std::clamp(s.Int("AirSignal"), 0, 2);
  r.RecordPath = s.Str("RecordPath");
  r.Audio88xSupport = s.Int("Audio88xSupport") == 1;
  r.AudioSoundMute = s.Int("AudioSoundMute") == 1;
  r.AudioMultiSound = s.Int("AudioMultiSound");
  r.AudioMultiLanguage = s.Int("AudioMultiLanguage");
  r.AnalogAudioSource = s.Int("AudioMixerIndex");
  r.AudioAttenuation = std::clamp(s.Int("AudioMixerAttenuation"), -15, 15);
  r.DigitalAudioOutput = s.Int("DigitalAuidoOutput");
  r.DigitalAudioLanguage = s.Int("DigitalAudioLangauge") == 1;
  r.AudioAutoControl = s.Int("AudioAutoControl") == 1;
  if (r.AudioMultiSound < 0 || r.AudioMultiSound > 4) r.AudioMultiSound = 0;
  if (r.AudioMultiLanguage < 2 || r.AudioMultiLanguage > 4) r.AudioMultiLanguage = 2;
  return r;
}

// Finds the stored record for a device, or -1 if there is none. A UI number match wins at once;
// otherwise the product decides, but only while the number of records equals the number of
// devices. Both searches run from the end, so the last of several matches is taken.
int FindStoredDeviceIndex(const std::vector<OneDeviceOptionVariable>& stored,
                          const std::vector<shell::TPvrDevice>& devices, int32_t P, int32_t U) {
  if (P < 0 || U < 0) return -1;
  for (int i = static_cast<int>(stored.size()) - 1; i >= 0; --i)
    if (stored[static_cast<size_t>(i)].UINumber == U) return i;
  if (stored.size() != devices.size()) return -1;
  std::vector<int> collected;  // last to first
  for (int i = static_cast<int>(stored.size()) - 1; i >= 0; --i)
    if (stored[static_cast<size_t>(i)].ProductID == P) collected.push_back(i);
  if (collected.empty()) return -1;
  if (collected.size() == 1) return collected[0];
  // The records other present devices of the product claim by their UI numbers.
  std::vector<int> claimed;
  for (const auto& d : devices) {
    if (d.productId != P || d.uiNumber == U) continue;
    for (int c : collected)
      if (stored[static_cast<size_t>(c)].UINumber == d.uiNumber) claimed.push_back(c);
  }
  // With exactly one record left unclaimed, that one must belong to this device. Take records
  // numbered 1 and 5 and devices numbered 1 and 2, all of one product: for device 2 nothing
  // matches by number, record 0 is claimed by device 1, and record 1 is returned.
  if (claimed.size() + 1 == collected.size()) {
    for (int c : collected)
      if (std::find(claimed.begin(), claimed.end(), c) == claimed.end()) return c;
  }
  // Elimination gave no single answer, so the last stored record of the product is used.
  return collected[0];
}

// The result follows the order of devices, not of the stored records, and holds at most
// kMaxDevices entries. A device without a match gets defaults.
std::vector<OneDeviceOptionVariable> AlignDeviceSettings(const std::vector<OneDeviceOptionVariable>& stored,
                                                         const std::vector<shell::TPvrDevice>& devices,
                                                         const settings::Settings& s) {
  std::vector<OneDeviceOptionVariable> out;
  for (const auto& d : devices) {
    if (out.size() >= static_cast<size_t>(kMaxDevices)) break;
    const int i = FindStoredDeviceIndex(stored, devices, d.productId, d.uiNumber);
    out.push_back(i >= 0 ? stored[static_cast<size_t>(i)] : DefaultDeviceRecord(s, d));
  }
  return out;
}

std::vector<OneDeviceOptionVariable> ReadDeviceSettings(const std::vector<shell::TPvrDevice>& devices,
                                                        const settings::Settings& s) {
  if (devices.size() < 2) return {};
  int count = s.Int("DeviceCount");
  // Without a usable stored count, one key is tried per present device.
  if (count <= 0) count = static_cast<int>(devices.size());
  count = std::min(count, kMaxDevices);
  std::vector<OneDeviceOptionVariable> stored(static_cast<size_t>(count));
  for (int n = 1; n <= count; ++n) {
    registry::RegKey key(HKEY_CURRENT_USER);
    // The slot stays in the vector so that entry n - 1 still belongs to key n and the record count
    // that FindStoredDeviceIndex compares is unchanged.
    if (!key.OpenKeyReadOnly(DeviceKey(n))) continue;  // left zeroed
    // There can be more stored keys than present devices; the surplus ones take their defaults
    // from an empty device.
    const shell::TPvrDevice d = static_cast<size_t>(n - 1) < devices.size() ? devices[static_cast<size_t>(n - 1)]
                                                                            : shell::TPvrDevice{};
    OneDeviceOptionVariable r = DefaultDeviceRecord(s, d);
    // Values of another type than written read as missing (their default).
    const auto flag = [&](const char* name, bool fallback) {
      const auto v = key.ReadInteger(name);
      return v ? *v == 1 : fallback;
    };
    r.ProductID = key.ReadInteger("ProductID").value_or(r.ProductID);
    r.UINumber = key.ReadInteger("UINumber").value_or(r.UINumber);
    r.AirSignal = key.ReadInteger("AirSignal").value_or(r.AirSignal);
    // An out-of-range value goes back to the general setting, not to the nearest limit as
    // AudioAttenuation does.
    if (r.AirSignal < 0 || r.AirSignal > 2) r.AirSignal = std::clamp(s.Int("AirSignal"), 0, 2);
    r.RecordPath = key.ReadString("RecordPath").value_or(r.RecordPath);
    if (r.RecordPath.empty()) r.RecordPath = s.Str("RecordPath");
    r.Audio88xSupport = flag("Audio88xSupport", r.Audio88xSupport);
    r.AudioSoundMute = flag("AudioSoundMute", r.AudioSoundMute);
    r.AudioMultiSound = key.ReadInteger("AudioMultiSound").value_or(r.AudioMultiSound);
    if (r.AudioMultiSound < 0 || r.AudioMultiSound > 4) r.AudioMultiSound = 0;
    r.AudioMultiLanguage = key.ReadInteger("AudioMultiLanguage").value_or(r.AudioMultiLanguage);
    if (r.AudioMultiLanguage < 2 || r.AudioMultiLanguage > 4) r.AudioMultiLanguage = 2;
    r.AnalogAudioSource = key.ReadInteger("AnalogAudioSource").value_or(r.AnalogAudioSource);
    r.AudioAttenuation = std::clamp(key.ReadInteger("AudioAttenuation").value_or(r.AudioAttenuation), -15, 15);
    r.DigitalAudioOutput = key.ReadInteger("DigitalAuidoOutput").value_or(r.DigitalAudioOutput);
    r.DigitalAudioLanguage = flag("DigitalAudioLangauge", r.DigitalAudioLanguage);
    r.AudioAutoControl = flag("AudioAutoControl", r.AudioAutoControl);
    stored[static_cast<size_t>(n - 1)] = r;
  }
  // Key order may differ from the present device order, for instance after a device was moved or
  // removed, so the records are matched again before use.
  return AlignDeviceSettings(stored, devices, s);
}

void WriteDeviceSettings(const std::vector<OneDeviceOptionVariable>& records,
                         const std::vector<std::string>& modelNames, const settings::Settings& s) {
  registry::RegKey data(HKEY_CURRENT_USER);
  if (!data.OpenKey(std::string(settings::kDataKey), true)) return;
  // All possible keys go first, so a shorter list leaves no stale records behind. This must come
  // before the early return below, which relies on it to clear the settings when fewer than two
  // records remain.
  for (int n = 1; n <= kMaxDevices; ++n) data.DeleteKey("Device" + std::to_string(n));
  if (records.size() < 2) return;
  for (size_t i = 0; i < records.size() && i < static_cast<size_t>(kMaxDevices); ++i) {
    const auto& r = records[i];
    settings::TPvrRegistry key(HKEY_CURRENT_USER, DeviceKey(static_cast<int>(i) + 1));
    key.WriteInteger("ProductID", r.ProductID);
    key.WriteInteger("UINumber", r.UINumber);
    key.WriteString("ModelName", i < modelNames.size() ? modelNames[i] : "");
    key.WriteInteger("AirSignal", r.AirSignal);
    key.WriteString("RecordPath", r.RecordPath.empty() ? s.Str("RecordPath") : r.RecordPath);
    key.WriteInteger("Audio88xSupport", r.Audio88xSupport ? 1 : 0);
    key.WriteInteger("AudioSoundMute", r.AudioSoundMute ? 1 : 0);
    key.WriteInteger("AudioMultiSound", r.AudioMultiSound);
    key.WriteInteger("AudioMultiLanguage", r.AudioMultiLanguage);
    key.WriteInteger("AnalogAudioSource", r.AnalogAudioSource);
    key.WriteInteger("AudioAttenuation", r.AudioAttenuation);
    // The value names here must match those in ReadDeviceSettings letter for letter, or the stored
    // value reads as missing and its default is used.
    key.WriteInteger("DigitalAuidoOutput", r.DigitalAudioOutput);
    key.WriteInteger("DigitalAudioLangauge", r.DigitalAudioLanguage ? 1 : 0);
    key.WriteInteger("AudioAutoControl", r.AudioAutoControl ? 1 : 0);
  }
}

// Main and PIP must stay on different devices. If the new main device holds PIP, PIP moves to
// device 0, or to device 1 when device 0 is the one chosen. With Main 2 and Pip 1, MakeMain(1)
// gives Main 1 and Pip 0, leaving device 2 with neither role.
void TDeviceRoles::MakeMain(int i) {
  if (i == Pip) Pip = i == 0 ? 1 : 0;
  Main = i;
}

void TDeviceRoles::MakePip(int i) {
  if (i == Main) Main = i == 0 ? 1 : 0;
  Pip = i;
}

void TDeviceRoles::Click(int i, Role role) {
  if (i < 0 || i >= count_) return;
  switch (role) {
    case kMain: MakeMain(i); break;
    case kPip: MakePip(i); break;
    case kRecordOnly:
      // The main and the PIP device cannot be made record-only directly.
      if (i == Main) MakeMain(i);
      else if (i == Pip) MakePip(i);
      break;
  }
}

// Returns true only when the user agreed to the change. A PIP change alone asks nothing and is
// kept. A missing askYes callback counts as a refusal.
bool ConfirmMainDeviceChange(TDeviceRoles& roles, int runningMain, int runningPip, const RestartHost& host) {
  if (roles.Main == runningMain) return false;
  const bool yes = host.askYes && host.askYes("Would you like to change Main device? (Program will be Restart)");
  if (!yes) {
    // Both roles are restored, because choosing the new main device may have moved PIP as well.
    roles.Main = runningMain;
    roles.Pip = runningPip;
    return false;
  }
  // Without a tray program to restart it, the user is told to do so by hand; saving and
  // terminating follow in either case.
  if (!(host.askTrayToRestart && host.askTrayToRestart()) && host.notice)
    host.notice("Do not auto restart. Please restart this program. (Tray is not running)");
  if (host.saveAndTerminate) host.saveAndTerminate();
  return true;
}

}  // namespace vantra::optionform
