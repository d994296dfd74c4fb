// The controller's built-in English texts, kept apart from the shell's own table.
#pragma once

#include <cstdint>
#include <utility>

namespace vantra::shell {

// The text of string `id`, or null when the controller has none of that number.
const char* ControlText(uint32_t id);

}  // namespace vantra::shell
