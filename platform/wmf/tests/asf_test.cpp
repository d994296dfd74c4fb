// The ASF header reader and the editor and reader over it: headers built here from the
// object layout (good ones, damaged ones, a protected one), and files made by ffmpeg read
// against ffprobe's streams, codec tags and bit rates.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <sstream>
#include <thread>

#include "vantra/testing.h"
#include "wmf/asf.h"
#include "wmf/wmf.h"

using namespace wmf;
using Bytes = std::vector<uint8_t>;

namespace {

// Appends the low n bytes of v, lowest first: 0x0201 in two bytes becomes 01 02. The limit at 8
// also avoids shifting a 64-bit value by 64 or more, which is undefined.
void Put(Bytes& b, uint64_t v, int n) {
  // Fields wider than 8 bytes are zero above the value.
  for (int i = 0; i < n; ++i) b.push_back(i < 8 ? static_cast<uint8_t>(v >> (8 * i)) : 0);
}
// The first three fields go out low byte first and Data4 as it stands, which is how ASF stores a
// GUID.
void Put(Bytes& b, const GUID& g) {
  Put(b, g.Data1, 4);
  Put(b, g.Data2, 2);
  Put(b, g.Data3, 2);
  b.insert(b.end(), g.Data4, g.Data4 + 8);
}
void Put(Bytes& b, const Bytes& more) { b.insert(b.end(), more.begin(), more.end()); }

// The 24 is the object's own header, a 16-byte GUID and an 8-byte size. size_delta falsifies only
// the stated size: an 80-byte body with a delta of 1000 claims 1104 bytes where 104 exist.
Bytes Object(const GUID& id, const Bytes& body, int64_t size_delta = 0) {
  Bytes b;
  Put(b, id);
  Put(b, static_cast<uint64_t>(static_cast<int64_t>(body.size() + 24) + size_delta), 8);
  Put(b, body);
  return b;
}

Bytes FileProperties(uint32_t flags) {
  // 64 zero bytes put the flags at offset 64 of an 80-byte body. In these tests flag 1 means
  // broadcast and flag 2 seekable.
  Bytes b(16 + 8 * 6, 0);
  Put(b, flags, 4);
  Put(b, 3200, 4);
  Put(b, 3200, 4);
  Put(b, 0, 4);
  return Object(asf_guid::kFileProperties, b);
}

// Builds an 18-byte record whose last field, the count of extra bytes, is zero. The stream's bit
// rate falls back on bytes_per_second when no bit-rate object names the stream.
Bytes Waveformat(uint16_t tag, uint32_t bytes_per_second) {
  Bytes b;
  Put(b, tag, 2);
  Put(b, 2, 2);
  Put(b, 44100, 4);
  Put(b, bytes_per_second, 4);
  Put(b, 0, 2 + 2 + 2);
  return b;
}

// An 11-byte prefix comes before the 40-byte bitmap record, whose length is the prefix's last
// field. The fourcc therefore lies at offset 27, and the whole is 51 bytes.
Bytes VideoFormat(uint32_t fourcc) {
  Bytes b;
  Put(b, 160, 4);
  Put(b, 120, 4);
  Put(b, 2, 1);
  Put(b, 40, 2);
  Put(b, 40, 4);  // bitmap record: size, width, height, planes, bit count, compression...
  Put(b, 160, 4);
  Put(b, 120, 4);
  Put(b, 1, 2);
  Put(b, 24, 2);
  Put(b, fourcc, 4);
  Put(b, 0, 20);
  return b;
}

// The type-specific bytes start at offset 54 of the body. type_len_delta changes only their stated
// length: the 18-byte wave format with a delta of 500 claims 518, while the object's size stays
// true.
Bytes StreamProperties(const GUID& type, uint16_t number, const Bytes& specific, uint32_t type_len_delta = 0) {
  Bytes b;
  Put(b, type);
  Put(b, GUID{});
  Put(b, 0, 8);
  Put(b, specific.size() + type_len_delta, 4);
  Put(b, 0, 4);
  Put(b, number, 2);
  Put(b, 0, 4);
  Put(b, specific);
  return Object(asf_guid::kStreamProperties, b);
}

// count_delta changes the count but adds no records, so one rate with a delta of 40 claims 41.
Bytes Bitrates(std::initializer_list<std::pair<uint16_t, uint32_t>> rates, uint16_t count_delta = 0) {
  Bytes b;
  Put(b, rates.size() + count_delta, 2);
  for (auto [n, r] : rates) {
    Put(b, n, 2);
    Put(b, r, 4);
  }
  return Object(asf_guid::kStreamBitrateProperties, b);
}

// The object's size matches the bytes even when count_delta falsifies the count, so a test meets
// one fault at a time.
Bytes Header(const std::vector<Bytes>& objects, int32_t count_delta = 0) {
  Bytes b;
  Put(b, objects.size() + count_delta, 4);
  Put(b, 0x0201, 2);
  for (const auto& o : objects) Put(b, o);
  return Object(asf_guid::kHeader, b);
}

// 8000 bytes per second makes 64000 bits per second, the rate expected where no bit-rate object
// covers stream 1.
const Bytes kAudio = StreamProperties(asf_guid::kAudioMedia, 1, Waveformat(0x161, 8000));
const Bytes kVideo = StreamProperties(asf_guid::kVideoMedia, 2, VideoFormat(0x32564D57));

TEST(AsfHeader, ReadsStreamsFlagsAndRates) {
  // The bit-rate object names stream 2 only, so one header exercises both sources of a rate.
  const Bytes h = Header({FileProperties(2), kAudio, kVideo, Bitrates({{2, 300000}})});
  std::string error;
  auto parsed = ParseAsfHeader(h, &error);
  ASSERT_TRUE(parsed) << error;
  EXPECT_TRUE(parsed->seekable());
  EXPECT_FALSE(parsed->broadcast());
  EXPECT_FALSE(parsed->content_encrypted);
  ASSERT_EQ(parsed->streams.size(), 2u);
  EXPECT_EQ(parsed->streams[0].number, 1);
  EXPECT_EQ(parsed->streams[0].FormatCode(), 0x161u);
  EXPECT_EQ(parsed->streams[0].Bitrate(), 64000u);  // from the format's bytes per second
  EXPECT_EQ(parsed->streams[1].FormatCode(), 0x32564D57u);
  EXPECT_EQ(parsed->streams[1].Bitrate(), 300000u);  // from the bit-rate object

  // A content encryption object anywhere in the header marks it protected.
  auto prot = ParseAsfHeader(Header({FileProperties(2), Object(asf_guid::kContentEncryption, Bytes(16, 0)), kAudio}));
  ASSERT_TRUE(prot);
  EXPECT_TRUE(prot->content_encrypted);
}

TEST(AsfHeader, DamagedHeadersAreRefused) {
  const Bytes fp = FileProperties(2);
  Bytes big_size = Header({fp, kAudio});
  // Byte 16 is the low byte of the size, just after the GUID. This header is 230 bytes long, so
  // 0xFF makes it claim 255.
  big_size[16] = 0xFF;  // header object size past the data
  Bytes huge = Header({fp, kAudio});
  std::memset(&huge[16], 0xFF, 8);  // 64-bit size that would wrap a sum
  const struct {
    const char* name;
    Bytes data;
  } cases[] = {
      {"empty", {}},
      {"not a header", Object(asf_guid::kData, Bytes(32, 0))},
      {"size past the data", big_size},
      {"size that wraps", huge},
      {"more objects claimed than present", Header({fp, kAudio}, 1)},
      {"object count beyond the limit", Header({fp}, 100000)},
      {"sub-object larger than the header", Header({Object(asf_guid::kFileProperties, Bytes(80, 0), 1000)})},
      {"sub-object smaller than its own header", Header({Object(asf_guid::kFileProperties, Bytes(80, 0), -30)})},
      {"file properties cut short", Header({Object(asf_guid::kFileProperties, Bytes(20, 0))})},
      {"no file properties", Header({kAudio})},
      {"type-specific length past the object", Header({fp, StreamProperties(asf_guid::kAudioMedia, 1, Waveformat(0x161, 1), 500)})},
      {"stream number 0", Header({fp, StreamProperties(asf_guid::kAudioMedia, 0, Waveformat(0x161, 1))})},
      {"stream number twice", Header({fp, kAudio, kAudio})},
      {"bit-rate count past the object", Header({fp, kAudio, Bitrates({{1, 5}}, 40)})},
      {"extension size that disagrees", Header({fp, Object(asf_guid::kHeaderExtension, [] {
                                                  // The extension's fixed part is 22 bytes, ending in
                                                  // the length of its nested data: 99 claimed, none
                                                  // present.
                                                  Bytes b(16 + 2, 0);
                                                  Put(b, 99, 4);
                                                  return b;
                                                }())})},
  };
  for (const auto& c : cases) {
    std::string error;
    // The case name goes into the failure message, as all rows share these two checks.
    EXPECT_FALSE(ParseAsfHeader(c.data, &error)) << c.name;
    EXPECT_FALSE(error.empty()) << c.name;
  }
  // Every cut of a good header is refused without reading past it.
  const Bytes good = Header({fp, kAudio, kVideo, Bitrates({{2, 1}})});
  // Stops one byte short of the full length, since the whole header is valid.
  for (size_t n = 0; n < good.size(); ++n) EXPECT_FALSE(ParseAsfHeader({good.data(), n})) << n;
}

std::filesystem::path WriteFile(const vantra::testing::TempDir& dir, const std::string& name, const Bytes& b) {
  const auto p = dir / name;
  // The stream is a temporary, so the file is flushed and closed when this statement ends, before
  // a caller opens the path.
  std::ofstream(p, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), static_cast<std::streamsize>(b.size()));
  return p;
}

