// Event types shared by the skinned controls.
#pragma once

#include <QWidget>
#include <cstdint>
#include <functional>

namespace controls {

// A notify event: the control that raised it.
using TNotifyEvent = std::function<void(QWidget* Sender)>;

// Colours are 0x00BBGGRR values.
using TColor = uint32_t;
QColor ToQColor(TColor c);

}  // namespace controls
