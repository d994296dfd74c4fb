// The settings store on a fresh registry: defaults, checks on reading, the write order, the
// old station format, wrong-typed values and the per-group transaction.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <thread>

#include "registry/reg_key.h"
#include "registry/transaction.h"
#include "settings/pvr_registry.h"
#include "settings/settings.h"
#include "settings/shared_values.h"
#include "vantra/testing.h"

using namespace vantra::settings;
using vantra::registry::RegKey;

namespace {

// Opens the Data key directly, past Settings and TPvrRegistry, so the tests can plant raw values
// and see exactly what was stored.
RegKey DataKey() { return RegKey(HKEY_CURRENT_USER, kDataKey, true); }

// Keeps channel blocks in memory by space and code. One object can feed blocks to WriteRegistry,
// and another can collect those that ReadRegistry finds. Analog stations are gathered without
// their space.
class FakeTables : public IChannelTables {
 public:
  std::map<std::pair<int, int32_t>, VirtualChannelBlock> blocks;
  std::vector<TTunedStation> analog;
  bool GetVirtualChannelInfo(int space, int32_t code, VirtualChannelBlock& b) override {
    auto it = blocks.find({space, code});
    if (it == blocks.end()) return false;
    b = it->second;
    return true;
  }
  void SetRfChannel(int space, int32_t code, const VirtualChannelBlock& b) override { blocks[{space, code}] = b; }
  void AddAnalogStation(int, const TTunedStation& s) override { analog.push_back(s); }
};

}  // namespace

// Runs the full cycle on an empty registry: defaults, read, write, then a second object reading
// what the first one stored.
TEST(Settings, FreshProfileReadsDefaultsWritesInOrderAndReadsBackUnchanged) {
  vantra::testing::TempHome home;
  SettingsEnvironment env;
  env.program_folder = "/opt/vantra";
  env.data_folder = "/home/u/vantra";
  Settings s;
  s.SetDefaults(env);
  // The country is read first because fallbacks depend on it: the air default channel is 9 here,
  // but 5011 for the DVB country tested further down.
  s.ReadCountry();
  s.ReadRegistry(env);
  EXPECT_EQ(s.Country, "Korea");
  EXPECT_EQ(s.CountryCode, 82);
  EXPECT_FALSE(s.IsDvb);
  EXPECT_EQ(s.Int("Volume"), 8);
  EXPECT_EQ(s.Int("TaskPriority"), 5);
  EXPECT_EQ(s.Int("VideoDecoder"), 3);
  EXPECT_EQ(s.Int("RecSizePerFile"), 0);  // limitless by default
  EXPECT_EQ(s.Str("RecordPath"), "/home/u/vantra/down");
  EXPECT_EQ(s.Str("CutPrefix"), "Cut");
  EXPECT_EQ(s.Str("LastEpgDate"), "2003-01-01");
  EXPECT_EQ(s.TuneSpaces[kAir].MaxChannel, 69);
  EXPECT_EQ(s.TuneSpaces[kCatv].MaxChannel, 136);
  EXPECT_EQ(s.TuneSpaces[kAir].DefaultChannel, 9);
  EXPECT_EQ(s.TuneSpaces[kAir].ChannelModulation, vchmodAll);  // not scanned yet
  // One character per station slot: 136 analog positions followed by 136 digital ones.
  EXPECT_EQ(s.TuneSpaces[kAir].LockedSpace.size(), 272u);
  EXPECT_EQ(s.TuneSpaces[kAir].LockedSpace[40], '1');  // position 41, counted from 1
  EXPECT_FALSE(s.LastChannel);

  s.WriteRegistry(env);
  // Relies on GetValueNames listing values in the order they were created, so the list doubles as
  // a record of the writes.
  auto names = DataKey().GetValueNames();
  auto pos = [&](const char* n) {
    return std::find_if(names.begin(), names.end(), [&](const std::string& x) { return x == n; }) - names.begin();
  };
  // Written during the read, then the write order.
  const char* order[] = {"DeviceMainUID", "AutoNamed",   "MainInputSource", "SubTitleDelay", "Quality",
                         "Country",       "AirSignal",   "AirMinChannel",   "AirModulation", "CatvModulation",
                         "DMBLockedSpace", "ChannelScanned", "VmrRenderer", "AudioSoundMute", "DigitalDeinterlaceMode",
                         "ReservationCheckInterval", "AnalogRecSpeed", "DeviceMainPID"};
  // Comparing neighbours settles the whole order, and other values may lie between them.
  for (size_t i = 1; i < std::size(order); ++i) EXPECT_LT(pos(order[i - 1]), pos(order[i])) << order[i];
  // The stored name is upper case although Country holds "Korea"; reading has to map it back.
  EXPECT_EQ(DataKey().ReadString("Country").value_or(""), "KOREA");

  // This object finds stored values where the first one found none, so a value that is written and
  // read differently shows up here.
  Settings back;
  back.SetDefaults(env);
  back.ReadCountry();
  back.ReadRegistry(env);
  EXPECT_EQ(back.ints, s.ints);
  EXPECT_EQ(back.strings, s.strings);
  for (int sp = 0; sp < 3; ++sp) {
    EXPECT_EQ(back.TuneSpaces[sp].LockedSpace, s.TuneSpaces[sp].LockedSpace);
    EXPECT_EQ(back.TuneSpaces[sp].Modulation, s.TuneSpaces[sp].Modulation);
    EXPECT_EQ(back.TuneSpaces[sp].DefaultChannel, s.TuneSpaces[sp].DefaultChannel);
    EXPECT_EQ(back.TuneSpaces[sp].ChannelModulation, s.TuneSpaces[sp].ChannelModulation);
  }

  // No capture device: nothing at all is written.
  DataKey().DeleteValue("Volume");
  // Volume was deleted just above as a probe: had this write stored anything for it, the value
  // would exist again.
  env.device_count = 0;
  s.WriteRegistry(env);
  EXPECT_FALSE(DataKey().ValueExists("Volume"));
}