// Collects the reader's reports in order of arrival. OnStatus runs on the reader's worker and Next
// on the test's thread, so both take m. The list isn't cleared between opens, so indexes run on: 0
// opened, 1 closed, 2 opened again.
struct Waiter : IWMStatusCallback {
  std::mutex m;
  std::condition_variable cv;
  std::vector<std::pair<WMT_STATUS, HRESULT>> seen;
  std::thread::id thread;
  HRESULT OnStatus(WMT_STATUS status, HRESULT result, WMT_ATTR_DATATYPE, BYTE*, void*) override {
    std::lock_guard g(m);
    seen.emplace_back(status, result);
    thread = std::this_thread::get_id();
    cv.notify_all();
    return S_OK;
  }
  std::pair<WMT_STATUS, HRESULT> Next(size_t i) {
    std::unique_lock g(m);
    // The predicate also covers a report that came before the wait began. There is no timeout, so
    // a missing report hangs the test.
    cv.wait(g, [&] { return seen.size() > i; });
    return seen[i];
  }
};

TEST(WmfLayer, EditorAttributesAndReaderProfile) {
  vantra::testing::TempDir dir;
  // Seekable with a simple index after the data; a broadcast file without Stridable.
  Bytes indexed = Header({FileProperties(2), kAudio, kVideo});
  // Data and index are separate objects behind the header, so the index is found only by looking
  // past the header's end.
  Put(indexed, Object(asf_guid::kData, Bytes(50, 0)));
  Put(indexed, Object(asf_guid::kSimpleIndex, Bytes(40, 0)));
  const auto file = WriteFile(dir, "indexed.wmv", indexed);
  // The extended encryption object must mark a file protected just as the plain one does.
  Bytes live = Header({FileProperties(1), Object(asf_guid::kExtendedContentEncryption, Bytes(4, 0)), kAudio});
  Put(live, Object(asf_guid::kData, Bytes(50, 0)));
  const auto live_file = WriteFile(dir, "live.wma", live);

  // Asks twice, as a client would: a null value gives the length, then a buffer of that length
  // takes the answer. A failed first call returns its code with 0.
  auto attr = [](MetadataEditor& e, const char* name) -> std::pair<HRESULT, uint32_t> {
    WORD stream = 0, len = 0;
    WMT_ATTR_DATATYPE type;
    HRESULT hr = e.GetAttributeByName(&stream, name, &type, nullptr, &len);
    if (FAILED(hr)) return {hr, 0};
    EXPECT_EQ(type, WMT_TYPE_BOOL);
    std::vector<BYTE> v(len);
    hr = e.GetAttributeByName(&stream, name, &type, v.data(), &len);
    uint32_t x = 0;
    // The smaller of the two sizes keeps the copy inside v if a length under 4 is reported.
    std::memcpy(&x, v.data(), std::min<size_t>(4, v.size()));
    return {hr, x};
  };
  std::unique_ptr<MetadataEditor> editor;
  ASSERT_EQ(WMCreateEditor(&editor), S_OK);
  ASSERT_EQ(editor->Open(file.string()), S_OK);
  EXPECT_EQ(attr(*editor, g_wszWMProtected), std::make_pair(S_OK, 0u));
  EXPECT_EQ(attr(*editor, g_wszWMSeekable), std::make_pair(S_OK, 1u));
  EXPECT_EQ(attr(*editor, g_wszWMStridable), std::make_pair(S_OK, 1u));
  EXPECT_EQ(attr(*editor, "Title").first, ASF_E_NOTFOUND);
  EXPECT_EQ(editor->Close(), S_OK);
  ASSERT_EQ(editor->Open(live_file.string()), S_OK);
  EXPECT_EQ(attr(*editor, g_wszWMProtected), std::make_pair(S_OK, 1u));
  EXPECT_EQ(attr(*editor, g_wszWMSeekable), std::make_pair(S_OK, 0u));
  EXPECT_EQ(attr(*editor, g_wszWMStridable).first, ASF_E_NOTFOUND);
  EXPECT_EQ(editor->Close(), S_OK);
  // The Close above matters: an editor still open would answer NS_E_INVALID_REQUEST before looking
  // for the file.
  EXPECT_EQ(editor->Open((dir / "missing.wmv").string()), NS_E_FILE_NOT_FOUND);

  // The reader reports from its own thread; the profile follows the header.
  Waiter w;
  // Declared after w, so it is destroyed first and joins its worker while the callback object
  // still exists.
  std::unique_ptr<Reader> reader;
  ASSERT_EQ(WMCreateReader(&reader), S_OK);
  ASSERT_EQ(reader->Open(file.string(), &w, nullptr), S_OK);
  EXPECT_EQ(w.Next(0), std::make_pair(WMT_OPENED, S_OK));
  // Reading thread without the lock works here because Next has seen the report and no other
  // follows until Close.
  EXPECT_NE(w.thread, std::this_thread::get_id());
  std::unique_ptr<Profile> profile;
  ASSERT_EQ(reader->GetProfile(&profile), S_OK);
  DWORD count = 0;
  ASSERT_EQ(profile->GetStreamCount(&count), S_OK);
  ASSERT_EQ(count, 2u);
  std::unique_ptr<StreamConfig> video;
  // Streams are fetched by position, not number: index 1 holds stream number 2.
  ASSERT_EQ(profile->GetStream(1, &video), S_OK);
  GUID type;
  WORD number = 0;
  video->GetStreamType(&type);
  video->GetStreamNumber(&number);
  EXPECT_EQ(type, WMMEDIATYPE_Video);
  EXPECT_EQ(number, 2);
  DWORD size = 0;
  ASSERT_EQ(video->GetMediaType(nullptr, &size), S_OK);
  std::vector<uint64_t> buffer((size + 7) / 8);  // aligned for the record
  // A separate variable, because the refused call overwrites it with the needed size; size stays
  // as the query set it.
  DWORD small = 8;
  EXPECT_EQ(video->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &small), ASF_E_BUFFERTOOSMALL);
  ASSERT_EQ(video->GetMediaType(reinterpret_cast<WM_MEDIA_TYPE*>(buffer.data()), &size), S_OK);
  const auto* mt = reinterpret_cast<const WM_MEDIA_TYPE*>(buffer.data());
  EXPECT_EQ(mt->subtype, MediaSubtypeOf(0x32564D57));
  EXPECT_EQ(mt->pbFormat, reinterpret_cast<const BYTE*>(mt + 1));
  // With two streams, 2 is the first index out of range.
  EXPECT_EQ(profile->GetStream(2, &video), E_INVALIDARG);
  ASSERT_EQ(reader->Close(), S_OK);
  EXPECT_EQ(w.Next(1), std::make_pair(WMT_CLOSED, S_OK));

  // A file that is no ASF opens with a failure delivered through WMT_OPENED.
  const auto junk = WriteFile(dir, "junk.wmv", Bytes(100, 7));
  // Reopening works only because Close cleared the open state; without it Open would return
  // NS_E_INVALID_REQUEST.
  ASSERT_EQ(reader->Open(junk.string(), &w, nullptr), S_OK);
  EXPECT_EQ(w.Next(2), std::make_pair(WMT_OPENED, NS_E_UNRECOGNIZED_STREAM_TYPE));
  // The failed open left no header, so there is nothing to build a profile from.
  EXPECT_EQ(reader->GetProfile(&profile), NS_E_INVALID_REQUEST);
}

