// The stream buffer's backing files: what is written reads back equal, bytes and times, also
// while the ring slides under a reader; seeks land on sync points; a recording loads again;
// damaged and foreign files are refused; only the buffer's own files are ever deleted.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <thread>

#include "dshow/sbe/store.h"
#include "vantra/testing.h"

using namespace dshow::sbe;
namespace fs = std::filesystem;
namespace vt = vantra::testing;

namespace {

// Times are in DirectShow's 100-nanosecond units, so ten million make a second.
constexpr int64_t kSecond = 10000000;

// The position in the returned list is the pin number the records carry: video is pin 0, audio pin
// 1.
std::vector<StreamType> TwoStreams() {
  StreamType video, audio;
  video.major = guid("73646976-0000-0010-8000-00AA00389B71");
  video.format = std::vector<uint8_t>(136, 0);
  video.format[0] = 2;
  audio.major = guid("73647561-0000-0010-8000-00AA00389B71");
  audio.format = {1, 2, 3};
  return {video, audio};
}

// Records of the capture's bytes: 10 per second, alternately video (a sync point every 5th)
// and audio, of varying size.
std::vector<Record> Samples(int count) {
  // The capture is read once and shared by all tests. Since nothing here is random, record i has
  // the same content whatever count is asked for.
  static const std::vector<uint8_t> capture = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  std::vector<Record> out;
  size_t at = 0;
  for (int i = 0; i < count; ++i) {
    Record r;
    r.pin = uint8_t(i % 2);
    // Even numbers are video, so sync points fall on records 0, 10, 20 and so on, at whole
    // seconds. Pin 1 gets none, which the seek test depends on.
    r.flags = (i % 10 == 0) ? kFlagSyncPoint : 0;
    if (i == 3) r.flags |= kFlagDiscontinuity;
    r.start = int64_t(i) * kSecond / 10;
    r.stop = r.start + kSecond / 10;
    // Sizes run from 100 to 5,099 bytes; record 6, for example, gets 100 + 5982 % 5000 = 1,082.
    const size_t n = 100 + size_t(i * 997) % 5000;
    // Starting over at the front keeps the slice inside the capture, which must therefore hold at
    // least the largest record.
    if (at + n > capture.size()) at = 0;
    r.data.assign(capture.begin() + long(at), capture.begin() + long(at + n));
    at += n;
    out.push_back(std::move(r));
  }
  return out;
}

void ExpectSame(const Record& a, const Record& b) {
  EXPECT_EQ(a.pin, b.pin);
  EXPECT_EQ(a.flags, b.flags);
  EXPECT_EQ(a.start, b.start);
  EXPECT_EQ(a.stop, b.stop);
  EXPECT_EQ(a.data, b.data);
}

TEST(SbeStore, RecordsReadBackEqualWhileWritten) {
  vt::TempDir dir;
  auto store = std::make_shared<Store>();
  // The limit of 100 files is far above what 20 s of records need, so no file is dropped under the
  // concurrent reader.
  ASSERT_TRUE(store->Open({dir.path(), 6, 100, 2}, TwoStreams()));
  const std::vector<Record> samples = Samples(200);
  Store::Reader reader(store);
  reader.Seek(0);
  // A failed ASSERT inside the lambda ends only the writer's loop; the test then notices through
  // the number of records read.
  std::thread writer([&] {
    for (const Record& r : samples) ASSERT_TRUE(store->Write(r));
  });
  size_t read = 0;
  Record r;
  // The reader polls without sleeping while the writer is behind. The bound on spins turns a
  // stalled reader into a failed count instead of a hang.
  for (int spins = 0; read < samples.size() && spins < 10000000; ++spins) {
    const Parse p = reader.Next(&r);
    // A record that is only partly written has to look like NeedMore; Bad is reserved for damage.
    ASSERT_NE(p, Parse::Bad);
    if (p == Parse::Ok) ExpectSame(r, samples[read++]);
  }
  writer.join();
  EXPECT_EQ(read, samples.size());
  EXPECT_EQ(store->FileCount(), 10u) << "a file per 2 s";
}

TEST(SbeStore, TheRingSlidesAndAReaderBehindItGoesOnFromTheOldestFile) {
  vt::TempDir dir;
  auto store = std::make_shared<Store>();
  ASSERT_TRUE(store->Open({dir.path(), 2, 3, 2}, TwoStreams()));
  const std::vector<Record> samples = Samples(200);  // 20 s: ten files of 2 s, three kept
  Store::Reader reader(store);
  reader.Seek(0);
  Record r;
  // 40 records last 4 s and fill two files, below the limit of three, so the reader's first 30
  // records are still there.
  for (size_t i = 0; i < 40; ++i) ASSERT_TRUE(store->Write(samples[i]));
  for (size_t i = 0; i < 30; ++i) {
    ASSERT_EQ(reader.Next(&r), Parse::Ok);
    ExpectSame(r, samples[i]);
  }
  // The ring now moves past the reader, which stands before record 30 at 3.0 s.
  for (size_t i = 40; i < samples.size(); ++i) ASSERT_TRUE(store->Write(samples[i]));
  EXPECT_EQ(store->FileCount(), 3u);
  int64_t earliest = -1, latest = -1;
  ASSERT_TRUE(store->Available(&earliest, &latest));
  EXPECT_EQ(latest, samples.back().start);
  // The three kept files cover 14 to 16, 16 to 18 and 18 to 20 s.
  EXPECT_EQ(earliest, 14 * kSecond) << "the oldest files are gone";
  // Records 30 to 139 are lost to this reader: it resumes at 14 s, record 140, without an error or
  // a new Seek.
  ASSERT_EQ(reader.Next(&r), Parse::Ok);
  ExpectSame(r, samples[140]);
  size_t tmp = 0;
  // Counting on disk shows that dropped files are really deleted, not just left out of FileCount.
  for (const auto& e : fs::directory_iterator(dir.path() / "TempSBE")) tmp += e.path().extension() == ".tmp";
  EXPECT_EQ(tmp, 3u);
  store->Close();
  EXPECT_TRUE(fs::is_empty(dir.path() / "TempSBE")) << "closing removes the backing files";
}

TEST(SbeStore, SeekLandsOnTheNextSyncPointOfThePin) {
  vt::TempDir dir;
  auto store = std::make_shared<Store>();
  ASSERT_TRUE(store->Open({dir.path(), 6, 8, 1}, TwoStreams()));
  const std::vector<Record> samples = Samples(60);
  for (const Record& r : samples) ASSERT_TRUE(store->Write(r));
  // At 1.1 s, pin 0 has to wait for its sync point at 2.0 s, record 20, while pin -1 takes record
  // 11, which starts exactly then and is no sync point. A seek to exactly 2.0 s includes the sync
  // point at that time.
  struct Case {
    int64_t time;
    int pin;
    // Index of the expected record; the number of records, 60, stands for no match.
    size_t want;
  } cases[] = {{0, 0, 0}, {kSecond / 10 * 11, 0, 20}, {kSecond / 10 * 11, -1, 11}, {kSecond * 2, 0, 20}, {0, 1, 60}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.time) + " pin " + std::to_string(c.pin));
    Store::Reader reader(store);
    reader.Seek(c.time, c.pin);
    Record r;
    if (c.want >= samples.size()) {
      EXPECT_EQ(reader.Next(&r), Parse::NeedMore) << "no sync point of the audio pin";
      continue;
    }
    ASSERT_EQ(reader.Next(&r), Parse::Ok);
    ExpectSame(r, samples[c.want]);
  }
}

