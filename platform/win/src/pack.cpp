/*
 * Writes and reads a resource pack: a 12-byte header, an index of variable-length entries, then
 * the data of all entries in the same order. Pack::parse checks every index entry against the
 * buffer before it keeps the bytes, and find then picks the entry whose language suits best.
 * language_from_code turns a locale code into the language number that find compares.
 */
#include "win/pack.h"

#include <strings.h>

#include <cstring>

#include "vantra/bits.h"

namespace win::pack {

namespace {
// Lowest byte first: 0x0409 in 4 bytes becomes 09 04 00 00. Higher bytes are dropped, so values
// must fit in n bytes.
void put(std::vector<uint8_t>& out, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) out.push_back(static_cast<uint8_t>(v >> (8 * i)));
}

bool same_name(std::string_view a, std::string_view b) {
  return a.size() == b.size() && strncasecmp(a.data(), b.data(), a.size()) == 0;
}
}  // namespace

std::vector<uint8_t> write(const std::vector<Entry>& entries) {
  std::vector<uint8_t> out;
  put(out, kMagic, 4);
  put(out, kVersion, 4);
  put(out, entries.size(), 4);
  size_t index = out.size();
  // Adds up the index size first, because offsets count from the start of the pack. A single entry
  // named "AB" takes 22 + 2 bytes after the 12-byte header, so its data starts at 36.
  for (const Entry& e : entries) index += 4 + 4 + 4 + 2 + e.name.size() + 4 + 4;
  size_t offset = index;
  for (const Entry& e : entries) {
    put(out, e.type, 4);
    put(out, e.language, 4);
    put(out, e.id, 4);
    put(out, e.name.size(), 2);
    out.insert(out.end(), e.name.begin(), e.name.end());
    put(out, offset, 4);
    put(out, e.data.size(), 4);
    offset += e.data.size();
  }
  for (const Entry& e : entries) out.insert(out.end(), e.data.begin(), e.data.end());
  return out;
}

std::optional<Pack> Pack::parse(std::vector<uint8_t> bytes, std::string* error) {
  auto fail = [&](const char* why) -> std::optional<Pack> {
    if (error) *error = why;
    return std::nullopt;
  };
  if (bytes.size() > kMaxPackBytes) return fail("pack too large");
  vantra::ByteReader r(bytes.data(), bytes.size());
  if (r.u32le() != kMagic) return fail("not a resource pack");
  if (r.u32le() != kVersion) return fail("unknown pack version");
  const uint32_t count = r.u32le();
  // 22 bytes is the smallest index entry, one without a name. The bound keeps a false count from
  // reserving huge memory.
  if (!r.ok() || count > r.remaining() / 22) return fail("entry count past the end of the pack");
  Pack p;
  p.items_.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    Item it{};
    it.type = r.u32le();
    it.language = r.u32le();
    it.id = r.u32le();
    const size_t n = r.u16le();
    if (!r.has(n)) return fail("entry name past the end of the pack");
    it.name.assign(reinterpret_cast<const char*>(r.cur()), n);
    r.skip(n);
    it.offset = r.u32le();
    it.size = r.u32le();
    if (!r.ok()) return fail("index past the end of the pack");
    // Written as a subtraction so that offset plus size cannot overflow: in a 100-byte pack,
    // offset 90 allows a size of at most 10.
    if (it.offset > bytes.size() || it.size > bytes.size() - it.offset) return fail("entry data past the end of the pack");
    p.items_.push_back(std::move(it));
  }
  // Moved only now, as the reader points into these bytes throughout the loop.
  p.bytes_ = std::move(bytes);
  return p;
}

// An empty name searches by id among unnamed entries only; otherwise the name decides and id is
// ignored. The pointer refers into this pack's items.
const Pack::Item* Pack::find(uint32_t type, uint32_t id, std::string_view name, WORD language) const {
  const Item* best = nullptr;
  int best_rank = 99;
  for (const Item& i : items_) {
    if (i.type != type) continue;
    if (name.empty() ? (i.id != id || !i.name.empty()) : !same_name(i.name, name)) continue;
    // The low 10 bits are the primary language: 0x0C07 and 0x0407 both give 0x007, so one stands
    // in for the other at rank 1. On equal rank the earlier entry wins.
    const int rank = i.language == language                            ? 0
                     : (i.language & 0x3FF) == (language & 0x3FFu)      ? 1
                     : i.language == kEnglish                          ? 2
                     : i.language == 0                                 ? 3
                                                                       : 4;
    if (rank < best_rank) {
      best = &i;
      best_rank = rank;
    }
  }
  return best;
}

WORD language_from_code(std::string_view code) {
  static constexpr struct {
    const char* code;
    WORD id;
  } kCodes[] = {{"en", 0x0409}, {"de", 0x0407}, {"ko", 0x0412}, {"ja", 0x0411}, {"zh", 0x0804}, {"fr", 0x040C},
                {"es", 0x0C0A}, {"it", 0x0410}, {"nl", 0x0413}, {"ru", 0x0419}, {"pt", 0x0416}, {"pl", 0x0415},
                // The pseudo-language that shows untranslated or cut texts ("qps-ploc").
                {"qps", 0x0501}};
  for (auto& c : kCodes) {
    const size_t n = std::strlen(c.code);
    // The code must end or go on with a separator: "de_DE" gives 0x0407, while "deu" matches
    // nothing and gives 0.
    if (code.size() >= n && strncasecmp(code.data(), c.code, n) == 0 && (code.size() == n || code[n] == '_' || code[n] == '-'))
      return c.id;
  }
  return 0;
}

}  // namespace win::pack
