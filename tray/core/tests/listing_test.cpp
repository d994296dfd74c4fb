// Listing-service files: decryption of a private copy by a stand-in library, the bounded XML
// reading, channel and date checks, reservations and view commands, and malformed files.
#include <gtest/gtest.h>

#include <fstream>

#include "schedule/codes.h"
#include "settings/pvr_registry.h"
#include "tray/listing.h"
#include "tray_test_support.h"
#include "win/messages.h"

namespace vantra::tray::test {
namespace {

namespace fs = std::filesystem;
using settings::TPvrRegistry;

// Builds the form the test library decrypts: a fixed header followed by the text, with one value
// XORed over it. Applying the same XOR again gives the plain text back.
std::string Encrypt(const std::string& plain) {
  std::string out = "VTENC1";
  for (char c : plain) out += static_cast<char>(c ^ 0x5A);
  return out;
}

// The times are in UTC. The station is left empty so that a name has to be made from the two psip
// numbers, and the title carries the characters that CleanTitle replaces or drops.
const char* kDigital = R"(<?xml version="1.0"?>
<tv-program-info version="1.0">
  <station></station>
  <tv-mode>digital</tv-mode>
  <program-title>News: Tonight's / &lt;Special&gt;</program-title>
  <start-date>20080501</start-date>
  <start-time>21:00</start-time>
  <end-date>20080501</end-date>
  <end-time>22:00</end-time>
  <psip-major>7</psip-major>
  <psip-minor>1</psip-minor>
</tv-program-info>
)";

class ListingTest : public TrayTest {
 protected:
  ListingTest() {
    setenv("TZ", "EST5", 1);  // five hours behind UTC, no daylight time
    tzset();
    SetNow(2008, 5, 1, 12, 0, 0);
    TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
    data.WriteString("ListingDecryptLibrary", STAND_IN_DECRYPT_NAME);
    data.WriteString("ListingDecryptEntry", "read_tvpi_encrypted");
    data.WriteString("ListingDecryptKey", "0123456789abcdefghijklmnopqrstuv");
    data.WriteInteger("ListingDecryptNumber", 77);
    // With a single device there is nothing to choose, and the recording goes to the main one,
    // number 3, which the first test finds in DevId.
    data.WriteInteger("DeviceCount", 1);
    data.WriteInteger("DeviceMainUID", 3);
  }
  // Writes over a file of the same name, so a test can use one path for several contents.
  fs::path Write(const std::string& content, const std::string& name = "Program.TVPI") {
    fs::path p = files_ / name;
    std::ofstream(p, std::ios::binary) << content;
    return p;
  }
  ImportResult Import(const fs::path& p) { return import_.CheckLinkedFile(p); }

  vantra::testing::TempDir files_;
  FakeViewer viewer_;
  TrayDatabase tray_{db(), nullptr, 82};
  LibraryDecryptor decryptor_{STAND_IN_DECRYPT_DIR};
  std::vector<std::string> offered_;
  int choose_ = 0;
  // Plays the user at the device chooser: notes the captions offered, marks the position in
  // choose_ and confirms.
  ListingImport import_{tray_, viewer_, &decryptor_, [this](DeviceChooser& c) {
                          offered_ = c.captions();
                          c.Mark(choose_);
                          c.Ok();
                          return true;
                        }};
};

TEST_F(ListingTest, AProgramFileBecomesATrayReservationInLocalTime) {
  const auto p = Write(Encrypt(kDigital));
  auto r = Import(p);
  ASSERT_TRUE(r.reserved) << (r.messages.empty() ? "" : r.messages[0]);
  // A file that was turned into a reservation is deleted.
  EXPECT_FALSE(fs::exists(p));
  tray_.LoadReservations();
  ASSERT_EQ(tray_.model().rows().size(), 1u);
  const auto& row = tray_.model().rows()[0];
  // 21:00 UTC becomes 160000 in a zone five hours behind; the length of one hour follows as
  // 010000.
  EXPECT_EQ(row.GCode, "T0825007" "0001" "20080501" "160000" "010000");
  EXPECT_EQ(row.ReserveChName, "D7-1");
  // The colon turns into a dash and the apostrophe into a space. The slash and the angle brackets
  // are dropped, which leaves two spaces before the last word.
  EXPECT_EQ(row.ReservePgName, "News- Tonight s  Special");
  EXPECT_EQ(row.DevId, 3);
  EXPECT_EQ(row.Start_Time, At(2008, 5, 1, 16, 0));
}

TEST_F(ListingTest, StationNameAndViewCommands) {
  std::string with_station = kDigital;
  // The 19 is the length of the empty station element being replaced.
  with_station.replace(with_station.find("<station></station>"), 19, "<station>KXYZ</station>");
  ASSERT_TRUE(Import(Write(Encrypt(with_station))).reserved);
  tray_.LoadReservations();
  EXPECT_EQ(tray_.model().rows().at(0).ReserveChName, "KXYZ");

  // The root element makes this a request to watch, not to record: the import reports viewed
  // instead of reserved.
  const std::string view = R"(<tv-viewer-info><tv-mode>cable</tv-mode><rf-channel>45</rf-channel>
<program-title>Match</program-title><start-date>20080501</start-date><start-time>21:00</start-time>
<end-date>20080501</end-date><end-time>22:30</end-time></tv-viewer-info>)";
  viewer_.running = true;
  auto r = Import(Write(Encrypt(view)));
  EXPECT_TRUE(r.viewed);
  ASSERT_EQ(viewer_.copies.size(), 1u);
  // The command carries the date as 0501 and the local times 1600 and 1730, converted from 21:00
  // and 22:30 UTC, with the title at the end.
  EXPECT_EQ(viewer_.copies[0], (std::pair<ULONG_PTR, std::string>{WM_HDTV_PROGRAM_VIEW, "C204500050116001730Match"}));
  viewer_.running = false;
  // With no viewer to send to, the same command becomes the start argument of a new one, marked by
  // #V# in front.
  Import(Write(Encrypt(view)));
  EXPECT_EQ(viewer_.starts, (std::vector<std::vector<std::string>>{{"#V#C204500050116001730Match"}}));
}

