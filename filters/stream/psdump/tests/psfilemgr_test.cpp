// PS recording files: parts cut at the pack of a sequence-header PES (checked with ffprobe),
// the ".mpgl" list, no cut without a sequence header until the file-system maximum nears,
// and the parts joined equal to the unsplit recording.
#include <gtest/gtest.h>

#include <filesystem>

#include "psdump/psfilemgr.h"
#include "support/tsrec_streams.h"
#include "ts2ps/ts2ps_core.h"
#include "vantra/testing.h"

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using psdump::CPsFileManager;

namespace {

class PsFiles : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new vt::TempDir;
    auto src = tsrec_test::TwoProgrammeStream(dir_->path(), 8);
    if (src.empty()) return;
    auto ts = vt::read_file(src);
    ts2ps::CTs2PsCore core;
    core.SetPids(0x100, 0x100, 0x101);
    // Delivered as the remultiplexer's samples: one per 25,600 bytes of transport stream.
    for (size_t pos = 0; pos < ts.size(); pos += 25600) {
      std::vector<uint8_t> out;
      core.Convert(ts.data() + pos, std::min<size_t>(25600, ts.size() - pos), out);
      if (!out.empty()) samples_.push_back(out);
    }
    std::vector<uint8_t> out;
    core.Flush(out);
    samples_.push_back(out);
  }
  static void TearDownTestSuite() {
    delete dir_;
    samples_.clear();
  }
  void SetUp() override {
    if (samples_.empty()) GTEST_SKIP() << "ffmpeg missing";
  }
  // Records the samples (all, or those `keep` accepts); returns the part names.
  std::vector<fs::path> Record(CPsFileManager& mgr, const std::string& name) {
    mgr.SetPath((dir_->path() / name).string());
    EXPECT_EQ(mgr.Open(), S_OK);
    for (const auto& s : samples_) EXPECT_EQ(mgr.Write(s.data(), s.size()).hr, S_OK);
    auto names = mgr.Files().FileNames();
    EXPECT_EQ(mgr.Files().TotalBytes(), Whole().size());
    mgr.Close();
    return {names.begin(), names.end()};
  }
  static std::vector<uint8_t> Whole() {
    std::vector<uint8_t> all;
    for (const auto& s : samples_) all.insert(all.end(), s.begin(), s.end());
    return all;
  }

  static vt::TempDir* dir_;
  static std::vector<std::vector<uint8_t>> samples_;
};
vt::TempDir* PsFiles::dir_ = nullptr;
std::vector<std::vector<uint8_t>> PsFiles::samples_;

bool StartsWith(const std::vector<uint8_t>& b, std::initializer_list<uint8_t> code) {
  return b.size() >= code.size() && std::equal(code.begin(), code.end(), b.begin());
}

}  // namespace