// Plants bad values straight in the registry and checks what Settings makes of them, going from
// single numbers through wrong types to country names and dates.
TEST(Settings, ChecksOnReadingAndWrongTypedValues) {
  vantra::testing::TempHome home;
  SettingsEnvironment env;
  struct Case {
    const char* name;
    int32_t stored, read;
  };
  // Bad values do not share one rule. Volume 0 and Brightness 40 go back to their defaults,
  // MainInputSource 6 ends at 3 and Quality 9 at 6, while Brightness -32 is in range and kept.
  const Case cases[] = {{"TaskPriority", 0, 5}, {"TaskPriority", 1, 3},  {"TaskPriority", 2, 2},
                        {"Volume", 0, 8},       {"Volume", -3, 8},       {"Brightness", 40, 0},
                        {"Brightness", -32, -32}, {"Sharpness", -9, 0},  {"MainInputSource", 6, 3},
                        {"AudioMultiSound", 5, 0}, {"AudioMultiLanguage", 1, 2}, {"EnableInternet", 2, 0},
                        {"ChannelScanned", 2, 1}, {"IsFullScreen", 0x101, 1}, {"Quality", 9, 6}};
  for (const auto& c : cases) {
    DataKey().WriteInteger(c.name, c.stored);
    Settings s;
    s.SetDefaults(env);
    s.ReadRegistry(env);
    EXPECT_EQ(s.Int(c.name), c.read) << c.name << " " << c.stored;
    // Names repeat in the table, and a value left behind would also reach the reads of later
    // cases.
    DataKey().DeleteValue(c.name);
  }

  // VideoDecoder below range: 3, and the renderer flag the opposite of UseDxva.
  DataKey().WriteInteger("VideoDecoder", 0);
  DataKey().WriteInteger("UseDxva", 0);
  Settings s;
  s.SetDefaults(env);
  s.ReadRegistry(env);
  EXPECT_EQ(s.Int("VideoDecoder"), 3);
  EXPECT_TRUE(s.VmrRenderer);

  // RecSizePerFile by mode, and 0 with LimitlessRec.
  DataKey().WriteInteger("LimitlessRec", 0);
  // The accepted range depends on the mode: 50 is kept with dmb_mode but becomes 4096 without it,
  // and 2000 is kept without it but becomes 1024 with it. The first element names the tuple type
  // for the plain braces after it.
  for (auto [stored, dmb, read] : {std::tuple{50, true, 50}, {50, false, 4096}, {2000, true, 1024}, {2000, false, 2000}}) {
    DataKey().WriteInteger("RecSizePerFile", stored);
    env.dmb_mode = dmb;
    Settings r;
    r.SetDefaults(env);
    r.ReadRegistry(env);
    EXPECT_EQ(r.Int("RecSizePerFile"), read) << stored << dmb;
  }
  // The reads below use the same env and expect the ordinary mode again.
  env.dmb_mode = false;

  // Values of another type or size read as missing: the default, never an abort.
  DataKey().WriteString("Volume", "12");
  DataKey().WriteQword("Brightness", 5);
  DataKey().WriteBinary("ShowOSD", std::vector<uint8_t>{1, 0, 0, 0});
  DataKey().WriteBinary("LastChannel", std::vector<uint8_t>(29, 7));  // one byte too long
  DataKey().WriteInteger("AirLockedSpace", 1);                         // a number where text is
  // A stored block takes 12252 bytes, so 20000 cannot be one, and the tables must not receive any
  // part of it.
  DataKey().WriteBinary("AirRF011SubChannels", std::vector<uint8_t>(20000, 1));
  Settings w;
  w.SetDefaults(env);
  FakeTables tables;
  w.ReadRegistry(env, &tables);
  EXPECT_EQ(w.Int("Volume"), 8);
  EXPECT_EQ(w.Int("Brightness"), 0);
  EXPECT_EQ(w.Int("ShowOSD"), 1);
  EXPECT_FALSE(w.LastChannel);
  EXPECT_EQ(w.TuneSpaces[kAir].LockedSpace.size(), 272u);
  EXPECT_TRUE(tables.blocks.empty());

  // Country: upper case reads as "Korea"; an unknown name is a DVB country.
  DataKey().WriteString("Country", "KOREA");
  Settings k;
  k.ReadCountry();
  k.ReadRegistry(env);
  EXPECT_EQ(k.Country, "Korea");
  EXPECT_EQ(k.CountryCode, 82);
  DataKey().WriteString("Country", "Atlantis");
  // With a stored value present the fallback would not show, so both are removed before the DVB
  // defaults are checked.
  DataKey().DeleteValue("VideoFormat");
  DataKey().DeleteValue("AirDefaultChannel");
  Settings u;
  u.ReadCountry();
  u.ReadRegistry(env);
  EXPECT_EQ(u.CountryCode, 0);
  EXPECT_TRUE(u.IsDvb);
  EXPECT_EQ(u.Int("VideoFormat"), 1);
  EXPECT_EQ(u.TuneSpaces[kAir].DefaultChannel, 5011);

  // LastEpgDate: ISO, older forms, and garbage as 2003-01-01.
  for (auto [stored, read] : {std::pair{"2024-03-09", "2024-03-09"}, {"2024/3/9", "2024-03-09"},
                              {"3/9/2024", "2024-03-09"}, {"31/31/2024", "2003-01-01"}, {"yesterday", "2003-01-01"}}) {
    // "31/31/2024" has the right shape but no valid month, so it falls back just as plain words
    // do. "3/9/2024" is read month first.
    DataKey().WriteString("LastEpgDate", stored);
    Settings d;
    d.ReadGuideSettings();
    EXPECT_EQ(d.Str("LastEpgDate"), read) << stored;
  }
}

