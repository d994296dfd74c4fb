// ICvt: the converter program's binding to the converter library: loads it from a folder by
// file name, binds its handler and turns calls into handler commands with info records.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace cvtprogram {

inline constexpr size_t kProgramListSize = 260;
inline constexpr size_t kChannelBlockSize = 12252;

class ICvt {
 public:
  ICvt() = default;
  ~ICvt() { Close(); }
  ICvt(const ICvt&) = delete;
  ICvt& operator=(const ICvt&) = delete;

  // 0 when the converter object was made; 3 when the library, its handler or the object is
  // missing (nothing stays bound then).
  int32_t Activate(const std::filesystem::path& folder);
  void Close();
  bool Active() const { return handler_ != nullptr; }

  // The handler's result (the error code); the value arrives in `out`.
  intptr_t GetInfo(uint32_t id, uint32_t* out);
  // A record (the programme list, the channel block) into a buffer of at least its size;
  // 5 for a smaller buffer, which is left alone.
  intptr_t GetRecord(uint32_t id, void* buffer, size_t size);
  intptr_t SetInfo(uint32_t id, uint32_t value);
  // Passes the address of a variable holding the name's character pointer.
  intptr_t SetFile(uint32_t id, const std::string& name);
  intptr_t Start();
  intptr_t Stop(int32_t deleteFlag);

  static constexpr const char* kLibraryName = "OskaConverter2.so";

 private:
  using Handler = intptr_t (*)(uint32_t, void*);
  void* module_ = nullptr;
  Handler handler_ = nullptr;
};

}  // namespace cvtprogram
