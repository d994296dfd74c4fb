// The backing-file reader on arbitrary bytes: the header and the records after it are decoded
// with the checks playback relies on, and a file of the bytes is loaded and read to its end.
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "dshow/sbe/store.h"

using namespace dshow::sbe;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<StreamType> streams;
  const size_t header = DecodeHeader(data, size, &streams);
  size_t at = header;
  while (header && at < size) {
    Record r;
    size_t used = 0;
    if (DecodeRecord(data + at, size - at, uint32_t(streams.size()), &r, &used) != Parse::Ok) break;
    if (used == 0 || r.data.size() > kMaxSample) std::abort();
    at += used;
  }
  static const std::filesystem::path file =
      std::filesystem::temp_directory_path() / ("sbe-fuzz-" + std::to_string(getpid()) + ".tmp");
  {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), std::streamsize(size));
  }
  auto store = std::make_shared<Store>();
  if (store->Load(file)) {
    Store::Reader reader(store);
    reader.Seek(0);
    Record r;
    for (int i = 0; i < 100000 && reader.Next(&r) == Parse::Ok; ++i) {
    }
  }
  return 0;
}