TEST(SbeStore, RecordingLoadsAgainAndDamagedFilesAreRefused) {
  vt::TempDir dir;
  auto store = std::make_shared<Store>();
  ASSERT_TRUE(store->Open({dir.path(), 6, 8, 300}, TwoStreams()));
  const std::vector<Record> samples = Samples(30);
  // These ten records precede the recording and must not appear in it. Record 10, the first one
  // recorded, is a sync point.
  for (size_t i = 0; i < 10; ++i) ASSERT_TRUE(store->Write(samples[i]));
  const fs::path recording = dir.path() / "show.dvr";
  ASSERT_TRUE(store->StartRecording(recording));
  for (size_t i = 10; i < 30; ++i) ASSERT_TRUE(store->Write(samples[i]));
  store->StopRecording();
  store->Close();
  EXPECT_TRUE(fs::exists(recording)) << "a recording is the user's";

  auto loaded = std::make_shared<Store>();
  ASSERT_TRUE(loaded->Load(recording));
  EXPECT_EQ(loaded->Streams().size(), 2u);
  EXPECT_EQ(loaded->Streams()[0].format, TwoStreams()[0].format);
  int64_t earliest = 0, latest = 0;
  ASSERT_TRUE(loaded->Available(&earliest, &latest));
  EXPECT_EQ(earliest, samples[10].start);
  EXPECT_EQ(latest, samples[29].start);
  Store::Reader reader(loaded);
  // Time 0 lies before the first recorded start, 1.0 s, so the seek lands on the first record of
  // the file.
  reader.Seek(0);
  Record r;
  for (size_t i = 10; i < 30; ++i) {
    ASSERT_EQ(reader.Next(&r), Parse::Ok);
    ExpectSame(r, samples[i]);
  }
  EXPECT_EQ(reader.Next(&r), Parse::NeedMore);
  EXPECT_FALSE(loaded->Write(samples[0])) << "a loaded file is read only";

  // Damaged copies: each is refused as a whole.
  const std::vector<uint8_t> good = vt::read_file(recording);
  // With no place for the result, the call serves to measure the header; the record offsets below
  // are counted from its end.
  const size_t header = DecodeHeader(good.data(), good.size(), nullptr);
  ASSERT_GT(header, 0u);
  // Each case breaks one field. Pin 2 is the first number beyond the two streams, 0x80 in the top
  // byte of the stop time makes it negative, and 0x7F in the top byte of the length asks for over
  // 2 billion bytes. The cut at header + 40 falls inside the first record, whose data alone is
  // 5,070 bytes.
  struct Damage {
    const char* name;
    size_t at;
    int value;  // byte written at `at`; -1: the file ends there
  } damages[] = {
      {"magic", 0, 'X'},
      {"header size", 9, 0xFF},
      {"stream count", 12, 9},
      {"format length", 24 + 48 + 1, 0x40},
      {"record magic", header, 0},
      {"record pin", header + 4, 2},
      {"record flags", header + 5, 0x80},
      {"record stop before start", header + 23, 0x80},
      {"record length", header + 27, 0x7F},
      {"truncated record", header + 40, -1},
      {"truncated header", 20, -1},
  };
  for (const Damage& d : damages) {
    SCOPED_TRACE(d.name);
    // Starting from the good bytes each time keeps the damages from adding up.
    std::vector<uint8_t> bytes = good;
    if (d.value < 0) bytes.resize(d.at);
    else bytes[d.at] = uint8_t(d.value);
    const fs::path bad = dir.path() / "bad.dvr";
    vt::write_file(bad, bytes);
    EXPECT_FALSE(Store().Load(bad));
  }
  EXPECT_FALSE(Store().Load(dir.path() / "missing.dvr"));
  EXPECT_FALSE(Store().Load(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"))) << "a foreign file";
}

TEST(SbeStore, OnlyTheBuffersOwnFilesAreDeleted) {
  vt::TempDir dir;
  const fs::path temp = dir.path() / "TempSBE";
  fs::create_directories(temp);
  const fs::path outside = dir.path() / "keep.tmp";
  vt::write_file(outside, {1});
  vt::write_file(temp / "SBE00000001.tmp", {1});
  vt::write_file(temp / "SBE.tmp", {1});       // too short a name to be ours
  vt::write_file(temp / "notes.txt", {1});
  // The link and the directory carry names of the right form, so only their file type can save
  // them from deletion.
  fs::create_symlink(outside, temp / "SBE00000002.tmp");
  fs::create_directory(temp / "SBE00000003.tmp");
  EXPECT_EQ(DeleteBackingFiles(dir.path()), 1);
  EXPECT_FALSE(fs::exists(temp / "SBE00000001.tmp"));
  for (const char* kept : {"SBE.tmp", "notes.txt", "SBE00000003.tmp"}) EXPECT_TRUE(fs::exists(temp / kept)) << kept;
  // fs::exists would follow the link and report on keep.tmp, so the link itself is tested.
  EXPECT_TRUE(fs::is_symlink(temp / "SBE00000002.tmp"));
  EXPECT_TRUE(fs::exists(outside)) << "a link is not followed";

  // A link in the place of the folder is not written through.
  vt::TempDir other;
  fs::create_symlink(other.path(), dir.path() / "linked");
  fs::create_directories(dir.path() / "linked2");
  // Here the TempSBE folder itself is the link; Open must fail before it creates anything in the
  // target.
  fs::create_symlink(other.path(), dir.path() / "linked2" / "TempSBE");
  Store store;
  EXPECT_FALSE(store.Open({dir.path() / "linked2", 6, 8, 1}, TwoStreams()));
  EXPECT_TRUE(fs::is_empty(other.path()));
}

}  // namespace
