// The conversion job: file and space checks in their order, temporary names, and the encoder
// settings it leaves in the registry.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "convert_job.h"
#include "registry/reg_key.h"
#include "win/clock.h"
#include "win/seams.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
namespace fs = std::filesystem;
using converter::CConvertJob;
using converter::ConverterSettings;

namespace {

// Everything not set here stays zero. Copying one byte less than the field holds keeps the
// terminator, so a name too long for its field is cut.
ConverterSettings Settings(const std::string& in, const std::string& out) {
  ConverterSettings s{};
  std::strncpy(s.input, in.c_str(), sizeof s.input - 1);
  std::strncpy(s.output, out.c_str(), sizeof s.output - 1);
  s.bitRate = 4'000'000;
  return s;
}

// 2009-10-19 06:48:34 UTC on the FILETIME scale.
constexpr int64_t kOctober2009 = win::kFiletimeUnixEpoch + 1'255'934'914LL * 10'000'000;

}  // namespace

TEST(ConvertJob, ChecksInOrder) {
  vt::TempHome home;
  vt::TempDir dir;
  const std::string input = (dir / "in.ts").string();
  std::ofstream(input) << "data";
  fs::create_symlink(input, dir / "alias.ts");
  // 2,360,000 KB of input at 4 Mbit/s needs (4000 + 640) x 1000 / 4 = 1,160,000 KB.
  EXPECT_EQ(CConvertJob::RequiredKB(4'000'000, 2'360'000), 1'160'000u);

  // The empty name comes with no free space at all and must still answer kCheckNoOutput, which
  // shows that the name is checked before the space. The other rows have ample space, so only the
  // comparison of the files can refuse them; the symbolic link shows that comparing the name
  // strings would not be enough.
  struct Case {
    const char* what;
    std::string output;
    uint64_t freeKB;
    int32_t expected;
  } cases[] = {
      {"no output name", "", 0, converter::kCheckNoOutput},
      {"the input itself", input, 1u << 30, converter::kCheckSameFile},
      {"the input under another name", (dir / "alias.ts").string(), 1u << 30, converter::kCheckSameFile},
      {"a new file", (dir / "out.mpg").string(), 1u << 30, converter::kCheckOk},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space(
        win::seams::disk_space(), [&](const std::string&) {
          // DiskSpace is given in bytes here: 1u << 30 KB shifted by 10 is 2^40 bytes, or 1 TiB.
          // freeKB has 64 bits, so the shift does not overflow.
          return std::optional<win::DiskSpace>(win::DiskSpace{c.freeKB << 10, c.freeKB << 10, c.freeKB << 10});
        });
    CConvertJob job;
    EXPECT_EQ(job.Configure(Settings(input, c.output)), c.expected);
  }
}

TEST(ConvertJob, RefusesWhenTheOutputFolderIsShortOfSpace) {
  vt::TempHome home;
  vt::TempDir dir;
  const std::string input = (dir / "big.ts").string();
  // A sparse input of 2,360,000 KB (over 2 GiB): the size is read in 64 bits.
  fs::resize_file((std::ofstream(input), input), 2'360'000ull << 10);
  std::string asked;
  // One KB short, then exactly enough: the input needs 1,160,000 KB at 4 Mbit/s, so a folder with
  // just that much free must pass.
  for (uint64_t freeKB : {1'159'999ull, 1'160'000ull}) {
    win::Seam<std::optional<win::DiskSpace>(const std::string&)>::Scoped space(
        win::seams::disk_space(), [&](const std::string& path) {
          // Keeps the path the job asked about for the check after Configure.
          asked = path;
          return std::optional<win::DiskSpace>(win::DiskSpace{freeKB << 10, freeKB << 10, freeKB << 10});
        });
    CConvertJob job;
    EXPECT_EQ(job.Configure(Settings(input, (dir / "out.mpg").string())),
              freeKB < 1'160'000 ? converter::kCheckNoSpace : converter::kCheckOk)
        << freeKB;
    // The output's folder is asked, not the file.
    EXPECT_EQ(fs::path(asked), fs::path(dir.path().string() + "/"));
  }
}

TEST(ConvertJob, TemporaryNamesCarryTheUtcTimeUnpadded) {
  vt::TempHome home;
  vt::TempDir dir;
  // The job reads this clock instead of the real one, so first and second see the same second and
  // their names can be compared exactly.
  win::VirtualClock clock(kOctober2009);
  win::ScopedClock use(clock);
  const std::string out = (dir / "a.mpg").string();
  CConvertJob first, second;
  // An empty input name is accepted, so tests about names and settings need neither a source file
  // nor a faked disk size.
  ASSERT_EQ(first.Configure(Settings("", out)), converter::kCheckOk);
  // The digits are 2009, 10, 19, 6, 48 and 34 run together: the hour is 6, not 06.
  EXPECT_EQ(first.TempVideoName(), out + ".2009101964834.mpv");
  EXPECT_EQ(first.TempAudioName(), out + ".2009101964834.ac3");
  // Never created, so the same second gives the same names again.
  ASSERT_EQ(second.Configure(Settings("", out)), converter::kCheckOk);
  EXPECT_EQ(second.TempVideoName(), first.TempVideoName());
  // Once a file by that name exists, and the time stands still, every try fails.
  std::ofstream(first.TempVideoName()) << "x";
  // Only the .mpv file exists, not the .ac3 one: a single clash is enough to refuse the name.
  CConvertJob third;
  EXPECT_EQ(third.Configure(Settings("", out)), converter::kCheckNoTempName);
  // Names that would not fit their 256-byte field are refused too.
  CConvertJob fourth;
  // 230 letters, ".mpg" and the 18 characters of a suffix such as ".2009101964834.mpv" make 252,
  // and the folder's path in front takes the whole past the 255 characters that fit with a
  // terminator.
  EXPECT_EQ(fourth.Configure(Settings("", (dir / std::string(230, 'n')).string() + ".mpg")), converter::kCheckNoTempName);
}

