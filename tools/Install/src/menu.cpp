/*
 * Decides what the mouse means, without drawing or playing anything itself. Menu remembers the
 * rectangle last highlighted; a move compares the point with it and returns the stretches to
 * paint, and a click reads it to choose the sound. UninstallDrivers works apart from that, passing
 * its result through the registry: it clears the status, lets the driver installer run, then reads
 * what was written.
 */
#include "install/menu.h"

#include "drivinst/drivinst.h"
#include "drvpackage/ini.h"
#include "registry/reg_key.h"

namespace install {

// All four edges count as inside. The entries leave gaps: at x = 30, y = 77 is still Setup, 78 to
// 86 is None and 87 is Uninstall.
Entry EntryAt(int x, int y) {
  if (x >= 20 && x <= 220 && y >= 52 && y <= 77) return Entry::Setup;
  if (x >= 20 && x <= 220 && y >= 87 && y <= 112) return Entry::Uninstall;
  if (x >= 20 && x <= 145 && y >= 120 && y <= 145) return Entry::Explore;
  if (x >= 20 && x <= 145 && y >= 155 && y <= 180) return Entry::Exit;
  return Entry::None;
}

// These numbers must match EntryAt: MouseMove finds an entry there and then keeps it hot by the
// rectangle from here. None gives the all-zero rectangle, which Rect::empty reads as nothing hot.
Rect HotRect(Entry e) {
  switch (e) {
    case Entry::Setup: return {20, 52, 220, 77};
    case Entry::Uninstall: return {20, 87, 220, 112};
    case Entry::Explore: return {20, 120, 145, 145};
    case Entry::Exit: return {20, 155, 145, 180};
    case Entry::None: break;
  }
  return {};
}

bool IsKorean(WORD id) { return id == 1042 || id == 2066; }

Pictures PicturesFor(WORD id) {
  if (IsKorean(id)) return {"Autorun/Korean/VlBack_Kor.bmp", "Autorun/Korean/VlFore_Kor.bmp"};
  return {"Autorun/English/VlBack_Eng.bmp", "Autorun/English/VlFore_Eng.bmp"};
}

// From nothing hot, (30, 60) returns the setup stretch highlighted; (200, 70) then returns
// nothing; (30, 100) returns setup restored, then uninstall highlighted.
std::vector<Menu::Paint> Menu::MouseMove(int x, int y) {
  std::vector<Paint> paints;
  if (!hot_.empty() && hot_.contains(x, y)) return paints;
  if (!hot_.empty()) paints.push_back({hot_, false});
  hot_ = {};
  const Entry e = EntryAt(x, y);
  if (e != Entry::None) {
    hot_ = HotRect(e);
    paints.push_back({hot_, true});
  }
  return paints;
}

// The sound follows hot_, left by the last MouseMove, while the entry follows the click's own
// position. They agree when a move to the same point came first.
Menu::Click Menu::MouseDown(int x, int y) const {
  return {hot_.empty() ? kMissSound : kClickSound, EntryAt(x, y)};
}

UninstallOutcome UninstallDrivers(const std::filesystem::path& driver_folder, const std::function<bool()>& run_drivinst) {
  // Cleared before the run, so a "Welcome" left by an earlier run cannot pass for this one's
  // result.
  vantra::registry::RegKey(HKEY_CURRENT_USER).DeleteKey(drivinst::kSetupKey);
  UninstallOutcome out{"Uninstall of driver is failed", std::nullopt};
  if (!run_drivinst()) return out;
  const auto list = drivinst::IniFile::Load(driver_folder / drivinst::kListFileName);
  const std::string edition = list ? list->String("DEVICE", "NUMBER0") : std::string();
  // The name becomes part of a registry path below, so an empty one or one that IsPlainFileName
  // refuses ends as a failure.
  if (edition.empty() || !drivinst::IsPlainFileName(edition)) return out;
  vantra::registry::RegKey key(HKEY_CURRENT_USER);
  if (!key.OpenKey(std::string(drivinst::kSetupKey) + "\\" + edition, false, KEY_READ)) return out;
  out.welcome = key.ReadDword("Welcome");
  // An absent value compares unequal to 1, so it keeps the failure message just as 2 does.
  if (out.welcome == 1u) out.message = "The driver was uninstalled.";
  return out;
}

}  // namespace install
