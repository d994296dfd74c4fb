// Message boxes on Qt. The application installs `show_message_box` as the platform's box
// handler (win/debug.h), so MessageBox may be called from any thread: the GUI thread shows
// the box in a nested loop (posted messages, SetTimer and form timers keep running), other
// threads block until it has been answered there.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include "win/debug.h"

namespace gui {

// Shows the box (on the GUI thread, whichever thread calls) and returns the button chosen
// (IDOK, IDYES...). Closing it answers IDCANCEL where the box has a Cancel button, IDNO for
// Yes/No, else its only button.
int show_message_box(const win::MessageBoxRequest& request);

// As MessageBox, answering `safe_default` by itself once `timeout_ms` have passed on the
// platform clock unanswered (a box nobody is there to answer must not hold the program).
int TimedMessageBox(HWND owner, const char* text, const char* caption, UINT type, DWORD timeout_ms,
                    int safe_default);

// The default exception box: the exception's text with an error icon and an OK button,
// captioned with the application's name.
void ShowException(const std::exception& e);

// The box shown on the GUI thread right now (the innermost), for tests that answer it: its
// caption, or empty when none is shown.
std::string shown_message_box_caption();
// Answers the innermost box shown with `button` (IDOK...); false when none is shown.
bool answer_message_box(int button);

}  // namespace gui
