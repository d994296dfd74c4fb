// What the analog player's graph and recording code share.
#pragma once

#include <chrono>
#include <thread>

namespace players::atv {

// The hint the player's connection messages end with.
inline constexpr const char* kIrqHint =
    "\nPlease, check IRQ of hardware information or reinstall the VantraHDTV drivers and refer to the FAQ.";

inline void Sleep(int ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

}  // namespace players::atv
