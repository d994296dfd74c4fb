// How a program's COM run-time is handed to the plug-ins it loads (see runtime.cpp).
#pragma once

#include "win/types.h"

namespace com {

constexpr uint32_t kRuntimeVersion = 1;
constexpr const char* kAttachSymbol = "vantra_com_attach";

// What a plug-in's copy of the run-time may ask of the program's.
struct Runtime {
  uint32_t version;
  HRESULT (*get_class_object)(REFCLSID clsid, REFIID riid, void** ppv);
};

const Runtime* this_runtime();
// In a plug-in: from now on, ask `host` first.
void attach_host(const Runtime* host);

}  // namespace com
