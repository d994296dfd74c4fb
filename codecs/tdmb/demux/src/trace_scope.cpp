/*
 * Traces nested scopes as debugger output: construction writes a "+name" line with up to two
 * integers, destruction the matching "-name" line, with the status if one is set. Indentation
 * follows a per-thread depth, so scopes must end on their own thread, innermost first.
 */
#include "tdmb/trace_scope.h"

#include <cstdio>
#include <cstring>

#include "win/debug.h"

namespace tdmb {

namespace {

constexpr char kIndent[] = "                                                                         ";  // 73
static_assert(sizeof kIndent == 74);
constexpr int kMaxDepth = 128;

thread_local int t_depth = 0;

// Returns a tail of kIndent, so nothing is copied: depth 2 leaves 6 spaces. From depth 25 (75, cut
// to 73) the indent stops growing.
const char* Indent(int depth) {
  size_t n = size_t(depth) * 3;
  if (n > sizeof kIndent - 1) n = sizeof kIndent - 1;
  return kIndent + (sizeof kIndent - 1 - n);
}

void Emit(const char* line) {
  char out[300];
  std::snprintf(out, sizeof out, "[oskahdtv2] %s", line);
  OutputDebugStringA(out);
}

}  // namespace

CTraceScope::CTraceScope(const char* name) {
  std::snprintf(name_, sizeof name_, "%s", name ? name : "");
  Enter(0, 0, 0);
}
CTraceScope::CTraceScope(const char* name, int32_t a) {
  std::snprintf(name_, sizeof name_, "%s", name ? name : "");
  Enter(1, a, 0);
}
CTraceScope::CTraceScope(const char* name, int32_t a, int32_t b) {
  std::snprintf(name_, sizeof name_, "%s", name ? name : "");
  Enter(2, a, b);
}

void CTraceScope::Enter(int args, int32_t a, int32_t b) {
  depth_ = t_depth;
  char line[260];
  if (args == 0)
    std::snprintf(line, sizeof line, "%s+%s()\n", Indent(depth_), name_);
  else if (args == 1)
    std::snprintf(line, sizeof line, "%s+%s(%d)\n", Indent(depth_), name_, a);
  else
    std::snprintf(line, sizeof line, "%s+%s(%d, %d)\n", Indent(depth_), name_, a, b);
  Emit(line);
  // Below a scope at depth 128 the count restarts at 0; each destructor restores its saved depth_,
  // which undoes the wrap.
  t_depth = depth_ + 1 > kMaxDepth ? 0 : depth_ + 1;
}

CTraceScope::~CTraceScope() {
  t_depth = depth_;
  char line[260];
  if (hasStatus_)
    std::snprintf(line, sizeof line, "%s-%s() status=0x%08x\n", Indent(depth_), name_, status_);
  else
    std::snprintf(line, sizeof line, "%s-%s()\n", Indent(depth_), name_);
  Emit(line);
}

}  // namespace tdmb
