// The receiver's read of the tuner's FIC record under arbitrary driver answers: the input is
// the property buffer as the driver left it (its length word and record, shorter inputs
// zero-filled as the receiver's buffer is), read into a reply of the receiver's size and into
// a reply the first byte makes smaller, then into the ensemble. A shorter buffer is read in a
// copy of its own size, so a read past it is seen.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "tdmb/fic_record.h"

namespace {

void Read(const uint8_t* reply, size_t replySize) {
  FicRecord record;
  tdmb::fic::ReadRecord(reply, replySize, record);
  DmbEnsembleInfo info{};
  const int n = tdmb::fic::FillEnsembleInfo(record, 183008000, info);
  if (n < 0 || n > tdmb::fic::kMaxServices || info.serviceCount != n) std::abort();
  if (n == 0) return;
  if (!std::memchr(info.label, 0, sizeof info.label)) std::abort();
  for (int s = 0; s < n; ++s)
    if (!std::memchr(info.services[s].label, 0, sizeof info.services[s].label)) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t buffer[tdmb::fic::kPropertySize] = {};
  std::memcpy(buffer, data, std::min(size, sizeof buffer));
  uint8_t reply[516];
  const uint32_t length = tdmb::fic::CopyReply(buffer, sizeof buffer, reply, sizeof reply);
  if (length > sizeof reply - 4) std::abort();
  Read(reply, sizeof reply);

  const size_t small = size ? 4 + data[0] % 64 : 4;
  std::vector<uint8_t> tight(small);
  if (tdmb::fic::CopyReply(buffer, sizeof buffer, tight.data(), tight.size()) > small - 4) std::abort();
  Read(tight.data(), tight.size());

  std::vector<uint8_t> raw(data, data + size);
  std::vector<uint8_t> out(516);
  tdmb::fic::CopyReply(raw.data(), raw.size(), out.data(), out.size());
  // A length word that claims more than the reply holds.
  std::vector<uint8_t> claim(std::min<size_t>(size, 516) + 4);
  const uint32_t big = 0xFFFFFFFF;
  std::memcpy(claim.data(), &big, 4);
  std::memcpy(claim.data() + 4, data, claim.size() - 4);
  Read(claim.data(), claim.size());
  return 0;
}