// Starts from a lock string with one character per RF channel, lets ReadRegistry convert it in
// place, then removes the digital station and checks that its values disappear.
TEST(Settings, OldStationFormatIsExtendedAndRemovedStationsDeleteTheirValues) {
  vantra::testing::TempHome home;
  SettingsEnvironment env;
  // At 136 characters there is no digital half yet, so a digital channel is marked by 'D' in the
  // only slot it has.
  std::string old(136, '0');
  old[10] = 'D';  // RF 11 digital, RF 7 analog (positions counted from 1)
  old[6] = '1';
  DataKey().WriteString("AirLockedSpace", old);
  DataKey().WriteString("AirChannel11", " KXYZ ");
  DataKey().WriteInteger("VirtualChannelForAir11", 4);
  DataKey().WriteString("AirChannel7", "Local 7");
  std::string cable(272, '0');  // a cable space already in the new form keeps its digital slot
  // Index 140 is the digital slot of RF 5. Stations count from 1, so the same channel is
  // Stations[141] below, with code 7005.
  cable[136 + 5 - 1] = 'D';
  DataKey().WriteString("CatvLockedSpace", cable);
  Settings s;
  s.SetDefaults(env);
  FakeTables tables;
  VirtualChannelBlock b{};
  b.count = 1;
  b.entries[0].major = 4;
  tables.blocks[{kAir, 5011}] = b;
  s.ReadRegistry(env, &tables);
  auto& air = s.TuneSpaces[kAir];
  // The mark moves from index 10 to 136 + 10 = 146 and its old slot is cleared. The analog mark
  // for RF 7 stays where it was.
  EXPECT_EQ(air.LockedSpace[146], 'D');
  EXPECT_EQ(air.LockedSpace[10], '0');
  EXPECT_EQ(air.LockedSpace[6], '1');
  EXPECT_FALSE(DataKey().ValueExists("AirChannel11"));
  // The name moves to a value with the suffix D and loses its surrounding blanks on the way.
  EXPECT_EQ(DataKey().ReadString("AirChannel11D").value_or(""), "KXYZ");
  EXPECT_EQ(DataKey().ReadDword("VirtualChannelForAir11D").value_or(0), 4u);
  EXPECT_EQ(air.Stations[147].name, "KXYZ");
  EXPECT_EQ(air.Stations[147].code, 5011);
  // The stored 4 gains the 5000 offset of air digital channels when it is read.
  EXPECT_EQ(air.Stations[147].number, 5004);
  EXPECT_TRUE(air.Stations[7].analog);
  EXPECT_TRUE(s.TuneSpaces[kCatv].Stations[136 + 5].digital);
  EXPECT_EQ(s.TuneSpaces[kCatv].Stations[136 + 5].code, 7005);
  ASSERT_EQ(tables.analog.size(), 1u);  // the air one (the cable string has no analog station)
  EXPECT_EQ(tables.analog.back().name, "Local 7");

  s.WriteRegistry(env, &tables);
  EXPECT_EQ(DataKey().ReadDword("VirtualChannelForAir11D").value_or(0), 4u);
  EXPECT_EQ(DataKey().GetDataSize("AirRF011SubChannels").value_or(0), 12252u);

  // The digital station goes: its name, number and block go with it.
  air.Stations[147].digital = false;
  s.WriteRegistry(env, &tables);
  EXPECT_FALSE(DataKey().ValueExists("AirChannel11D"));
  EXPECT_FALSE(DataKey().ValueExists("VirtualChannelForAir11D"));
  EXPECT_FALSE(DataKey().ValueExists("AirRF011SubChannels"));
  EXPECT_EQ(DataKey().ReadString("AirLockedSpace").value_or("")[146], '0');
}

