// The tray program's message handling and timers, start-up settings and auto-run entry.
#include <gtest/gtest.h>

#include <fstream>

#include "ipc/ipc.h"
#include "settings/pvr_registry.h"
#include "settings/shared_values.h"
#include "tray/agent.h"
#include "tray_test_support.h"

namespace vantra::tray::test {
namespace {

using schedule::NowLocal;

// Stands for the maintenance program: it declines the check request and counts how often it is
// told to quit.
struct QuitCounter : IMaintenanceLink {
  int quits = 0;
  bool RequestCheck() override { return false; }
  void Quit() override { ++quits; }
};

class AgentTest : public TrayTest {
 protected:
  AgentTest() { SetNow(2026, 7, 1, 12, 0, 0); }
  FakeViewer viewer_;
  FakePower backend_;
  QuitCounter maintenance_;
  // Members are built in the order they are declared, and the ones below take db_, viewer_ and
  // backend_ by reference, so agent_, which uses nearly all of them, has to stay last.
  TrayDatabase db_{db(), &maintenance_, 82};
  PowerActions power_{db_.model(), viewer_, backend_, false};
  // Without a decryptor and a chooser an import gets as far as finding the file and then ends with
  // a message, which is enough to test the hand-over by atom.
  ListingImport import_{db_, viewer_, nullptr, nullptr};
  WakeClock clock_{home_.path()};
  TrayAgent agent_{db_, viewer_, power_, import_, clock_, &maintenance_, [] { return 0; }};
};

TEST_F(AgentTest, ALinkedFileArrivesByAtomWithItsCaseKept) {
  // Atom 0 names no file, so nothing is imported and nothing is reported.
  EXPECT_TRUE(agent_.OnLinkFile(0).messages.empty());
  const auto file = home_.path() / "Program.TVPI";
  std::ofstream(file) << "x";
  const ATOM atom = GlobalAddAtom(file.c_str());
  ASSERT_NE(atom, 0);
  auto r = agent_.OnLinkFile(atom);
  // Found under its own name (the decryption is what is missing here).
  EXPECT_EQ(r.messages, (std::vector<std::string>{"No decryption of program information files is set up."}));
  // OnLinkFile releases the atom once it has read the name, even though the import itself failed;
  // otherwise the global table would keep the entry.
  EXPECT_EQ(GlobalFindAtom(file.c_str()), 0);
  EXPECT_TRUE(std::filesystem::exists(file));
}

TEST_F(AgentTest, DeferredReloadAndPowerRequestRunOnTheSixthTick) {
  const TDateTime s = At(2026, 7, 1, 20, 0), e = At(2026, 7, 1, 21, 0);
  // The row goes straight into the table. The model does not see it until the agent reloads, so
  // the empty model further down shows that the reload is still pending.
  db_.InsertReservation(1, db_.MakeTrayGCode(5007, 1, e, s), -1, true, "D7-1", "News", kTrayAttribute, e, s);
  agent_.OnReservationsChanged();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(agent_.MessageTick(NowLocal()), TrayAgent::kNothing);
  // A second notice three ticks later restarts the count: one reload, six ticks after it.
  agent_.OnReservationsChanged();
  // With the first count still running, the reload would fall on the third of these five ticks (3
  // + 3 = 6).
  for (int i = 0; i < 5; ++i) EXPECT_EQ(agent_.MessageTick(NowLocal()), TrayAgent::kNothing);
  EXPECT_TRUE(db_.model().rows().empty());
  EXPECT_EQ(agent_.MessageTick(NowLocal()), TrayAgent::kReservations);
  EXPECT_EQ(db_.model().rows().size(), 1u);
  // The notice is used up by its reload: eight further ticks, more than a full count, do nothing.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(agent_.MessageTick(NowLocal()), TrayAgent::kNothing);

  // 6038 with 2: the shutdown choices are rebuilt from freshly read rows on the sixth tick.
  EXPECT_EQ(agent_.OnLaunchList(2), TrayAgent::ListAction::kNone);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(agent_.MessageTick(NowLocal()), TrayAgent::kNothing);
  // The results are bit flags, so one tick can report both the reload and the rebuilt list.
  EXPECT_EQ(agent_.MessageTick(NowLocal()), TrayAgent::kReservations | TrayAgent::kShutdownList);

  // Modes 5 and 4 with lParam 0, and lParam 2, are refused and leave no request behind: the only
  // calls recorded further down are those of the two accepted requests.
  EXPECT_FALSE(agent_.OnPowerRequest(5, 0));
  EXPECT_FALSE(agent_.OnPowerRequest(4, 0));
  EXPECT_FALSE(agent_.OnPowerRequest(1, 2));
  // lParam 1 is the system shutdown, whatever the mode beside it.
  EXPECT_TRUE(agent_.OnPowerRequest(0, 1));
  // Five ticks bring the request to the edge; the sixth, run inside ThroughPause, is the one that
  // calls the backend.
  for (int i = 0; i < 5; ++i) agent_.MessageTick(NowLocal());
  ThroughPause([&] { agent_.MessageTick(NowLocal()); });
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"PowerOff"}));
  EXPECT_TRUE(agent_.OnPowerRequest(3, 0));
  // Mode 3 with lParam 0 hibernates after the same six ticks. The earlier PowerOff is not
  // repeated, so a request is dropped once it has run.
  for (int i = 0; i < 6; ++i) agent_.MessageTick(NowLocal());
  EXPECT_EQ(backend_.calls, (std::vector<std::string>{"PowerOff", "Hibernate"}));
  EXPECT_EQ(agent_.OnLaunchList(1), TrayAgent::ListAction::kShow);
  EXPECT_EQ(agent_.OnLaunchList(0), TrayAgent::ListAction::kHide);
  EXPECT_EQ(agent_.OnLaunchList(7), TrayAgent::ListAction::kNone);
}