// ffmpeg-made files: stream numbers, types, format codes and bit rates as ffprobe sees them.
TEST(AsfHeaderReference, FfmpegFilesAgainstFfprobe) {
  if (!vantra::testing::have_program("ffmpeg") || !vantra::testing::have_program("ffprobe")) GTEST_SKIP();
  vantra::testing::TempDir dir;
  const struct {
    const char* name;
    const char* args;
  } files[] = {
      {"a.wma", "-f lavfi -i sine=d=1 -c:a wmav2 -b:a 64k"},
      {"a1.wma", "-f lavfi -i sine=d=1 -c:a wmav1 -b:a 96k"},
      {"v1.wmv", "-f lavfi -i testsrc=d=1:s=160x120 -f lavfi -i sine=d=1 -c:v wmv1 -c:a wmav2"},
      {"v2.wmv", "-f lavfi -i testsrc=d=1:s=160x120 -c:v wmv2 -an"},
      {"v3.wmv", "-f lavfi -i testsrc=d=1:s=160x120 -f lavfi -i sine=d=1 -c:v msmpeg4 -c:a wmav1"},
  };
  for (const auto& f : files) {
    SCOPED_TRACE(f.name);
    const auto path = dir / f.name;
    ASSERT_EQ(vantra::testing::run("ffmpeg -nostdin -hide_banner -loglevel error -y " + std::string(f.args) + " " +
                                   vantra::testing::shell_quote(path.string())),
              0);
    std::string out;
    // Without section names, a line holds just the four fields, such as 0,audio,0x0161,64000. That
    // one would require stream number 1, format code 0x161 and a rate of 64000.
    ASSERT_EQ(vantra::testing::run("ffprobe -v error -show_entries stream=index,codec_type,codec_tag,bit_rate -of csv=p=0 " +
                                       vantra::testing::shell_quote(path.string()),
                                   &out),
              0);
    std::string error;
    auto h = ReadAsfFile(path, &error);
    ASSERT_TRUE(h) << error;
    EXPECT_TRUE(h->seekable());
    std::istringstream lines(out);
    std::string line;
    size_t i = 0;
    for (; std::getline(lines, line); ++i) {
      // Ends the test before the index below could run past the vector when ffprobe lists more
      // streams.
      ASSERT_LT(i, h->streams.size());
      const auto& s = h->streams[i];
      std::istringstream fields(line);
      std::string index, type, tag, rate;
      std::getline(fields, index, ',');
      std::getline(fields, type, ',');
      std::getline(fields, tag, ',');
      std::getline(fields, rate, ',');
      EXPECT_EQ(s.number, std::stoi(index) + 1);  // ffmpeg numbers ASF streams from 1 in order
      EXPECT_EQ(type == "video", s.type == asf_guid::kVideoMedia);
      // Base 16 accepts the tag's 0x prefix.
      EXPECT_EQ(s.FormatCode(), std::stoul(tag, nullptr, 16));
      // ffprobe prints N/A where it knows no rate, which leaves nothing to compare.
      if (rate != "N/A") {
        EXPECT_EQ(s.Bitrate(), std::stoul(rate));
      }
    }
    // i now holds the number of lines ffprobe printed, so a stream found only by the parser fails
    // here.
    EXPECT_EQ(i, h->streams.size());
    if (std::string(f.name).find(".wmv") != std::string::npos) {
      EXPECT_TRUE(h->has_simple_index);
    }
  }
}

}  // namespace