TEST_F(PsFiles, PartsBeginAtASequenceHeaderPackAndJoinToTheRecording) {
  CPsFileManager mgr;
  mgr.Files().SetSplitSize(150'000);
  auto parts = Record(mgr, "News.mpg");
  ASSERT_GE(parts.size(), 3u);
  EXPECT_EQ(tsrec_test::Concat(parts), Whole());
  std::string list;
  for (const auto& p : parts) list += p.filename().string() + "\r\n";
  auto listed = vt::read_file(dir_->path() / "News.mpgl");
  EXPECT_EQ(std::string(listed.begin(), listed.end()), list);
  EXPECT_EQ(parts[1].filename(), "News000.mpg");
  for (size_t i = 0; i < parts.size(); ++i) {
    auto b = vt::read_file(parts[i]);
    ASSERT_TRUE(StartsWith(b, {0, 0, 1, 0xBA})) << i;
    if (i == 0) continue;
    // Pack header, system header, then a video PES whose data opens with a sequence header.
    ASSERT_TRUE(b[14] == 0 && b[15] == 0 && b[16] == 1 && b[17] == 0xBB) << i;
    const uint8_t* pes = &b[32];
    ASSERT_EQ(pes[3], 0xE0) << i;
    const uint8_t* es = pes + 9 + pes[8];
    EXPECT_TRUE(es[0] == 0 && es[1] == 0 && es[2] == 1 && es[3] == 0xB3) << i;
    EXPECT_GT(fs::file_size(parts[i - 1]), 150'000u);
    // Each part is a program stream of its own.
    std::string probe;
    vt::run("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 " + vt::shell_quote(parts[i].string()), &probe);
    EXPECT_NE(probe.find("mpeg2video"), std::string::npos) << i << probe;
    EXPECT_NE(probe.find("mp2"), std::string::npos) << i << probe;
  }
}

TEST_F(PsFiles, OneFileMeansNoList) {
  CPsFileManager mgr;
  auto parts = Record(mgr, "One.mpg");
  ASSERT_EQ(parts.size(), 1u);
  EXPECT_EQ(vt::read_file(parts[0]), Whole());
  EXPECT_FALSE(fs::exists(dir_->path() / "One.mpgl"));
}

TEST_F(PsFiles, WithoutASequenceHeaderOnlyTheFileSystemLimitCuts) {
  // The audio packs alone: no video, so no sequence header anywhere.
  std::vector<uint8_t> audio;
  auto whole = Whole();
  for (size_t pos = 0; pos + 14 < whole.size();) {
    size_t pes = pos + 14;
    if (whole[pes + 3] == 0xBB) pes += 6 + ((whole[pes + 4] << 8) | whole[pes + 5]);
    size_t end = pes + 6 + ((whole[pes + 4] << 8) | whole[pes + 5]);
    if (whole[pes + 3] != 0xE0) audio.insert(audio.end(), whole.begin() + pos, whole.begin() + end);
    pos = end;
  }
  ASSERT_GT(audio.size(), 100'000u);
  CPsFileManager mgr;
  mgr.SetPath((dir_->path() / "Audio.mpg").string());
  mgr.Files().SetSplitSize(20'000);  // far exceeded: still no cut
  ASSERT_EQ(mgr.Open(), S_OK);
  for (size_t pos = 0; pos < audio.size(); pos += 30'000)
    ASSERT_EQ(mgr.Write(audio.data() + pos, std::min<size_t>(30'000, audio.size() - pos)).hr, S_OK);
  EXPECT_EQ(mgr.Files().FileCount(), 1);
  mgr.Close();

  // Near the maximum a part ends at the last pack that fits.
  mgr.Files().OverrideMaxFileSize(psdump::kHardSplitMargin + 40'000);
  ASSERT_EQ(mgr.Open(), S_OK);
  for (size_t pos = 0; pos < audio.size(); pos += 30'000)
    ASSERT_EQ(mgr.Write(audio.data() + pos, std::min<size_t>(30'000, audio.size() - pos)).hr, S_OK);
  auto names = mgr.Files().FileNames();
  mgr.Close();
  std::vector<fs::path> parts(names.begin(), names.end());
  ASSERT_GE(parts.size(), 3u);
  for (const auto& p : parts) {
    EXPECT_LE(fs::file_size(p), 40'000u) << p;
    EXPECT_TRUE(StartsWith(vt::read_file(p), {0, 0, 1, 0xBA})) << p;
  }
  EXPECT_EQ(tsrec_test::Concat(parts), audio);
}

TEST(PsCut, FindsThePackOfTheFirstSequenceHeaderPes) {
  // pack, system header, audio PES, pack, video PES with a sequence header.
  std::vector<uint8_t> b = {0, 0, 1, 0xBA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF8, 0, 0, 1, 0xBB, 0, 0,
                            0, 0, 1, 0xC0, 0, 3, 0x80, 0, 0,
                            0, 0, 1, 0xBA, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0xF8,
                            0, 0, 1, 0xE0, 0, 9, 0x80, 0, 0, 0, 0, 1, 0xB3, 1, 2};
  EXPECT_EQ(psdump::FindSequenceCut(b.data(), b.size()), 29u);
  EXPECT_EQ(psdump::FindSequenceCut(b.data(), 50), std::string::npos);  // no sequence header
  b[46] = 0xC0;  // not video: no cut
  EXPECT_EQ(psdump::FindSequenceCut(b.data(), b.size()), std::string::npos);
}
