// Propdumper on files ffmpeg makes at test time, and on copies whose headers are changed in
// place: a protected one (a content encryption object added), a broadcast one (no Stridable),
// one whose audio stream is retyped as a script stream.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <fstream>

#include "property_reader.h"
#include "vantra/testing.h"
#include "wmf/asf.h"

namespace {

using Bytes = std::vector<uint8_t>;

struct Result {
  int code;
  std::string out;
};

Result Dump(std::vector<std::string> args) {
  args.insert(args.begin(), "Propdumper");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  char* buffer = nullptr;
  size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  const int code = vantra::propdumper::PropdumperMain(static_cast<int>(argv.size()), argv.data(), out);
  std::fclose(out);
  Result r{code, std::string(buffer, size)};
  std::free(buffer);
  return r;
}

void PutGuid(Bytes& b, size_t at, const GUID& g) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<uint8_t>(g.Data1 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[at + 4 + i] = static_cast<uint8_t>(g.Data2 >> (8 * i));
  for (int i = 0; i < 2; ++i) b[at + 6 + i] = static_cast<uint8_t>(g.Data3 >> (8 * i));
  std::memcpy(&b[at + 8], g.Data4, 8);
}
uint64_t Le(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v |= uint64_t{b[at + i]} << (8 * i);
  return v;
}
void SetLe(Bytes& b, size_t at, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b[at + i] = static_cast<uint8_t>(v >> (8 * i));
}
// Offset of the first header sub-object with this identifier.
size_t FindObject(const Bytes& b, const GUID& id) {
  Bytes probe(16);
  PutGuid(probe, 0, id);
  for (size_t pos = 30; pos + 24 <= b.size(); pos += Le(b, pos + 16, 8))
    if (std::equal(probe.begin(), probe.end(), b.begin() + static_cast<std::ptrdiff_t>(pos))) return pos;
  return 0;
}

// A content encryption object (secret data, protection type, key id, licence URL, all with
// 32-bit lengths) added at the front of the header.
void AddContentEncryption(Bytes& b) {
  Bytes ceo(24);
  PutGuid(ceo, 0, wmf::asf_guid::kContentEncryption);
  auto field = [&](const std::string& s) {
    for (int i = 0; i < 4; ++i) ceo.push_back(static_cast<uint8_t>(s.size() >> (8 * i)));
    ceo.insert(ceo.end(), s.begin(), s.end());
  };
  field("secret");
  field(std::string("DRM\0", 4));
  field("key");
  field("http://licence.invalid/");
  SetLe(ceo, 16, ceo.size(), 8);
  b.insert(b.begin() + 30, ceo.begin(), ceo.end());
  SetLe(b, 16, Le(b, 16, 8) + ceo.size(), 8);
  SetLe(b, 24, Le(b, 24, 4) + 1, 4);
}

// The file properties' broadcast flag set.
void MarkBroadcast(Bytes& b) {
  const size_t fp = FindObject(b, wmf::asf_guid::kFileProperties);
  ASSERT_NE(fp, 0u);
  b[fp + 24 + 16 + 8 * 6] |= 1;
}

class Propdumper : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!vantra::testing::have_program("ffmpeg")) return;
    dir_ = new vantra::testing::TempDir;
    const struct {
      const char* name;
      const char* args;
    } files[] = {
        {"a.wma", "-f lavfi -i sine=d=1 -c:a wmav2 -b:a 64k"},
        {"v.wmv", "-f lavfi -i testsrc=d=1:s=160x120 -f lavfi -i sine=d=1 -c:v msmpeg4 -b:v 200k -c:a wmav1 -b:a 96k"},
        {"w1.wmv", "-f lavfi -i testsrc=d=1:s=160x120 -c:v wmv1 -an"},
        {"w2.wmv", "-f lavfi -i testsrc=d=1:s=160x120 -c:v wmv2 -an"},
    };
    for (const auto& f : files)
      vantra::testing::run("ffmpeg -nostdin -hide_banner -loglevel error -y " + std::string(f.args) + " " +
                           vantra::testing::shell_quote(Path(f.name)));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    if (!dir_) GTEST_SKIP() << "ffmpeg is not installed";
  }
  static std::string Path(const std::string& name) { return (dir_->path() / name).string(); }
  // A copy of `from` changed by `edit`.
  static std::string Edited(const std::string& from, const std::string& to, const std::function<void(Bytes&)>& edit) {
    Bytes b = vantra::testing::read_file(Path(from));
    edit(b);
    vantra::testing::write_file(Path(to), b);
    return Path(to);
  }
  static vantra::testing::TempDir* dir_;
};
vantra::testing::TempDir* Propdumper::dir_ = nullptr;

TEST(PropdumperUsage, WrongArgumentCountsPrintUsage) {
  const std::string usage =
      "Propdumper <infile>\ninfile = Input Windows Media file for which properties are sought\n";
  for (const auto& args : {std::vector<std::string>{}, std::vector<std::string>{"a", "b"}}) {
    const Result r = Dump(args);
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.out, usage);
  }
  const Result r = Dump({std::string(260, 'x')});
  EXPECT_EQ(r.code, E_INVALIDARG);
  EXPECT_EQ(r.out, "File name argument is too long.\n");
}

