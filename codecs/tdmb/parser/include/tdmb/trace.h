// The parser filter's trace lines: formatted, prefixed with "[DMB|PARSER] " and written as
// debug output.
#pragma once

#include <cstdarg>

namespace tdmb {

void ParserTraceV(const char* fmt, va_list ap);

}  // namespace tdmb
