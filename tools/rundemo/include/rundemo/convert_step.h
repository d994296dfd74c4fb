// The conversion step of the main job: a recording made on the MPEG-2 channel is converted to
// a program stream by the converter library and its middle third cut out by the cutter
// library, both loaded from the program folder and driven through their handlers as the
// converter program and the cut editor drive them.
#pragma once

#include <filesystem>

#include "rundemo/steps.h"

namespace vantra::rundemo {

StepResult Mpeg2RecordConvertCutStep(Session& s, const std::filesystem::path& programFolder);

}  // namespace vantra::rundemo
