// A separate process for the COM tests: creates the test plug-in's object by class
// identifier, uses it, and prints what it got.
#include <cstdio>

#include "com/com.h"
#include "testplugin/test_object.h"

int main() {
  CoInitialize(nullptr);
  ComPtr<ITestObject> obj;
  HRESULT hr = CoCreateInstance(CLSID_VantraTestObject, nullptr, CLSCTX_INPROC_SERVER, obj);
  if (FAILED(hr)) {
    std::printf("failed 0x%08X\n", static_cast<unsigned>(hr));
    return 1;
  }
  obj->Add(40);
  obj->Add(2);
  LONG total = 0;
  obj->Total(&total);
  std::printf("total %d\n", static_cast<int>(total));
  obj.reset();
  CoUninitialize();
  return 0;
}
