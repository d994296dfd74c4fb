#include <gtest/gtest.h>

#include "dxvafilter/assembler.h"

using namespace vantra::dxvafilter;