TEST(ConvertJob, EncoderSettingsReachTheRegistry) {
  vt::TempHome home;
  vt::TempDir dir;
  // quickMode is not the quality number itself: qualities 0, 1 and 2 give 1, 0 and 2. The third
  // row asks for encodeMode 0 yet expects 1 to be written; it changes quality and type together,
  // so it does not tell which of them causes this. The last row shows a requested 1 kept at
  // quality 1.
  struct Case {
    int32_t quality, type, encodeMode;
    DWORD quickMode, writtenEncodeMode;
  } cases[] = {{0, 0, 0, 1, 0}, {1, 1, 0, 0, 0}, {2, 2, 0, 2, 1}, {1, 3, 1, 0, 1}};
  for (const Case& c : cases) {
    // Quality in the tens and type in the units name the row in a failure: 0, 11, 22 and 13.
    SCOPED_TRACE(c.quality * 10 + c.type);
    ConverterSettings s = Settings("", (dir / "o.mpg").string());
    s.quality = c.quality;
    s.type = c.type;
    s.encodeMode = c.encodeMode;
    s.width = 720;
    s.height = 576;
    s.aspect = 3;
    s.audioFormat = 1;
    s.mp2Index = 2;
    CConvertJob job;
    ASSERT_EQ(job.Configure(s), converter::kCheckOk);
    // The rows run in one home, so each call has to overwrite what the row before left in the
    // registry.
    job.WriteEncoderSettings();
    vantra::registry::RegKey enc(HKEY_CURRENT_USER, converter::kMpegEncoderKey, false);
    // The fallback passed to each read differs from the expected value, here 99 against 0 to 2, so
    // a value that was never written fails the test instead of matching by chance.
    EXPECT_EQ(enc.ReadDword("scale_mode", 99), DWORD(c.quality));
    EXPECT_EQ(enc.ReadDword("encode_mode", 99), c.writtenEncodeMode);
    EXPECT_EQ(enc.ReadDword("width", 0), 720u);
    EXPECT_EQ(enc.ReadDword("height", 0), 576u);
    EXPECT_EQ(enc.ReadDword("bit_rate", 0), 4'000'000u);
    EXPECT_EQ(enc.ReadDword("aspact_ratio", 0), 3u);
    EXPECT_EQ(enc.ReadDword("target", 99), DWORD(c.type));
    EXPECT_EQ(enc.ReadDword("audio_format", 0), 1u);
    vantra::registry::RegKey mp2(HKEY_CURRENT_USER, converter::kMp2EncoderKey, false);
    EXPECT_EQ(mp2.ReadDword("mp2 mode", 0), 1u);
    EXPECT_EQ(mp2.ReadDword("mp2 bit rate code", 0), 2u);
    vantra::registry::RegKey divx(HKEY_CURRENT_USER, converter::kDivxEncoderKey, false);
    EXPECT_EQ(divx.ReadDword("quick_mode", 99), c.quickMode);
    EXPECT_EQ(divx.ReadDword("bit_rate", 0), 4'000'000u);
    vantra::registry::RegKey data(HKEY_CURRENT_USER, converter::kDataKey, false);
    EXPECT_EQ(data.ReadDword("AudioOutMode", 0), 2u);
    // Stays 1920 although the configured width is 720: this value does not follow the job's
    // settings.
    EXPECT_EQ(data.ReadDword("MpegVideoWidth", 0), 1920u);
  }
}

TEST(ConvertJob, TemporaryFilesGoOrBecomeTheOutput) {
  vt::TempHome home;
  vt::TempDir dir;
  const std::string out = (dir / "o.mpg").string();
  CConvertJob job;
  ASSERT_EQ(job.Configure(Settings("", out)), converter::kCheckOk);
  EXPECT_FALSE(job.RenameVideoIfNoAudio());  // no audio file at all
  // The unnamed stream is destroyed at the end of the statement, so the data is in the file before
  // the job looks at it.
  std::ofstream(job.TempVideoName()) << "video";
  std::ofstream(job.TempAudioName()) << "audio";
  EXPECT_FALSE(job.RenameVideoIfNoAudio());  // audio was written
  job.DeleteTempFiles();
  EXPECT_FALSE(fs::exists(job.TempVideoName()));
  EXPECT_FALSE(fs::exists(job.TempAudioName()));
  // The job keeps its names after deleting the files, so they can be created again under them.
  std::ofstream(job.TempVideoName()) << "video";
  // Opened and closed without a write, which leaves an audio file of zero bytes. That is the one
  // state that allows the rename: a missing file and one with data were both refused above.
  std::ofstream(job.TempAudioName());
  EXPECT_TRUE(job.RenameVideoIfNoAudio());
  // The five bytes of "video" now stand under the output name.
  EXPECT_EQ(vt::read_file(out).size(), 5u);
}
