#include "cvtprogram/icvt.h"

#include <dlfcn.h>

#include "converter/converter.h"

namespace cvtprogram {

int32_t ICvt::Activate(const std::filesystem::path& folder) {
  Close();
  module_ = dlopen((folder / kLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) return 3;
  handler_ = reinterpret_cast<Handler>(dlsym(module_, "ITsConverterHandler"));
  if (!handler_ || handler_(converter::kCmdCreate, nullptr) != 0) {
    handler_ = nullptr;
    dlclose(module_);
    module_ = nullptr;
    return 3;
  }
  return 0;
}

void ICvt::Close() {
  if (!module_) return;
  if (handler_) handler_(converter::kCmdDestroy, nullptr);
  handler_ = nullptr;
  dlclose(module_);
  module_ = nullptr;
}

intptr_t ICvt::GetInfo(uint32_t id, uint32_t* out) {
  converter::InfoRecord r{id, out};
  return handler_ ? handler_(converter::kCmdGetInfo, &r) : 5;
}

intptr_t ICvt::SetInfo(uint32_t id, uint32_t value) {
  converter::InfoRecord r{id, &value};
  return handler_ ? handler_(converter::kCmdSetInfo, &r) : 5;
}

intptr_t ICvt::SetFile(uint32_t id, const std::string& name) {
  const char* text = name.c_str();
  converter::InfoRecord r{id, &text};
  return handler_ ? handler_(converter::kCmdSetInfo, &r) : 5;
}

intptr_t ICvt::Start() { return handler_ ? handler_(converter::kCmdStart, nullptr) : 5; }

intptr_t ICvt::Stop(int32_t deleteFlag) { return handler_ ? handler_(converter::kCmdStop, &deleteFlag) : 5; }

}  // namespace cvtprogram
