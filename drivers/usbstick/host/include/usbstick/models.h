// The stick's model for the device host ("usbstick").
#pragma once

namespace usbstick {

void register_models();

}  // namespace usbstick
