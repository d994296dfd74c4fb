// A library for the module tests: one plain export.
extern "C" __attribute__((visibility("default"))) int IPvrHandler2(int a, int b, int c) { return a + b + c; }
