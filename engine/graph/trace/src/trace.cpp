#include "graph/trace.h"

#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "win/debug.h"
#include "win/text.h"

namespace graph {

namespace {

const char* const kErrorTexts[kErrorTextCount] = {
    "Error none",
    "Microsoft DirectShow creation failed",
    "DirectShow cannot be rendered",
    "Query filter interface failed",
    "Initialize TimeDelay filter failed",
    "Initialize Proxy filter failed",
    "Initialize USB filter failed",
    "Initialize Dump filter failed",
    "Connect to TimeDelay filter failed",
    "Connect p_pins failed",
    "Cannot find pin",
    "Cannot find pin subtypes",
    "No vertical sync - Check connection",
    "Unknown stream error",
    "Registry value access failed",
    "Registry key open failed",
    "Cannot find the sound card",
};

struct HresultText {
  HRESULT hr;
  const char* name;
  const char* description;
};

// Names and sentences of the result codes the engine meets.
const HresultText kHresults[] = {
    {S_OK, "S_OK", "The operation completed successfully."},
    {S_FALSE, "S_FALSE", "The operation completed with a false result."},
    {E_NOTIMPL, "E_NOTIMPL", "The method is not implemented."},
    {E_NOINTERFACE, "E_NOINTERFACE", "No such interface is supported."},
    {E_POINTER, "E_POINTER", "A required pointer was null."},
    {E_ABORT, "E_ABORT", "The operation was aborted."},
    {E_FAIL, "E_FAIL", "Unspecified failure."},
    {E_UNEXPECTED, "E_UNEXPECTED", "A catastrophic or unexpected failure occurred."},
    {E_PENDING, "E_PENDING", "The data needed is not yet available."},
    {E_ACCESSDENIED, "E_ACCESSDENIED", "Access was denied."},
    {E_HANDLE, "E_HANDLE", "The handle is invalid."},
    {E_OUTOFMEMORY, "E_OUTOFMEMORY", "Not enough memory to complete the operation."},
    {E_INVALIDARG, "E_INVALIDARG", "An argument is invalid."},
    {E_PROP_SET_UNSUPPORTED, "E_PROP_SET_UNSUPPORTED", "The property set is not supported."},
    {E_PROP_ID_UNSUPPORTED, "E_PROP_ID_UNSUPPORTED", "The property is not supported."},
    {CLASS_E_NOAGGREGATION, "CLASS_E_NOAGGREGATION", "The class does not support aggregation."},
    {REGDB_E_CLASSNOTREG, "REGDB_E_CLASSNOTREG", "The class is not registered."},
    {VFW_S_NO_MORE_ITEMS, "VFW_S_NO_MORE_ITEMS", "The end of the list has been reached."},
    {VFW_S_DUPLICATE_NAME, "VFW_S_DUPLICATE_NAME", "A filter of the same name was already in the graph; the name was changed."},
    {VFW_S_STATE_INTERMEDIATE, "VFW_S_STATE_INTERMEDIATE", "The state transition is not complete."},
    {VFW_S_CANT_CUE, "VFW_S_CANT_CUE", "The filter is live and cannot cue data while paused."},
    {VFW_S_NO_STOP_TIME, "VFW_S_NO_STOP_TIME", "The sample has a start time but no stop time."},
    {VFW_E_INVALIDMEDIATYPE, "VFW_E_INVALIDMEDIATYPE", "The media type is invalid."},
    {VFW_E_INVALIDSUBTYPE, "VFW_E_INVALIDSUBTYPE", "The media subtype is invalid."},
    {VFW_E_ALREADY_CONNECTED, "VFW_E_ALREADY_CONNECTED", "The pin is already connected."},
    {VFW_E_NO_ACCEPTABLE_TYPES, "VFW_E_NO_ACCEPTABLE_TYPES", "The pins have no media type in common."},
    {VFW_E_NOT_CONNECTED, "VFW_E_NOT_CONNECTED", "The pin is not connected."},
    {VFW_E_NO_ALLOCATOR, "VFW_E_NO_ALLOCATOR", "No sample buffer allocator is available."},
    {VFW_E_RUNTIME_ERROR, "VFW_E_RUNTIME_ERROR", "A run-time error occurred."},
    {VFW_E_NOT_COMMITTED, "VFW_E_NOT_COMMITTED", "The allocator has not been committed."},
    {VFW_E_NOT_FOUND, "VFW_E_NOT_FOUND", "The object was not found."},
    {VFW_E_CANNOT_CONNECT, "VFW_E_CANNOT_CONNECT", "No combination of filters connects the pins."},
    {VFW_E_CANNOT_RENDER, "VFW_E_CANNOT_RENDER", "No combination of filters renders the stream."},
    {VFW_E_NOT_STOPPED, "VFW_E_NOT_STOPPED", "The operation needs the graph stopped."},
    {VFW_E_WRONG_STATE, "VFW_E_WRONG_STATE", "The operation is not possible in the current state."},
    {VFW_E_TYPE_NOT_ACCEPTED, "VFW_E_TYPE_NOT_ACCEPTED", "The media type is not accepted."},
    {VFW_E_TIMEOUT, "VFW_E_TIMEOUT", "The operation timed out."},
};

}  // namespace

const char* GraphErrorText(int32_t code) {
  return code >= 0 && code < kErrorTextCount ? kErrorTexts[code] : kErrorTexts[0];
}

void GraphErrorState::ResetError() {
  code_ = kErrorNone;
  std::snprintf(text_, sizeof text_, "%s", kErrorTexts[0]);
}

int ErrorMessageBox(const char* format, ...) {
  char full[1024];
  va_list ap;
  va_start(ap, format);
  std::vsnprintf(full, sizeof full, format, ap);
  va_end(ap);
  // At most 255 bytes, cut at a character boundary so the box never shows half a character.
  char text[256];
  win::copy_field(text, sizeof text, std::string_view(full));
  return MessageBox(nullptr, text, "Error", MB_OK);
}

void FormatHresultText(HRESULT hr, char* out, size_t size) {
  if (!out || size == 0) return;
  for (const auto& h : kHresults) {
    if (h.hr == hr) {
      std::snprintf(out, size, "%s: %s", h.name, h.description);
      return;
    }
  }
  std::snprintf(out, size, "0x%08X: Unknown result.", static_cast<uint32_t>(hr));
}

std::string FormatHresultText(HRESULT hr) {
  char buf[256];
  FormatHresultText(hr, buf, sizeof buf);
  return buf;
}

}  // namespace graph
