/*
 * Checks that debug output reaches a capture object while one exists, and that message boxes get
 * an answer without a person, from a default or from an installed handler. Both message box tests
 * use one shared record, so they clear it before they start.
 */
#include <gtest/gtest.h>

#include "win/debug.h"
#include "win/sync.h"

TEST(DebugOutput, SilentUnlessCaptured) {
  OutputDebugStringA("nobody listens\n");  // no sink: nothing happens
  win::DebugCapture capture;
  OutputDebugStringA("CDemuxControl::MapPid() - EXCEPT\n");
  // 0xD55C lies outside ASCII, so this single wide unit must come back as the three UTF-8 bytes ED
  // 95 9C.
  const WCHAR wide[] = {u'S', u'p', u'k', 0xD55C, u'\n', 0};
  OutputDebugStringW(wide);
  const auto lines = capture.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "CDemuxControl::MapPid() - EXCEPT\n");
  EXPECT_EQ(lines[1], "Spk\xED\x95\x9C\n");
}

TEST(MessageBoxes, RecordedWithTheDefaultAnswerWhenNoHandler) {
  win::clear_recorded_message_boxes();
  int answer = 0;
  {
    win::Thread t([&] {
      answer = MessageBox(nullptr, "Cannot render the video pin", "Error", MB_OK | MB_ICONERROR);
      return DWORD{0};
    });
  }
  EXPECT_EQ(answer, IDOK);
  // MB_DEFBUTTON2 makes the second of Yes and No the default, hence IDNO.
  EXPECT_EQ(MessageBox(nullptr, "Delete?", nullptr, MB_YESNO | MB_DEFBUTTON2), IDNO);
  const auto boxes = win::recorded_message_boxes();
  ASSERT_EQ(boxes.size(), 2u);
  EXPECT_EQ(boxes[0].text, "Cannot render the video pin");
  EXPECT_EQ(boxes[0].caption, "Error");
  EXPECT_EQ(boxes[1].caption, "Error");  // no caption given
}

TEST(MessageBoxes, AnInstalledHandlerAnswers) {
  win::clear_recorded_message_boxes();
  auto previous = win::set_message_box_handler([](const win::MessageBoxRequest& r) {
    return r.text == "Stop recording?" ? IDYES : IDCANCEL;
  });
  EXPECT_EQ(MessageBox(nullptr, "Stop recording?", "VantraHDTV", MB_YESNO), IDYES);
  win::set_message_box_handler(std::move(previous));
  // A box that the handler answered is not added to the record.
  EXPECT_TRUE(win::recorded_message_boxes().empty());
}
