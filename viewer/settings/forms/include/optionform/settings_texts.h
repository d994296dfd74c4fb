// The settings window's texts by string number: the viewer's string table (a translation in
// its pack) first, else the window's own English text.
#pragma once

#include <cstdint>
#include <string>

namespace vantra::optionform {

std::string SettingsText(uint32_t id);

}  // namespace vantra::optionform