TEST(Settings, RegistryAccessClassAndGroupTransaction) {
  vantra::testing::TempHome home;
  {
    // A leading backslash is accepted, and the levels of the path that do not exist yet are
    // created.
    TPvrRegistry r(HKEY_CURRENT_USER, "\\Software\\Velmo\\New\\Key");
    ASSERT_TRUE(r.opened());
    EXPECT_EQ(r.ReadInteger("Missing", 17), 17);
    EXPECT_EQ(r.ReadString("Missing", "dflt"), "dflt");
    // The 9s are a marker: a read that returns 0 must leave the caller's buffer untouched.
    uint8_t buf[4] = {9, 9, 9, 9};
    EXPECT_EQ(r.ReadBinary("Missing", buf, sizeof buf), 0u);
    EXPECT_EQ(buf[0], 9);
    r.WriteBinary("Big", "123456", 6);
    EXPECT_EQ(r.ReadBinary("Big", buf, sizeof buf), 0u);  // larger than the buffer: missing
    EXPECT_EQ(buf[0], 9);
    EXPECT_FALSE(r.DeleteValue("Missing"));
  }
  {
    TPvrRegistry bad(HKEY_CURRENT_USER, std::string(300, 'x'));  // a key name past the limit
    // A failed open does not throw. The object stays usable, and its reads give the caller's
    // fallback.
    EXPECT_FALSE(bad.opened());
    EXPECT_FALSE(bad.ValueExists("Big"));
    EXPECT_EQ(bad.ReadInteger("Big", 3), 3);
  }

  // A group written in one transaction: nothing of it is seen until it commits; without the
  // commit nothing of it stays.
  {
    vantra::registry::RegTransaction tx;
    ASSERT_TRUE(tx.Active());
    TPvrRegistry r(HKEY_CURRENT_USER, kDataKey);
    r.WriteInteger("A", 1);
    r.WriteInteger("B", 2);
    // -1 is neither the fallback 0 nor the written 1, so a thread that never stored its result
    // would be noticed.
    int32_t seen = -1;
    std::thread other([&] { seen = TPvrRegistry(HKEY_CURRENT_USER, kDataKey).ReadInteger("A", 0); });
    // The writing thread sees its own values before the commit.
    EXPECT_EQ(r.ReadInteger("B", 0), 2);
    // The commit has to come before the join. The other thread waits for this transaction, so
    // joining first would leave the two waiting for each other.
    EXPECT_TRUE(tx.Commit());
    other.join();
    EXPECT_EQ(seen, 1);  // the other thread waited for the whole group
  }
  {
    // tx leaves scope without Commit, which discards the write even though the registry object
    // that made it is already gone.
    vantra::registry::RegTransaction tx;
    TPvrRegistry(HKEY_CURRENT_USER, kDataKey).WriteInteger("C", 3);
  }
  EXPECT_FALSE(DataKey().ValueExists("C"));
}

