// The one QApplication of a controls test (offscreen, 96 dots an inch), pointer events sent
// straight to a control, and the test skin drawn by the strip kit.
#pragma once

#include <QApplication>
#include <QImage>
#include <QWidget>

namespace controls::test {

QApplication& App();

void Press(QWidget* w, QPoint p);
void Move(QWidget* w, QPoint p, bool held = true);
void Release(QWidget* w, QPoint p);
void Enter(QWidget* w, QPoint p);
void Leave(QWidget* w);

// The control's picture as it paints it.
QImage Shot(QWidget* w);

}  // namespace controls::test
