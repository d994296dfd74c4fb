// The one QApplication of a page test, on the offscreen platform.
#pragma once

#include <QApplication>
#include <functional>

namespace qtpages::test {

QApplication& App();
// Runs `fn` on the next turn of the event loop (for modal dialogs opened meanwhile).
void Soon(std::function<void()> fn);

}  // namespace qtpages::test
