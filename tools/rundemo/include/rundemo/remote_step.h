// The remote-control step: the remote program on the default board's infrared. The driver
// makes the viewer's profile current (its SetupDir, until the installer writes it), starts
// VantraRc, presses Ch Up on the board's receiver through the device host and waits for the
// viewer to move one channel up; then Ch Down brings it back and the remote program ends.
#pragma once

#include "rundemo/steps.h"

namespace vantra::rundemo {

class Session;
StepResult RemoteKeyStep(Session& s);

// The code words the board's receiver gives for Ch Up and Ch Down of the remote's family 252,
// as the USB receiver's board fallback reads them.
inline constexpr uint32_t kIrChannelUp = 0x0054FC00, kIrChannelDown = 0x000BFC00;

}  // namespace vantra::rundemo
