/*
 * Loads the converter library at run time and passes requests to its single handler function as a
 * command number and a pointer. Activate has to succeed first: without a bound handler, and again
 * after Close, requests return 5 and reach nothing. Values travel in id-and-pointer records built
 * on the stack, so those addresses hold only for the duration of the call.
 */
#include "cvtprogram/icvt.h"

#include <cstring>
#include <vector>

#include <dlfcn.h>

#include "converter/converter.h"

namespace cvtprogram {

int32_t ICvt::Activate(const std::filesystem::path& folder) {
  Close();
  // RTLD_NOW resolves the library's functions here, so one that cannot be linked fails with 3
  // instead of failing at a later call.
  module_ = dlopen((folder / kLibraryName).c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!module_) return 3;
  handler_ = reinterpret_cast<Handler>(dlsym(module_, "ITsConverterHandler"));
  if (!handler_ || handler_(converter::kCmdCreate, nullptr) != 0) {
    // No object was made, so Close must find no handler and send no destroy command.
    handler_ = nullptr;
    dlclose(module_);
    module_ = nullptr;
    return 3;
  }
  return 0;
}

void ICvt::Close() {
  if (!module_) return;
  // The object has to go while the library is still loaded; after dlclose the handler pointer is
  // no longer valid.
  if (handler_) handler_(converter::kCmdDestroy, nullptr);
  handler_ = nullptr;
  dlclose(module_);
  module_ = nullptr;
}

namespace {

// Bytes the library writes for an id: the programme list and the channel block are records,
// every other value is one word.
size_t RecordSize(uint32_t id) {
  if (id == converter::kInfoProgramList) return kProgramListSize;
  if (id == converter::kInfoChannelBlock) return kChannelBlockSize;
  return sizeof(uint32_t);
}

}  // namespace

intptr_t ICvt::GetInfo(uint32_t id, uint32_t* out) {
  if (RecordSize(id) > sizeof(uint32_t)) {
    // A record never lands in a word: the word gets its leading count.
    std::vector<uint8_t> record(RecordSize(id), 0);
    const intptr_t r = GetRecord(id, record.data(), record.size());
    // With no handler bound the zero-filled record puts 0 here, whereas a one-word id leaves the
    // output untouched.
    if (out) std::memcpy(out, record.data(), sizeof *out);
    return r;
  }
  converter::InfoRecord r{id, out};
  return handler_ ? handler_(converter::kCmdGetInfo, &r) : 5;
}

intptr_t ICvt::GetRecord(uint32_t id, void* buffer, size_t size) {
  if (!buffer || size < RecordSize(id)) return 5;
  converter::InfoRecord r{id, buffer};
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
