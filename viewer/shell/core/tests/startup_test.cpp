// Start-up decisions.
#include <gtest/gtest.h>
#include "vantra/testing.h"

#include "registry/reg_key.h"

#include "shell/startup.h"
#include "win/debug.h"
#include "win/shell.h"

using namespace vantra::shell;

// With the second flag set, the text picks between two outcomes: "x.tp" gives kHandOver, and an
// empty text gives kAlreadyRunning.
TEST(Startup, InstancesPriorityVersionAndArguments) {
  EXPECT_EQ(DecideStart(true, false, ""), StartDecision::kSignalCheckerRunning);
  EXPECT_EQ(DecideStart(false, false, "x.tp"), StartDecision::kRun);
  EXPECT_EQ(DecideStart(false, true, "x.tp"), StartDecision::kHandOver);
  EXPECT_EQ(DecideStart(false, true, ""), StartDecision::kAlreadyRunning);

  // An absent value yields no class at all, which differs from 0 and 5: both of those give an
  // explicit normal class.
  EXPECT_FALSE(PriorityClassFor(std::nullopt));
  EXPECT_EQ(PriorityClassFor(5), DWORD{NORMAL_PRIORITY_CLASS});
  EXPECT_EQ(PriorityClassFor(0), DWORD{NORMAL_PRIORITY_CLASS});
  EXPECT_EQ(PriorityClassFor(3), DWORD{HIGH_PRIORITY_CLASS});
  EXPECT_EQ(PriorityClassFor(2), DWORD{ABOVE_NORMAL_PRIORITY_CLASS});  // never real time
  EXPECT_EQ(PriorityClassFor(7), DWORD{IDLE_PRIORITY_CLASS});

  // The high and low words of the first number give "2" and "01", and the high word of the second
  // gives "05". Two zeros yield an empty text instead of a version of zeros.
  EXPECT_EQ(FormatVersionText(0x00020001, 0x00050000), "Ver. 2.01.05");
  EXPECT_EQ(FormatVersionText(0, 0), "");

  const struct {
    const char *arg, *second;
    // Passed as the third argument. The same "#V#A500702" gives kProgramView when this is true and
    // kNothing when it is false.
    bool view;
    StartCommand::Kind kind;
    // The text expected beside the kind: "#V#" is stripped from the view code, while "/r/News.TP"
    // keeps its upper case.
    const char* text;
  } cases[] = {{"", "", false, StartCommand::kPlay, ""},
               {"TrayStopStart", "STOP", false, StartCommand::kStop, ""},
               {"TrayStopStart", "STOPONMINI", false, StartCommand::kStopAndMinimise, ""},
               {"TrayStopStart", "other", false, StartCommand::kNothing, ""},
               {"/r/News.TP", "", false, StartCommand::kPlayFile, "/r/News.TP"},
               {"#V#A500702", "", true, StartCommand::kProgramView, "A500702"},
               {"#V#A500702", "", false, StartCommand::kNothing, ""},
               {"whatever", "", false, StartCommand::kPlay, ""}};
  for (const auto& c : cases) {
    const StartCommand s = ParseStartCommand(c.arg, c.second, c.view);
    EXPECT_EQ(s.kind, c.kind) << c.arg;
    EXPECT_EQ(s.text, c.text) << c.arg;
  }
  EXPECT_EQ(ActivationErrorText(42), "MPEG2 decoder not found. Execute the setup.exe again.");
  EXPECT_EQ(ActivationErrorText(3), "");
}

TEST(Startup, DemoSwitchTrayAndStoredDevice) {
  vantra::testing::TempHome home;
  // Nothing has been stored yet, so this text is the accepted one.
  EXPECT_TRUE(IsDemoSwitch("DKGEXEYM_QDFK!"));
  EXPECT_FALSE(IsDemoSwitch(""));
  EXPECT_FALSE(IsDemoSwitch("recording.tp"));
  vantra::registry::RegKey(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true).WriteString("DemoSwitchText", "Show");
  // The stored "Show" matches "show", so case is ignored. The refusal below therefore shows that a
  // stored text replaces the earlier one.
  EXPECT_TRUE(IsDemoSwitch("show"));
  EXPECT_FALSE(IsDemoSwitch("dkgexeym_qdfk!"));
  EXPECT_FALSE(StartTrayAgent());  // "Tray AutoRun" is off
  EXPECT_EQ(StoredDevice("DeviceMainPID", "DeviceMainUID"), (std::pair<int32_t, int32_t>{-1, -1}));
  vantra::registry::RegKey data(HKEY_CURRENT_USER, "Software\\Velmo\\OskaHDTV\\Data", true);
  data.WriteDword("DeviceMainUID", 4);  // without the product id: not read
  EXPECT_EQ(StoredDevice("DeviceMainPID", "DeviceMainUID"), (std::pair<int32_t, int32_t>{-1, -1}));
  // Now both values exist, and the pair comes back with the product id first: 0x8801, then 4.
  data.WriteDword("DeviceMainPID", 0x8801);
  EXPECT_EQ(StoredDevice("DeviceMainPID", "DeviceMainUID"), (std::pair<int32_t, int32_t>{0x8801, 4}));
}

TEST(Startup, UnansweredBoxesTakeTheButtonThatChangesNothing) {
  // The icon bit must not affect the answer: MB_OK gives IDOK with or without MB_ICONERROR. A
  // yes/no box has no cancel button, so it takes IDNO.
  const std::pair<UINT, int> cases[] = {{MB_OK, IDOK}, {MB_OK | MB_ICONERROR, IDOK}, {MB_YESNO, IDNO},
                                        {0x1, IDCANCEL}, {0x3, IDCANCEL}, {0x2, IDABORT}, {0x5, IDCANCEL}};
  for (auto [type, answer] : cases) EXPECT_EQ(SafeDefaultAnswer(type), answer) << type;
}

TEST(Startup, FirstActionRulesAndFileFilter) {
  using A = FirstAction;
  struct Case {
    // Filled by position below, so reordering the members of FirstActionInputs would silently
    // change what the rows test.
    FirstActionInputs in;
    A action;
  };
  // Rows one and two differ only in the first flag, and rows two and three only in the third, so
  // each pair shows one rule giving way to the next.
  const Case cases[] = {
      {{true, true, true, true, false, true, true}, A::kDistributionDemo},
      {{false, true, true, true, false, true, true}, A::kDemoPlaylist},
      {{false, true, false, true, false, true, true}, A::kAskChannelScan},  // no switch: next rule
      {{false, false, false, true, false, false, true}, A::kInstantPlay},   // no tuner: no question
      {{false, false, false, true, true, true, false}, A::kNothing},
  };
  for (const auto& c : cases) EXPECT_EQ(DecideFirstAction(c.in), c.action);
  // With both flags false the exact match also proves that no "All files" entry is added.
  EXPECT_EQ(OpenDialogFilter(false, false), "Recorded Video Files | *.mpg");
  EXPECT_EQ(OpenDialogFilter(true, true), "Recorded Video Files(*.tp,*.trp,*.tpl,*.mpl,*.ts) | *.tp;*.trp;*.tpl;*.mpl;*.ts");
  // Only the presence of the "All files" entry is checked here; the rest of this text is left
  // open.
  EXPECT_NE(OpenDialogFilter(true, false).find("|All files(*.*)| *.*"), std::string::npos);
}
