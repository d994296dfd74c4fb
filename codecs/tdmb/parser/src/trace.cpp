#include "tdmb/trace.h"

#include <cstdio>

#include "win/debug.h"

namespace tdmb {

void ParserTraceV(const char* fmt, va_list ap) {
  char text[1400];
  int n = std::snprintf(text, sizeof text, "[DMB|PARSER] ");
  std::vsnprintf(text + n, sizeof text - static_cast<size_t>(n), fmt, ap);
  OutputDebugStringA(text);
}

}  // namespace tdmb