TEST(Settings, BinaryRecordsAndSharedValuesRoundTrip) {
  vantra::testing::TempHome home;
  SettingsEnvironment env;
  env.guide_channel_count = 2;
  Settings s;
  s.SetDefaults(env);
  s.ReadRegistry(env);
  s.LastChannel = LastChannelRecord{{1, 2, 3, 4, 5, 6}, 1, 1, 2, 0};
  // The braces zero the rest of each entry, including the tail of the name, which lets the test
  // compare whole records with memcmp.
  GuideChannelEntry a{7, "Seven"}, b{9, "Nine"};
  s.GuideChannels[kAir] = {a, b};
  s.CatvPidMappings.entries[3] = 0x12345678;
  auto& st = s.TuneSpaces[kCatv].Stations[136 + 20];
  st.digital = true;
  st.code = 7020;
  // The number differs from the code by one, so a reader that derived it from the RF channel would
  // fail.
  st.number = 7021;
  st.name = "Cable 20";
  FakeTables tables;
  VirtualChannelBlock block{};
  block.count = 1;
  std::strcpy(block.entries[0].name, "C20-1");
  block.transport_stream_id = 77;
  tables.blocks[{kCatv, 7020}] = block;
  s.WriteRegistry(env, &tables);

  Settings back;
  // Starts empty, so a block found here after the read can only have come from the registry.
  FakeTables read;
  back.SetDefaults(env);
  back.ReadRegistry(env, &read);
  ASSERT_TRUE(back.LastChannel);
  EXPECT_EQ(std::memcmp(&*back.LastChannel, &*s.LastChannel, sizeof(LastChannelRecord)), 0);
  // Asserted, not just expected, because the next line indexes the second entry.
  ASSERT_EQ(back.GuideChannels[kAir].size(), 2u);
  EXPECT_EQ(std::memcmp(&back.GuideChannels[kAir][1], &b, sizeof b), 0);
  EXPECT_EQ(back.CatvPidMappings.entries[3], 0x12345678u);
  EXPECT_EQ(back.TuneSpaces[kCatv].Stations[136 + 20].number, 7021);
  EXPECT_EQ(back.TuneSpaces[kCatv].Stations[136 + 20].name, "Cable 20");
  ASSERT_TRUE(read.blocks.count({kCatv, 7020}));
  EXPECT_EQ(std::memcmp(&read.blocks[{kCatv, 7020}], &block, sizeof block), 0);

  // Shared values: the tray's power settings with ISO times, older locale texts still read.
  vantra::settings::shared::PowerSettings p;
  p.ProgramTerminateMode = 4;
  // Clocks in much of Europe skip this hour on that day. The value is kept as plain fields without
  // conversion, so it comes back unchanged.
  p.ProgramTerminateTime = LocalDateTime{2024, 3, 31, 2, 30, 0};
  vantra::settings::shared::WritePowerSettings(p);
  EXPECT_EQ(DataKey().ReadString("ProgramTerminateTime").value_or(""), "2024-03-31T02:30:00");
  EXPECT_EQ(vantra::settings::shared::ReadPowerSettings().ProgramTerminateTime, p.ProgramTerminateTime);
  EXPECT_FALSE(vantra::settings::shared::ReadPowerSettings().SystemShutdowmIndexTime);  // stored "0"
  // The trailing PM turns hour 2 into 14; the date part is read month first.
  EXPECT_EQ(ParseLocalDateTime("3/31/2024 2:30:00 PM"), (LocalDateTime{2024, 3, 31, 14, 30, 0}));
  EXPECT_EQ(ParseLocalDateTime("2024/03/31 02:30:00"), (LocalDateTime{2024, 3, 31, 2, 30, 0}));
  EXPECT_FALSE(ParseLocalDateTime("2024/03/31 25:30:00"));
  vantra::settings::shared::WriteEncryptedPrograms({3, 5, 9});
  // The shorter list must also remove the second and third values of the longer one, which the
  // last check confirms for the third.
  vantra::settings::shared::WriteEncryptedPrograms({4});
  EXPECT_EQ(vantra::settings::shared::ReadEncryptedPrograms(), std::vector<int32_t>{4});
  EXPECT_FALSE(RegKey(HKEY_CURRENT_USER, kData2Key, false).ValueExists("EncryptedProgram3"));
}

