/*
 * Encodes date fields as TDateTime and names Python by path, falling back to a PATH search.
 */
#include "schedule_test_support.h"

#include <filesystem>

namespace vantra::schedule::schedtest {

TDateTime At(int y, int mo, int d, int h, int mi, int s) { return EncodeDateTime({y, mo, d, h, mi, s}); }

std::string Python() { return std::filesystem::exists("/usr/bin/python3") ? "/usr/bin/python3" : "python3"; }

}  // namespace vantra::schedule::schedtest