TEST_F(ListingTest, AnotherModeOrRootImportsNothingAndDeletesTheFile) {
  std::string other = kDigital;
  // Only the first letter changes, so the mode is compared with its case.
  other.replace(other.find(">digital<"), 9, ">Digital<");
  for (const std::string& doc : {other, std::string("<other-info><tv-mode>digital</tv-mode></other-info>")}) {
    const auto p = Write(Encrypt(doc));
    auto r = Import(p);
    // Such a file counts as read: it is well formed but holds nothing to do. That is why it is
    // deleted without a message, unlike the malformed ones further down.
    EXPECT_TRUE(r.read);
    EXPECT_FALSE(r.reserved);
    EXPECT_TRUE(r.messages.empty());
    EXPECT_FALSE(fs::exists(p));
  }
}

TEST_F(ListingTest, OneLineDocumentsAreReadToTheirLastChild) {
  // A document with no line breaks and no dates: the parser returns the fields it finds and leaves
  // the date checks to the import.
  auto info = ParseProgramInfo(
      "<tv-program-info><tv-mode>digital</tv-mode><psip-major>7</psip-major><psip-minor>1</psip-minor>"
      "</tv-program-info>",
      nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->psip_minor, "1");
  // Values may also be given as attributes, even on an element with an unknown name; the viewer
  // root leaves record false.
  info = ParseProgramInfo(R"(<tv-viewer-info tv-mode="analog"><x rf-channel="12"/></tv-viewer-info>)", nullptr);
  ASSERT_TRUE(info);
  EXPECT_EQ(info->rf_channel, "12");
  EXPECT_FALSE(info->record);
}

TEST_F(ListingTest, MalformedFilesAreRefusedAndStay) {
  // Forty nested elements, well formed, so only the depth limit can refuse them.
  std::string deep = "<tv-program-info>";
  for (int i = 0; i < 40; ++i) deep += "<a>";
  for (int i = 0; i < 40; ++i) deep += "</a>";
  deep += "</tv-program-info>";
  // Three copies, each with one fault: 30 February, a channel number of 5000, and an end at 20:00
  // before the start at 21:00 on the same day.
  std::string bad_date = kDigital, bad_channel = kDigital, backwards = kDigital;
  bad_date.replace(bad_date.find("<start-date>20080501"), 20, "<start-date>20080230");
  bad_channel.replace(bad_channel.find("<psip-major>7"), 13, "<psip-major>5000");
  backwards.replace(backwards.find("<end-time>22:00"), 15, "<end-time>20:00");
  // The entity refers to a file on this machine. The document is refused for declaring it, so the
  // file's text does not end up in a title.
  const std::string entity =
      "<?xml version=\"1.0\"?><!DOCTYPE tv-program-info [<!ENTITY x SYSTEM \"file:///etc/hostname\">]>"
      "<tv-program-info><program-title>&x;</program-title></tv-program-info>";
  // The message is only a fragment; the check below looks for it anywhere in the first message.
  struct Case {
    std::string name, content, message;
  } cases[] = {
      {"not xml", Encrypt("<tv-program-info><oops></tv-program-info>"), "load failed"},
      {"too deep", Encrypt(deep), "nested too deeply"},
      {"entity", Encrypt(entity), "declares entities"},
      {"impossible date", Encrypt(bad_date), "impossible date"},
      {"end before start", Encrypt(backwards), "impossible date"},
      {"channel out of range", Encrypt(bad_channel), "out of range"},
      {"not encrypted", kDigital, "Failed to decrypt"},
      {"too large", std::string(kMaxListingFileBytes + 1, 'x'), "too large"},
  };
  for (const auto& c : cases) {
    const auto p = Write(c.content);
    auto r = Import(p);
    EXPECT_FALSE(r.read) << c.name;
    ASSERT_FALSE(r.messages.empty()) << c.name;
    EXPECT_NE(r.messages[0].find(c.message), std::string::npos) << c.name << ": " << r.messages[0];
    // A refused file is left in place, where an import that was read removes it.
    EXPECT_TRUE(fs::exists(p)) << c.name;
  }
  EXPECT_FALSE(Import(files_.path()).messages.empty());  // a folder is no file
  EXPECT_FALSE(Import(files_ / "missing").messages.empty());
  EXPECT_TRUE(tray_.model().rows().empty());
}

