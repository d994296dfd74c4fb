// Channel tables fed arbitrary engine blocks, programme lists and zapping requests.
#include <cstring>
#include <vector>

#include "shell/ch_manager.h"

using namespace vantra::shell;

// Turns the input bytes into a run of calls on one channel table, so that loads, merges, sorts and
// lookups mix in many orders. The first bytes set the sort mode and country. After that an
// operation byte picks the call, and the bytes behind it fill the block or choose the channel
// code.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  TChManager t;
  t.SortOnChange = data[0] & 1;
  t.ListMode = data[1] % 5;
  t.Country = data[2] & 1 ? 61 : 82;
  size_t pos = 4;
  while (pos < size) {
    const uint8_t op = data[pos++] % 4;
    const int32_t code = static_cast<int32_t>(data[pos % size]) * 37 % 7200;
    if (op == 0 || op == 1) {
      VirtualChannelBlock b;
      std::memset(&b, 0, sizeof b);
      const size_t n = std::min(sizeof b, size - pos);
      std::memcpy(&b, data + pos, n);
      // The block may copy more than the 600 bytes skipped here, so its tail is read again as
      // later operations.
      pos += std::min<size_t>(n, 600);
      if (op == 0) t.SetRfChannel(code, b);
      else t.MergeVirtualChannels(code, b);
    } else if (op == 2) {
      std::vector<uint8_t> pat(260, 0);
      const size_t n = std::min<size_t>(260, size - pos);
      std::memcpy(pat.data(), data + pos, n);
      pos += n;
      t.SetRfChannelFromPat(code, pat);
    } else {
      TSubChannel s;
      t.NextSubChannel(data[pos % size] & 1, code, 1, s);
      int32_t c = code;
      t.NextChannelCode(data[pos % size] & 2, data[pos % size] & 4, c);
      t.Sort(1);
      t.Sort(4);
      VirtualChannelBlock out;
      t.GetVirtualChannelInfo(code, out);
      TChManager copy;
      t.AssignTo(copy);
      ++pos;
    }
  }
  return 0;
}
