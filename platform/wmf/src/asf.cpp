/*
 * Turns the header bytes of an ASF file into an AsfHeader and notes which index objects follow the
 * data. ReadAsfFile loads just the header object, passes it to ParseAsfHeader, then hops over the
 * later top-level objects by their sizes. ParseAsfHeader splits the header with NextObject and
 * gives each known body to its own parser through a bounded reader. Bit rates are collected in
 * side lists and joined to the streams by number once the walk is done. A failed check stores its
 * reason through Fail and ends the parse without a result, except in the walk after the header,
 * where a bad object only stops the search.
 */
#include "wmf/asf.h"

#include <fstream>

#include "vantra/bits.h"

namespace wmf {
namespace asf_guid {
// Written field by field as the layout spells them: {Data1-Data2-Data3-Data4[0..1]-Data4[2..7]}.
const GUID kHeader{0x75B22630, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const GUID kData{0x75B22636, 0x668E, 0x11CF, {0xA6, 0xD9, 0x00, 0xAA, 0x00, 0x62, 0xCE, 0x6C}};
const GUID kSimpleIndex{0x33000890, 0xE5B1, 0x11CF, {0x89, 0xF4, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xCB}};
const GUID kIndex{0xD6E229D3, 0x35DA, 0x11D1, {0x90, 0x34, 0x00, 0xA0, 0xC9, 0x03, 0x49, 0xBE}};
const GUID kFileProperties{0x8CABDCA1, 0xA947, 0x11CF, {0x8E, 0xE4, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const GUID kStreamProperties{0xB7DC0791, 0xA9B7, 0x11CF, {0x8E, 0xE6, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const GUID kHeaderExtension{0x5FBF03B5, 0xA92E, 0x11CF, {0x8E, 0xE3, 0x00, 0xC0, 0x0C, 0x20, 0x53, 0x65}};
const GUID kExtendedStreamProperties{0x14E6A5CB, 0xC672, 0x4332, {0x83, 0x99, 0xA9, 0x69, 0x52, 0x06, 0x5B, 0x5A}};
const GUID kStreamBitrateProperties{0x7BF875CE, 0x468D, 0x11D1, {0x8D, 0x82, 0x00, 0x60, 0x97, 0xC9, 0xA2, 0xB2}};
const GUID kContentEncryption{0x2211B3FB, 0xBD23, 0x11D2, {0xB4, 0xB7, 0x00, 0xA0, 0xC9, 0x55, 0xFC, 0x6E}};
const GUID kExtendedContentEncryption{0x298AE614, 0x2622, 0x4C17, {0xB9, 0x35, 0xDA, 0xE0, 0x7E, 0xE9, 0x28, 0x9C}};
const GUID kAudioMedia{0xF8699E40, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const GUID kVideoMedia{0xBC19EFC0, 0x5B4D, 0x11CF, {0xA8, 0xFD, 0x00, 0x80, 0x5F, 0x5C, 0x44, 0x2B}};
const GUID kCommandMedia{0x59DACFC0, 0x59E6, 0x11D0, {0xA3, 0xAC, 0x00, 0xA0, 0xC9, 0x03, 0x48, 0xF6}};
}  // namespace asf_guid

namespace {

constexpr size_t kObjectHeader = 24;  // GUID and 64-bit size

// The first three fields are little-endian and the last eight bytes are taken in order, so kHeader
// starts in a file as 30 26 B2 75. There is no length check here: callers either have the 24 bytes
// already or test ok() after a group of reads.
GUID ReadGuid(vantra::ByteReader& r) {
  GUID g{};
  g.Data1 = r.u32le();
  g.Data2 = r.u16le();
  g.Data3 = r.u16le();
  r.copy(g.Data4, 8);
  return g;
}

// Returns false so that a bool parser can record the reason and leave in one statement. Functions
// returning an optional follow it with a comma and nullopt.
bool Fail(std::string* error, std::string why) {
  if (error) *error = std::move(why);
  return false;
}

// The pointer refers into h.streams and is valid only until the vector next grows.
AsfStream* StreamByNumber(AsfHeader& h, uint16_t number) {
  for (auto& s : h.streams)
    if (s.number == number) return &s;
  return nullptr;
}

// One object at the reader's position: its identifier and a reader over its body. False
// when its size is below the object header or runs past what encloses it.
bool NextObject(vantra::ByteReader& r, GUID& id, vantra::ByteReader& body, std::string* error) {
  if (!r.has(kObjectHeader)) return Fail(error, "object header cut short");
  id = ReadGuid(r);
  const uint64_t size = r.u64le();
  // The size counts the 24-byte object header itself, so 100 means a body of 76 and 24 means an
  // empty one. The lower bound must be tested first, because the unsigned subtraction would wrap
  // for anything smaller.
  if (size < kObjectHeader || size - kObjectHeader > r.remaining())
    return Fail(error, "object size " + std::to_string(size) + " does not fit its container");
  // The loops that call this depend on r standing behind the object afterwards, whether or not
  // anyone reads the body.
  body = r.sub(static_cast<size_t>(size - kObjectHeader));
  return true;
}

bool ParseStreamProperties(vantra::ByteReader b, AsfHeader& h, std::string* error) {
  AsfStream s;
  s.type = ReadGuid(b);
  ReadGuid(b);  // error correction type
  b.u64le();    // time offset
  const uint32_t type_len = b.u32le();
  const uint32_t ecc_len = b.u32le();
  const uint16_t flags = b.u16le();
  b.u32le();  // reserved
  // The second length is compared with what the first leaves over instead of adding the two, as a
  // 32-bit sum could wrap. With 50 bytes left and a type length of 40, the other may be at most
  // 10.
  if (!b.ok() || type_len > b.remaining() || ecc_len > b.remaining() - type_len)
    return Fail(error, "stream properties lengths run past the object");
  auto ts = b.bytes(type_len);
  s.type_specific.assign(ts.begin(), ts.end());
  // The low seven bits are the number and the top bit marks encryption: 0x8002 is stream 2,
  // encrypted.
  s.number = flags & 0x7F;
  s.encrypted = (flags & 0x8000) != 0;
  if (s.number == 0) return Fail(error, "stream number 0");
  // Numbers must be unique because bit rates are matched to streams by number alone.
  if (StreamByNumber(h, s.number)) return Fail(error, "stream number " + std::to_string(s.number) + " twice");
  h.streams.push_back(std::move(s));
  return true;
}

// Extended stream properties come in the header extension, which may precede the stream
// properties objects they describe: kept by number and applied after the walk.
struct ExtendedRate {
  uint16_t number;
  uint32_t rate;
};

// Reads only as far as the stream number and ignores what follows it. The single ok() check covers
// all the reads before it, so nothing is stored from a short object.
bool ParseExtendedStreamProperties(vantra::ByteReader b, std::vector<ExtendedRate>& rates, std::string* error) {
  b.u64le();  // start time
  b.u64le();  // end time
  const uint32_t rate = b.u32le();
  b.skip(4 * 6);  // buffer size, fullness, alternates, maximum object size
  b.u32le();      // flags
  const uint16_t number = b.u16le() & 0x7F;
  if (!b.ok()) return Fail(error, "extended stream properties cut short");
  rates.push_back({number, rate});
  return true;
}

bool ParseHeaderExtension(vantra::ByteReader b, std::vector<ExtendedRate>& rates, std::string* error) {
  ReadGuid(b);  // reserved field 1
  b.u16le();    // reserved field 2
  const uint32_t size = b.u32le();
  // The declared size must equal the rest of the object exactly, so the loop below can run until
  // the reader is empty.
  if (!b.ok() || size != b.remaining()) return Fail(error, "header extension data size does not match the object");
  size_t count = 0;
  while (!b.empty()) {
    if (++count > kMaxObjects) return Fail(error, "too many objects in the header extension");
    GUID id;
    vantra::ByteReader body;
    if (!NextObject(b, id, body, error)) return false;
    // Other identifiers are stepped over, since NextObject has already moved past their bodies.
    if (id == asf_guid::kExtendedStreamProperties && !ParseExtendedStreamProperties(body, rates, error)) return false;
  }
  return true;
}

bool ParseBitrates(vantra::ByteReader b, std::vector<ExtendedRate>& averages, std::string* error) {
  const uint16_t count = b.u16le();
  // A record takes six bytes, two for the number and four for the rate, so a count of 3 needs 18.
  // Checking this once up front covers every read in the loop, and bytes after the last record are
  // ignored.
  if (!b.ok() || static_cast<size_t>(count) * 6 > b.remaining()) return Fail(error, "stream bit-rate records run past the object");
  for (uint16_t i = 0; i < count; ++i) {
    const uint16_t number = b.u16le() & 0x7F;
    averages.push_back({number, b.u32le()});
  }
  return true;
}

}  // namespace

uint32_t AsfStream::FormatCode() const {
  vantra::ByteReader r(type_specific.data(), type_specific.size());
  if (type == asf_guid::kAudioMedia) {
    const uint16_t tag = r.u16le();
    return r.ok() ? tag : 0;
  }
  if (type == asf_guid::kVideoMedia) {
    // Encoded width and height, a reserved byte, the format data size, then the bitmap
    // record whose compression code sits 16 bytes in.
    r.skip(4 + 4 + 1 + 2 + 16);
    // The skip adds up to 27 bytes, so a video record needs at least 31 for its code to be read.
    const uint32_t code = r.u32le();
    return r.ok() ? code : 0;
  }
  return 0;
}

uint32_t AsfStream::Bitrate() const {
  if (data_bitrate) return data_bitrate;
  if (average_bitrate) return average_bitrate;
  if (type == asf_guid::kAudioMedia) {
    vantra::ByteReader r(type_specific.data(), type_specific.size());
    r.skip(8);  // format tag, channels, sample rate
    const uint32_t bytes_per_second = r.u32le();
    // The limit keeps the product within 32 bits: 16000 bytes per second gives 128000, while
    // anything above 536870911 falls through to 0.
    if (r.ok() && bytes_per_second <= UINT32_MAX / 8) return bytes_per_second * 8;
  }
  return 0;
}

std::optional<AsfHeader> ParseAsfHeader(std::span<const uint8_t> data, std::string* error) {
  vantra::ByteReader top(data.data(), data.size());
  if (!top.has(kObjectHeader + 6)) return Fail(error, "shorter than an ASF header"), std::nullopt;
  GUID id;
  vantra::ByteReader header;
  // From here on the reader covers the header object's body only, so bytes in data beyond its
  // declared size are not looked at.
  if (!NextObject(top, id, header, error)) return std::nullopt;
  if (!(id == asf_guid::kHeader)) return Fail(error, "not an ASF header object"), std::nullopt;
  const uint32_t count = header.u32le();
  header.skip(2);  // reserved bytes
  if (!header.ok()) return Fail(error, "header object cut short"), std::nullopt;
  // Checked before the loop so that a claimed count cannot drive more than kMaxObjects rounds.
  if (count > kMaxObjects) return Fail(error, "header claims " + std::to_string(count) + " objects"), std::nullopt;

  AsfHeader h;
  std::vector<ExtendedRate> rates, averages;
  for (uint32_t i = 0; i < count; ++i) {
    vantra::ByteReader body;
    if (!NextObject(header, id, body, error)) return std::nullopt;
    bool ok = true;
    // If this object occurs more than once, the values of the last one stand.
    if (id == asf_guid::kFileProperties) {
      body.skip(16 + 8 + 8);  // file id, file size, creation date
      h.packet_count = body.u64le();
      h.play_duration = body.u64le();
      body.skip(8 + 8);  // send duration, preroll
      h.flags = body.u32le();
      if (!body.ok()) return Fail(error, "file properties cut short"), std::nullopt;
      h.has_file_properties = true;
    } else if (id == asf_guid::kStreamProperties) {
      ok = ParseStreamProperties(body, h, error);
    } else if (id == asf_guid::kHeaderExtension) {
      ok = ParseHeaderExtension(body, rates, error);
    } else if (id == asf_guid::kStreamBitrateProperties) {
      ok = ParseBitrates(body, averages, error);
    } else if (id == asf_guid::kContentEncryption || id == asf_guid::kExtendedContentEncryption) {
      // The object's presence is all that counts; its body is not read.
      h.content_encrypted = true;
    }
    if (!ok) return std::nullopt;
  }
  if (!h.has_file_properties) return Fail(error, "no file properties object"), std::nullopt;
  // Runs after the walk because a rate may come before its stream. A rate whose number matches no
  // stream is dropped, and of several for one number the last wins.
  for (const auto& r : rates)
    if (AsfStream* s = StreamByNumber(h, r.number)) s->data_bitrate = r.rate;
  for (const auto& a : averages)
    if (AsfStream* s = StreamByNumber(h, a.number)) s->average_bitrate = a.rate;
  return h;
}

std::optional<AsfHeader> ReadAsfFile(const std::filesystem::path& path, std::string* error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Fail(error, "cannot open " + path.string()), std::nullopt;
  std::error_code ec;
  const uint64_t file_size = std::filesystem::file_size(path, ec);
  if (ec) return Fail(error, "cannot size " + path.string()), std::nullopt;

  uint8_t head[kObjectHeader];
  // Only the first 24 bytes are read at this point, enough to check the identifier and learn the
  // size before any larger buffer is allocated.
  if (!in.read(reinterpret_cast<char*>(head), sizeof head)) return Fail(error, "shorter than an ASF header"), std::nullopt;
  vantra::ByteReader hr(head, sizeof head);
  if (!(ReadGuid(hr) == asf_guid::kHeader)) return Fail(error, "not an ASF header object"), std::nullopt;
  const uint64_t header_size = hr.u64le();
  // These bounds come before the allocation and hold it to 16 MiB. The comparison with file_size
  // also ensures that file_size - pos cannot wrap when the walk below starts.
  if (header_size < kObjectHeader || header_size > file_size || header_size > kMaxHeaderBytes)
    return Fail(error, "header object size " + std::to_string(header_size) + " refused"), std::nullopt;
  std::vector<uint8_t> bytes(static_cast<size_t>(header_size));
  // The stream has already moved past these bytes, but ParseAsfHeader needs the whole object, so
  // they are put back in front.
  std::copy(head, head + sizeof head, bytes.begin());
  if (!in.read(reinterpret_cast<char*>(bytes.data() + sizeof head), static_cast<std::streamsize>(header_size - sizeof head)))
    return Fail(error, "header object cut short"), std::nullopt;
  auto h = ParseAsfHeader(bytes, error);
  if (!h) return h;

  // The objects after the header, by their declared sizes (files pass 4 GiB: 64-bit sums).
  uint64_t pos = header_size;
  // pos never exceeds file_size, because each accepted size fits in what is left. In a file of
  // 1000 bytes with a header of 300 and data of 600, pos goes to 900, and a 100-byte index then
  // brings it to 1000, where the loop ends.
  for (size_t n = 0; n < kMaxTopLevelObjects && file_size - pos >= kObjectHeader; ++n) {
    in.seekg(static_cast<std::streamoff>(pos));
    if (!in.read(reinterpret_cast<char*>(head), sizeof head)) break;
    vantra::ByteReader r(head, sizeof head);
    const GUID id = ReadGuid(r);
    const uint64_t size = r.u64le();
    // A size below 24 must also stop the walk, since 0 would leave pos where it is. Index objects
    // found before this point still count.
    if (size < kObjectHeader || size > file_size - pos) break;  // a cut or damaged tail ends the walk
    // Only the identifier is tested. The contents of an index are neither read nor checked.
    if (id == asf_guid::kSimpleIndex) h->has_simple_index = true;
    if (id == asf_guid::kIndex) h->has_index = true;
    pos += size;
  }
  return h;
}

}  // namespace wmf