// Checks two repairs made on reading: windows that no attached monitor shows, and folders given as
// bare drive roots.
TEST(Settings, WindowPlacementAndFolders) {
  vantra::testing::TempHome home;
  SettingsEnvironment env;
  env.program_folder = "/opt/vantra";
  env.data_folder = "/home/u/vantra";
  // A video window left on a monitor that is gone: centred, the controller 24 pixels below it.
  DataKey().WriteInteger("VideoWindowLeft", 2500);
  DataKey().WriteInteger("VideoWindowTop", 100);
  Settings s;
  s.SetDefaults(env);
  s.ReadWindowSettings(env);
  EXPECT_EQ(s.Int("VideoWindowLeft"), 480);
  EXPECT_EQ(s.Int("VideoWindowTop"), 100);
  EXPECT_EQ(s.Int("WindowLeft"), 760);
  // 664 is 24 below 640, the bottom edge of the video window, whose top stayed at 100.
  EXPECT_EQ(s.Int("WindowTop"), 664);
  // On an attached second monitor it stays.
  env.monitors.push_back({1920, 0, 3840, 1080});
  Settings t;
  t.ReadWindowSettings(env);
  // The stored 2500 is still there, so the first read corrected its own copy without saving the
  // centred position.
  EXPECT_EQ(t.Int("VideoWindowLeft"), 2500);

  // Drive roots: the time-shift folder moves under the program folder; the record folder
  // stays for a device with a digital tuner.
  DataKey().WriteString("PausePath", "D:\\");
  DataKey().WriteString("RecordPath", "E:\\");
  Settings r;
  r.SetDefaults(env);
  r.ReadRecordingSettings(env);
  // The replacement is built from env.data_folder, not from the bare root that was stored.
  EXPECT_EQ(r.Str("PausePath"), "/home/u/vantra/TimeShift");
  EXPECT_EQ(r.Str("RecordPath"), "E:\\");
  // Same object and same stored root, but without a digital tuner the record folder is replaced
  // too.
  env.digital_tuner = false;
  r.ReadRecordingSettings(env);
  EXPECT_EQ(r.Str("RecordPath"), "/home/u/vantra/down");
}
