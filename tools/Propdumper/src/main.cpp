// Propdumper: prints a Windows Media file's header flags and its streams.
#include "property_reader.h"

int main(int argc, char** argv) { return vantra::propdumper::PropdumperMain(argc, argv); }
