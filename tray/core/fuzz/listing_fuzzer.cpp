// Program information documents as they come out of decryption: the reader, and what is built
// from a record that was read (channel, view text, local times).
#include <cstddef>
#include <cstdint>
#include <string>

#include "tray/listing.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  std::string error;
  if (auto info = vantra::tray::ParseProgramInfo(text, &error)) {
    (void)vantra::tray::ChannelOf(*info);
    (void)vantra::tray::MakeViewCommand(*info);
    (void)vantra::tray::UtcToLocal(info->start_date, info->start_time);
    (void)vantra::tray::CleanTitle(info->title);
  }
  return 0;
}
