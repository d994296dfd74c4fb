// A stand-in for the listing service's decryption library with the same entry point: a file
// "VTENC1" + bytes XOR 0x5A under key "0123456789abcdefghijklmnopqrstuv" and number 77 is
// rewritten in place as the plain document. Anything else fails (non-zero).
#include <cstdint>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>

extern "C" __attribute__((visibility("default"))) int read_tvpi_encrypted(const char* path, uint32_t number,
                                                                          const char* key, int key_length) {
  if (number != 77 || key_length != 32 || std::strcmp(key, "0123456789abcdefghijklmnopqrstuv") != 0) return 2;
  std::string data;
  {
    std::ifstream in(path, std::ios::binary);
    if (!in) return 3;
    data.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (data.rfind("VTENC1", 0) != 0) return 4;
  data.erase(0, 6);
  for (char& c : data) c = static_cast<char>(c ^ 0x5A);
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << data;
  return out ? 0 : 5;
}
