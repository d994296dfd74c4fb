// Diagnostics of the engine: the scope trace object and debug print (both silent and free
// when tracing is off), the "Error" box for graph-building failures, the graph utilities'
// error texts, and readable texts for result codes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "win/types.h"

namespace graph {

constexpr uint32_t kNoTraceValue = 0xBADFACE1;

// Built at the entry of a method with its "Class::Method" text; keeps nothing and prints
// nothing. Costs a call at most.
class CFuncTrace {
 public:
  explicit CFuncTrace(const char* /*text*/, uint32_t /*value1*/ = kNoTraceValue, uint32_t /*value2*/ = kNoTraceValue) {}
  virtual ~CFuncTrace() = default;
  CFuncTrace(const CFuncTrace&) = delete;
  CFuncTrace& operator=(const CFuncTrace&) = delete;
};

// printf-style debug text; prints nothing.
inline void DebugPrint(const char* /*format*/, ...) {}

// Shows `format` (printf conventions, cut at 255 characters) in a modal box captioned
// "Error" with one OK button, through the process's message-box handler. Returns the button.
int ErrorMessageBox(const char* format, ...) __attribute__((format(printf, 1, 2)));

// The graph utilities' error codes and their texts.
enum GraphError : int32_t {
  kErrorNone = 0,
  kErrorCannotFindPin = 10,
};
constexpr int kErrorTextCount = 17;
// Text of `code` (0..16); "Error none" outside the table.
const char* GraphErrorText(int32_t code);

// The last error of one graph utilities object: code 0 and "Error none" when clear. Setting a
// code leaves the text as it is; only ResetError changes the text.
class GraphErrorState {
 public:
  GraphErrorState() { ResetError(); }
  void ResetError();
  void SetErrorCode(int32_t code) { code_ = code; }
  int32_t ErrorCode() const { return code_; }
  const char* ErrorText() const { return text_; }

 private:
  int32_t code_ = 0;
  char text_[256] = {};
};

// "NAME: description" of a result code into `out` (cut to `size`, terminated). Codes without
// a name give their hexadecimal value.
void FormatHresultText(HRESULT hr, char* out, size_t size);
std::string FormatHresultText(HRESULT hr);

}  // namespace graph
