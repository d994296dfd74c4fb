#include <gtest/gtest.h>
TEST(TdmbAvi, Placeholder) {}
