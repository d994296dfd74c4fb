// Where the settings' windows go on the monitors (the platform's display, primary first): the
// monitors the stored window positions are checked against, a window centred on the monitor it
// is on, and the on-screen menu's place (its own 800 x 600 layout, or a whole monitor in full
// screen with the layout in its middle).
#pragma once

#include <QPoint>
#include <QRect>
#include <QSize>

#include "settings/settings.h"

namespace vantra::optionform {

// Every monitor's rectangle, and the primary one's size as the screen size (a stored window
// off every monitor is centred on it).
void ReadScreens(settings::SettingsEnvironment& env);

// The monitor holding `point` (the primary one when none does).
QRect MonitorAt(const QPoint& point);

// The top-left corner of a window of `size` centred on `monitor` (halves toward zero).
QPoint CentreOn(const QRect& monitor, const QSize& size);

struct MenuPlace {
  QRect geometry;  // the form's rectangle on the desktop
  QPoint offset;   // where the 800 x 600 layout starts inside it
};
// The on-screen menu on `monitor`: full screen the monitor's size, else 800 x 600 (never less),
// centred on the monitor.
MenuPlace PlaceMenu(const QRect& monitor, bool fullScreen);

}  // namespace vantra::optionform
