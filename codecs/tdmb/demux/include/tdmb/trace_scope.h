// The graph control's call trace: a stack object that writes an entry line when made and an
// exit line when it goes, indented three spaces per open scope, to the debug output with the
// prefix "[oskahdtv2] ". Scopes nest per thread (threads do not shift each other's lines).
#pragma once

#include <cstdint>

namespace tdmb {

class CTraceScope {
 public:
  explicit CTraceScope(const char* name);
  CTraceScope(const char* name, int32_t a);
  CTraceScope(const char* name, int32_t a, int32_t b);
  ~CTraceScope();
  CTraceScope(const CTraceScope&) = delete;
  CTraceScope& operator=(const CTraceScope&) = delete;
  // The status word the exit line reports.
  void Status(uint32_t status) {
    status_ = status;
    hasStatus_ = true;
  }

 private:
  void Enter(int args, int32_t a, int32_t b);
  char name_[128];
  int depth_ = 0;
  uint32_t status_ = 0;
  bool hasStatus_ = false;
};

}  // namespace tdmb
