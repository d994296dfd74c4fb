// Drawing routines for the project's own skin art, in the shapes the skinned controls read:
// button strips (normal, hover, pressed, activated and disabled frames around a glyph or a
// caption, one frame set per column), digit strips 0-9, the AM/PM strip, the time-shift bar's
// background and slider, and the progress bar's background, head, body and tail. Skin
// generators call these and decide what their skins hold. Everything is drawn offscreen.
#pragma once

#include <QByteArray>
#include <QColor>
#include <QImage>
#include <QString>

#include "controls/models.h"

namespace controls::strip_kit {

enum class Glyph { None, Play, Pause, Stop, Record, Forward, Rewind, Up, Down };

// The roles of frame i in a set of n frames, as the strip button reads them.
enum class FrameRole { Normal, Hover, Pressed, Activated, Disabled };
FrameRole RoleOf(int i, int n);

struct ButtonArt {
  int width = 32, height = 20;       // one frame
  int frames_per_set = 5;            // n
  int columns = 1;                   // frame sets one after the other
  TDirection direction = TDirection::_Vertical;
  Glyph glyph = Glyph::None;
  QString caption;                   // drawn when there is no glyph
  QColor face = QColor(0x40, 0x50, 0x70);
};
QImage ButtonStrip(const ButtonArt& art);

// Ten cells 0-9 stacked vertically, each w x h, drawn as seven-segment digits.
QImage DigitStrip(int w, int h, QColor on = QColor(0x30, 0xE0, 0x60), QColor off = QColor(0x10, 0x20, 0x18));
// AM above PM, each w x h.
QImage AmPmStrip(int w, int h, QColor on = QColor(0x30, 0xE0, 0x60), QColor back = QColor(0x10, 0x20, 0x18));

QImage BarBackground(int w, int h, int track_left, int track_right, int inner_height, int line_size);
QImage BarSlider(int w, int h);

QImage ProgressBackground(int w, int h, int progress_top, int progress_left, int progress_right, int bar_h);
QImage ProgressHead(int w, int h);
QImage ProgressBody(int w, int h);
// Two pieces stacked: the running end above, the finished end below; each w x h.
QImage ProgressTail(int w, int h);

// Encoded skin pictures, as a pack holds them.
QByteArray ToJpeg(const QImage& image, int quality = 92);
QByteArray ToBmp(const QImage& image);

}  // namespace controls::strip_kit