TEST_F(Propdumper, AudioFileListsFlagsAndStream) {
  const std::string file = Path("a.wma");
  const Result r = Dump({file});
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "Properties for " + file +
                       " are:\n\nIs Protected (DRM): false\nIs Seekable: true\nIs Stridable: false\n\n"
                       "This Windows Media file has 1 stream(s)\n\n"
                       "Audio Stream properties:\nStream number: 1\nBitrate: 64000 bps \n"
                       "Codec Name: Windows Media Audio V7/V8\n\n");
}

TEST_F(Propdumper, VideoFilesNameTheirCodecs) {
  const struct {
    const char* file;
    const char* expected;
  } cases[] = {
      // wmav1 has no line of its own in the codec table: no codec line for that stream. The
      // video stream's header carries no rate of its own (ffprobe has none either): 0.
      {"v.wmv",
       "Is Stridable: true\n\nThis Windows Media file has 2 stream(s)\n\n"
       "Video Stream properties:\nStream number: 1\nBitrate: 0 bps \n"
       "Codec Name: Microsoft MPEG-4 Video Codec V3 \n\n"
       "Audio Stream properties:\nStream number: 2\nBitrate: 96000 bps \n\n"},
      {"w1.wmv", "Video Stream properties:\nStream number: 1\n"},
      {"w1.wmv", "Codec Name: Windows Media Video V7\n"},
      {"w2.wmv", "Codec Name: Windows Media Video V8\n"},
  };
  for (const auto& c : cases) {
    const Result r = Dump({Path(c.file)});
    EXPECT_EQ(r.code, 0) << c.file;
    EXPECT_NE(r.out.find(c.expected), std::string::npos) << c.file << "\n" << r.out;
  }
}

TEST_F(Propdumper, ChangedHeaders) {
  // A content encryption object (secret data, protection type, key id, licence URL, all
  // with 32-bit lengths) added to the header: the DRM line and no stream list.
  const std::string protected_file = Edited("a.wma", "p.wma", AddContentEncryption);
  Result r = Dump({protected_file});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Is Protected (DRM): true\n"), std::string::npos);
  EXPECT_NE(r.out.find("These are the properties available from this app for a DRM file\n"), std::string::npos);
  EXPECT_EQ(r.out.find("stream(s)"), std::string::npos);

  // A broadcast file has no Stridable: its error line, then the streams all the same.
  const std::string live = Edited("v.wmv", "live.wmv", MarkBroadcast);
  r = Dump({live});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Could not get g_wszWMStridable from the Header: (hr=0xc00d07f0)\n"), std::string::npos);
  EXPECT_NE(r.out.find("This Windows Media file has 2 stream(s)\n"), std::string::npos);

  // A script stream: number and bit rate, no codec line.
  const std::string script = Edited("a.wma", "s.wma", [](Bytes& b) {
    const size_t sp = FindObject(b, wmf::asf_guid::kStreamProperties);
    ASSERT_NE(sp, 0u);
    PutGuid(b, sp + 24, wmf::asf_guid::kCommandMedia);
  });
  r = Dump({script});
  EXPECT_EQ(r.code, 0);
  EXPECT_NE(r.out.find("Script Stream properties:\nStream number: 1\nBitrate: 0 bps \n\n"), std::string::npos) << r.out;

  // A damaged header and a missing file: the editor's failure line and its code.
  const std::string damaged = Edited("a.wma", "d.wma", [](Bytes& b) { SetLe(b, 24, 5000, 4); });
  for (const auto& f : {damaged, Path("missing.wma")}) {
    r = Dump({f});
    EXPECT_LT(r.code, 0) << f;
    EXPECT_EQ(r.out.rfind("Editor could not open " + f + " error: (hr=0xc00d", 0), 0u) << r.out;
  }
}

// The header flags as exiftool's ASF module reads them, and the protected copy's encryption
// object walked by it: the same files, another reader.
TEST_F(Propdumper, FlagsAgreeWithExiftool) {
  if (!vantra::testing::have_program("exiftool")) GTEST_SKIP() << "exiftool is not installed";
  const std::string files[] = {Path("a.wma"), Path("v.wmv"), Edited("v.wmv", "live2.wmv", MarkBroadcast),
                               Edited("a.wma", "p2.wma", AddContentEncryption)};
  for (const auto& f : files) {
    std::string flags;
    ASSERT_EQ(vantra::testing::run("exiftool -s -s -s -ASF:Flags " + vantra::testing::shell_quote(f), &flags), 0);
    const unsigned bits = static_cast<unsigned>(std::stoul(flags));
    const Result r = Dump({f});
    EXPECT_NE(r.out.find(std::string("Is Seekable: ") + ((bits & 2) ? "true" : "false")), std::string::npos) << f;
    EXPECT_EQ(r.out.find("g_wszWMStridable") != std::string::npos, (bits & 1) != 0) << f;
  }
  // exiftool names the added object and walks past it by its size to the objects after it.
  std::string walk;
  ASSERT_EQ(vantra::testing::run("exiftool -v2 " + vantra::testing::shell_quote(files[3]), &walk), 0);
  const size_t ceo = walk.find("| ContentEncryption\n");
  ASSERT_NE(ceo, std::string::npos) << walk;
  EXPECT_NE(walk.find("FileProperties", ceo), std::string::npos);
  EXPECT_NE(Dump({files[3]}).out.find("Is Protected (DRM): true"), std::string::npos);
}

}  // namespace
