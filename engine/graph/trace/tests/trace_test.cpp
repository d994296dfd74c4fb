#include "graph/trace.h"

#include <gtest/gtest.h>

#include <string>

#include "win/debug.h"

using namespace graph;

TEST(Trace, ErrorBoxIsCaptionedErrorAndCutAt255Characters) {
  win::clear_recorded_message_boxes();
  std::string longText(300, 'x');
  EXPECT_EQ(ErrorMessageBox("%s", longText.c_str()), IDOK);
  EXPECT_EQ(ErrorMessageBox("Cannot build graph %d (%s)", 3, "tuner"), IDOK);
  auto boxes = win::recorded_message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[0].text, std::string(255, 'x'));
  EXPECT_EQ(boxes[0].type, MB_OK);
  EXPECT_EQ(boxes[0].owner, nullptr);
  EXPECT_EQ(boxes[1].text, "Cannot build graph 3 (tuner)");

  // A multi-byte character straddling the limit is left out whole.
  std::string accented = std::string(254, 'a') + "\xC3\xA9";
  ErrorMessageBox("%s", accented.c_str());
  EXPECT_EQ(win::recorded_message_boxes().back().text, std::string(254, 'a'));
}

TEST(Trace, ErrorStateKeepsItsTextUntilReset) {
  GraphErrorState e;
  EXPECT_EQ(e.ErrorCode(), 0);
  EXPECT_STREQ(e.ErrorText(), "Error none");
  e.SetErrorCode(kErrorCannotFindPin);
  EXPECT_EQ(e.ErrorCode(), 10);
  EXPECT_STREQ(e.ErrorText(), "Error none");
  e.ResetError();
  EXPECT_EQ(e.ErrorCode(), 0);
  EXPECT_STREQ(GraphErrorText(10), "Cannot find pin");
  EXPECT_STREQ(GraphErrorText(16), "Cannot find the sound card");
  EXPECT_STREQ(GraphErrorText(17), "Error none");
}

TEST(Trace, ResultTextsNameTheCode) {
  EXPECT_EQ(FormatHresultText(VFW_E_NOT_CONNECTED), "VFW_E_NOT_CONNECTED: The pin is not connected.");
  EXPECT_EQ(FormatHresultText(static_cast<HRESULT>(0x80041234)), "0x80041234: Unknown result.");
  char small[8];
  FormatHresultText(E_FAIL, small, sizeof small);
  EXPECT_STREQ(small, "E_FAIL:");
}

TEST(Trace, TraceAndDebugPrintDoNothing) {
  win::DebugCapture capture;
  {
    CFuncTrace t("CDShowHelper::SetWindowRect", kNoTraceValue, kNoTraceValue);
    DebugPrint("value %d", 5);
  }
  EXPECT_TRUE(capture.lines().empty());
}