TEST_F(AgentTest, TheViewerIsRestartedOnceItsWindowHasGone) {
  viewer_.running = true;
  agent_.OnRestartViewer();  // returns at once: the viewer waits for this handler
  // While the viewer still runs, the ticks only wait and start nothing.
  for (int i = 0; i < 3; ++i) agent_.MessageTick(NowLocal());
  EXPECT_TRUE(viewer_.starts.empty());
  viewer_.running = false;
  agent_.MessageTick(NowLocal());
  // A second tick after the viewer has gone must not start it again: the list holds exactly one
  // start, with no arguments.
  agent_.MessageTick(NowLocal());
  EXPECT_EQ(viewer_.starts, (std::vector<std::vector<std::string>>{{}}));
  // A viewer that never goes is left alone.
  viewer_.running = true;
  viewer_.starts.clear();
  agent_.OnRestartViewer();
  // Runs kRestartPolls + 6 ticks, past the point where the agent gives up, so the viewer's later
  // end no longer leads to a start.
  for (int i = 0; i <= TrayAgent::kRestartPolls + 5; ++i) agent_.MessageTick(NowLocal());
  viewer_.running = false;
  agent_.MessageTick(NowLocal());
  EXPECT_TRUE(viewer_.starts.empty());
}

TEST_F(AgentTest, OnlyTheSuspendNoticesPrepareForSleep) {
  // Reads the stored settings afresh on each call, so the checks see what was written and not a
  // copy held by power_.
  const auto start_mode = [] { return settings::shared::ReadPowerSettings().StartProgramMode; };
  auto stored = settings::shared::ReadPowerSettings();
  // Any value other than 0 would do here: the suspend notice writes 0, so a 2 that is still there
  // proves the other notices left the setting alone.
  stored.StartProgramMode = 2;
  settings::shared::WritePowerSettings(stored);
  power_.Load();
  for (WPARAM resume : {WPARAM{7}, WPARAM{18}, WPARAM{10}}) agent_.OnSuspendNotice(resume, NowLocal());
  EXPECT_EQ(start_mode(), 2);
  agent_.OnSuspendNotice(4, NowLocal());  // suspending: the next viewer comes up minimised and stopped
  EXPECT_EQ(start_mode(), 0);
}

TEST_F(AgentTest, ClosingTellsTheMaintenanceProgram) {
  agent_.Close(NowLocal());
  EXPECT_EQ(maintenance_.quits, 1);
}

TEST_F(AgentTest, StartUpSettingsAndAutoRun) {
  settings::TPvrRegistry data(HKEY_CURRENT_USER, settings::kDataKey);
  data.WriteString("Country", "Germany");
  // The folder does not exist, which makes ReadTrayConfig fall back to the folder it was given.
  data.WriteString("SetupDir", (home_.path() / "nowhere").string());
  auto c = ReadTrayConfig(home_.path() / "tray");
  EXPECT_TRUE(c.is_french_or_german);
  EXPECT_EQ(c.country_code, 49);
  EXPECT_EQ(c.program_dir, home_.path() / "tray");  // no viewer in SetupDir
  EXPECT_TRUE(c.auto_run);
  EXPECT_TRUE(settings::shared::TrayAutoRun());

  // The tray's table, as it stands (shared codes, 966, and 82 for any other name).
  const std::pair<const char*, int> codes[] = {{"usa", 1},        {"France", 33},    {"Atlantis", 82},
                                               {"germany", 49},   {"Barhain", 966},  {"Singapore", 66},
                                               {"Thailand", 66},  {"Sweden", 45},    {"Israel", 82},
                                               {"Russia", 7},     {"HONGKONG", 852}, {"", 82}};
  // "Germany" above and "germany" here both give 49, so the case of that name does not matter; an
  // empty name gets 82 like an unknown one.
  for (const auto& [name, code] : codes) EXPECT_EQ(TrayCountryCode(name), code) << name;

  // Sends the autostart entry into the temporary home, so the test does not touch the real
  // configuration of whoever runs it.
  setenv("XDG_CONFIG_HOME", (home_.path() / "config").c_str(), 1);
  ASSERT_TRUE(WriteAutoRun(true, "/opt/vantra tray/VantraHdtvTray"));
  std::ifstream in(AutostartEntryPath());
  std::string text((std::istreambuf_iterator<char>(in)), {});
  // The path has a space in it, so without the quotes the desktop entry would name a program
  // "/opt/vantra" with an argument.
  EXPECT_NE(text.find("Exec=\"/opt/vantra tray/VantraHdtvTray\""), std::string::npos) << text;
  if (vantra::testing::have_program("desktop-file-validate")) {
    EXPECT_EQ(vantra::testing::run("desktop-file-validate " + vantra::testing::shell_quote(AutostartEntryPath().string())), 0);
  }
  // Switching off removes the entry file and also clears the shared flag that was true at the
  // start of the test.
  ASSERT_TRUE(WriteAutoRun(false, "/opt/vantra tray/VantraHdtvTray"));
  EXPECT_FALSE(std::filesystem::exists(AutostartEntryPath()));
  EXPECT_FALSE(settings::shared::TrayAutoRun());
  unsetenv("XDG_CONFIG_HOME");
}

}  // namespace
}  // namespace vantra::tray::test