TEST_F(ListingTest, WithoutTheLibraryOrKeyTheFileStays) {
  TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  // A key of this length is treated like no key at all. The full one is put back before the next
  // step, so that the following message is about the library.
  data.WriteString("ListingDecryptKey", "short");
  const auto p = Write(Encrypt(kDigital));
  EXPECT_NE(Import(p).messages.at(0).find("set up"), std::string::npos);
  data.WriteString("ListingDecryptKey", "0123456789abcdefghijklmnopqrstuv");
  data.WriteString("ListingDecryptLibrary", "missing.so");
  EXPECT_EQ(Import(p).messages.at(0), "Failed to load a library(missing.so).");
  data.WriteString("ListingDecryptLibrary", "../" STAND_IN_DECRYPT_NAME);
  EXPECT_NE(Import(p).messages.at(0).find("Failed to load a library"), std::string::npos);
  data.WriteString("ListingDecryptLibrary", STAND_IN_DECRYPT_NAME);
  // The library now loads but has no function of this name, which gives a message of its own.
  data.WriteString("ListingDecryptEntry", "other_entry");
  EXPECT_NE(Import(p).messages.at(0).find("Failed to load a function"), std::string::npos);
  EXPECT_TRUE(fs::exists(p));
}

TEST_F(ListingTest, TheDeviceIsChosenAmongThoseOfTheChannelsSignal) {
  TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  // The count says four while only three devices are described below, two with AirSignal 1 and one
  // with 0.
  data.WriteInteger("DeviceCount", 4);
  const struct {
    int air, ui;
    const char* model;
  } devices[] = {{1, 11, "ModelA"}, {0, 12, "ModelB"}, {1, 13, "ModelC"}};
  for (int i = 0; i < 3; ++i) {
    TPvrRegistry d(HKEY_CURRENT_USER, std::string(settings::kDataKey) + "\\Device" + std::to_string(i + 1));
    d.WriteInteger("AirSignal", devices[i].air);
    d.WriteInteger("UINumber", devices[i].ui);
    d.WriteString("ModelName", devices[i].model);
  }
  // Device4 has no values: passed over.
  std::vector<std::string> messages;
  // Position 1 among the devices offered, not device number 1: the list holds ModelA and ModelC,
  // so the answer is ModelC's UINumber, 13. The captions keep the devices' own numbers, hence "3)"
  // for the second entry.
  choose_ = 1;
  EXPECT_EQ(import_.RecordingDevice(5007, messages), 13);
  EXPECT_EQ(offered_, (std::vector<std::string>{"1) ModelA", "3) ModelC"}));
  EXPECT_EQ(import_.RecordingDevice(2045, messages), 12);  // one cable device: no question
  // Without a device count no device can be picked: the answer is -1 and the reason is added to
  // the messages.
  data.DeleteValue("DeviceCount");
  EXPECT_EQ(import_.RecordingDevice(5007, messages), -1);
  EXPECT_EQ(messages, (std::vector<std::string>{kMsgNoDeviceInfo}));
  auto r = Import(Write(Encrypt(kDigital)));
  EXPECT_EQ(r.messages, (std::vector<std::string>{kMsgNoDeviceInfo, kMsgOtherInput}));
}

TEST_F(ListingTest, TitlesAndUtcToLocalAcrossDaylightTime) {
  EXPECT_EQ(CleanTitle("a:b'c/<>d"), "a-b cd");
  EXPECT_TRUE(HasSpecialChars("Tom & Jerry"));
  EXPECT_FALSE(HasSpecialChars("Evening News"));
  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  // Berlin's clocks go forward at 01:00 UTC on this day, so one hour of UTC, from 00:30 to 01:30,
  // moves the local time by two, from 01:30 to 03:30.
  EXPECT_EQ(UtcToLocal("20260329", "00:30"), At(2026, 3, 29, 1, 30));
  EXPECT_EQ(UtcToLocal("20260329", "01:30"), At(2026, 3, 29, 3, 30));
  // In October the clocks go back at 01:00 UTC, and the two different UTC times fall on the same
  // local 02:30.
  EXPECT_EQ(UtcToLocal("20261025", "00:30"), At(2026, 10, 25, 2, 30));
  EXPECT_EQ(UtcToLocal("20261025", "01:30"), At(2026, 10, 25, 2, 30));
  // Refused are a date of seven digits, an hour of 24, and a date that has the right eight
  // characters but dashes among them.
  EXPECT_EQ(UtcToLocal("2026102", "01:30"), std::nullopt);
  EXPECT_EQ(UtcToLocal("20261025", "24:00"), std::nullopt);
  EXPECT_EQ(UtcToLocal("2026-1-5", "01:30"), std::nullopt);
}

}  // namespace
}  // namespace vantra::tray::test
