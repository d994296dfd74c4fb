// kx_h264vdec as the container loads it: empty and refused input, the loop-filter mode of
// Open (mode 1 as libavcodec with every loop filter skipped), libx264's coding tools and the
// capture against ffmpeg's pictures, the stream's own progressive flag and aspect, and a flush
// that drops the pictures held for reordering.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "vantra/testing.h"
#include "vcwrap/vcwrap.h"

namespace {

using vantra::vcwrap::IH264VDec;

// Loads the codec at run time and looks up its two C entry points. Tests declare it first and so
// destroy it last: an object's code lives in the library, so each object must go back through
// close before dlclose runs.
struct Library {
  void* lib = dlopen(KX_H264VDEC, RTLD_NOW | RTLD_LOCAL);
  IH264VDec* (*create)() = nullptr;
  void (*close)(IH264VDec*) = nullptr;
  Library() {
    EXPECT_NE(lib, nullptr) << dlerror();
    create = reinterpret_cast<IH264VDec* (*)()>(dlsym(lib, "CreateIH264VDec"));
    close = reinterpret_cast<void (*)(IH264VDec*)>(dlsym(lib, "CloseIH264VDec"));
  }
  ~Library() { dlclose(lib); }
};

// The access units of an H.264 elementary stream (ffprobe's packets of it).
std::vector<std::vector<uint8_t>> UnitsOf(const std::filesystem::path& es) {
  std::string sizes;
  EXPECT_EQ(vantra::testing::run("ffprobe -v error -show_packets -show_entries packet=size -of csv=p=0 " +
                                     vantra::testing::shell_quote(es.string()),
                                 &sizes),
            0);
  const std::vector<uint8_t> data = vantra::testing::read_file(es);
  std::vector<std::vector<uint8_t>> units;
  size_t at = 0, n = 0;
  // One decimal size per line, and the packets lie back to back in the file: sizes 5 and 7 give
  // the ranges 0 to 5 and 5 to 12. A line that does not parse, or a size running past the data,
  // ends the list.
  for (const char* p = sizes.c_str(); sscanf(p, "%zu", &n) == 1 && at + n <= data.size(); at += n) {
    units.emplace_back(data.begin() + static_cast<ptrdiff_t>(at), data.begin() + static_cast<ptrdiff_t>(at + n));
    p = strchr(p, '\n');
    if (!p) break;
    ++p;
  }
  return units;
}

// The capture's H.264 stream.
std::filesystem::path CaptureEs(const vantra::testing::TempDir& dir) {
  const auto es = dir / "capture.h264";
  // The video is copied, not encoded again, so the units keep the coding of the broadcast.
  EXPECT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -y -i " +
                                 vantra::testing::shell_quote(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                                 " -map 0:v:0 -c copy -f h264 " + vantra::testing::shell_quote(es.string())),
            0);
  return es;
}

// Null data and a negative length are refused outright. Length 0 is a different path, the
// end-of-stream drain, which also returns 0 here because no picture is held.
TEST(H264VDec, RefusedInputAndNoPicture) {
  Library l;
  IH264VDec* d = l.create();
  ASSERT_NE(d, nullptr);
  ASSERT_EQ(d->Open(0, 0), 1);
  const uint8_t byte = 0;
  EXPECT_EQ(d->Decode(nullptr, 10, 0, 0, 0, 0), 0);
  EXPECT_EQ(d->Decode(&byte, 0, 0, 0, 0, 0), 0);
  EXPECT_EQ(d->Decode(&byte, -5, 0, 0, 0, 0), 0);
  // A marker value that is never dereferenced; it shows whether a refused GetPicture touches its
  // outputs.
  uint8_t* y = reinterpret_cast<uint8_t*>(1);
  EXPECT_EQ(d->GetPicture(&y, nullptr, nullptr, nullptr, nullptr, nullptr), 0);
  EXPECT_EQ(y, reinterpret_cast<uint8_t*>(1));  // nothing written
  d->Flush();
  // Closing the decoder and then deleting it closes twice, which works because Close clears its
  // handle. Deleting null does nothing.
  d->Close();
  l.close(d);
  l.close(nullptr);
}

// Luma of the first pictures decoded with `mode`, and the stream information after them.
struct Decoded {
  std::vector<std::vector<uint8_t>> luma;
  // One entry for each luma plane, -1 where the picture came without a time.
  std::vector<int64_t> times;
  int32_t w = 0, h = 0, progressive = -1, ax = 0, ay = 0;
};
// Feeds up to `count` units from `first_unit` on and stops early once `pictures` have come out.
// With `reuse` the caller owns an already opened decoder: `mode` is then ignored and the decoder
// is left open, so its state carries on into the next call. The end of stream is not drained, so
// pictures still held for reordering are missing from the result.
Decoded DecodeUnits(Library& l, const std::vector<std::vector<uint8_t>>& units, int mode, size_t count, size_t pictures,
                    size_t first_unit = 0, IH264VDec* reuse = nullptr) {
  IH264VDec* d = reuse ? reuse : l.create();
  if (!reuse) {
    EXPECT_EQ(d->Open(0, mode), 1);
  }
  Decoded out;
  for (size_t i = first_unit; i < first_unit + count && i < units.size() && out.luma.size() < pictures; ++i) {
    // The time names the unit: unit 0 gets 1,000,000 and unit 40 gets 41,000,000. Only the low
    // word is passed, which is enough up to 4,294 units.
    const int64_t t = 1'000'000 * static_cast<int64_t>(i + 1);
    d->Decode(units[i].data(), static_cast<int32_t>(units[i].size()), 1, static_cast<uint32_t>(t), 0, 0);
    uint8_t *y, *cb, *cr;
    int32_t has_time = 0, stride = 0;
    int64_t time = 0;
    // No picture is normal here, since one that is held for reordering comes out with a later
    // unit.
    if (!d->GetPicture(&y, &cb, &cr, &has_time, &time, &stride)) continue;
    float rate = 0;
    d->GetStreamInfo(&out.w, &out.h, &rate, &out.progressive, &out.ax, &out.ay);
    std::vector<uint8_t> plane;
    // Rows lie `stride` bytes apart, which may exceed the width, so only the first `w` bytes of
    // each are kept.
    for (int r = 0; r < out.h; ++r) plane.insert(plane.end(), y + static_cast<ptrdiff_t>(r) * stride, y + static_cast<ptrdiff_t>(r) * stride + out.w);
    out.luma.push_back(std::move(plane));
    out.times.push_back(has_time ? time : -1);
  }
  if (!reuse) {
    d->Close();
    l.close(d);
  }
  return out;
}

// DecodeUnits passes zero flags, so the deblocking mode given to Open stays in force for every
// unit. Mode 0 selects the full loop filter and is held against ffmpeg's normal decoding.
TEST(H264VDecReference, LoopFilterModesAsLibavcodec) {
  // The capture is coded without deblocking: a stream of libx264's with B pyramid shows it.
  Library l;
  vantra::testing::TempDir dir;
  const auto es = dir / "x264.h264";
  ASSERT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 30 "
                                 "-pix_fmt yuv420p -c:v libx264 -bf 3 -x264-params b-pyramid=normal -g 12 -f h264 " +
                                 vantra::testing::shell_quote(es.string())),
            0);
  const auto units = UnitsOf(es);
  ASSERT_GE(units.size(), 30u);
  struct Case {
    int mode;
    const char* ffmpeg;
  };
  for (Case c : {Case{0, ""}, Case{1, "-skip_loop_filter all"}}) {
    SCOPED_TRACE(c.mode);
    const auto raw = dir / "ref.yuv";
    // Passthrough keeps ffmpeg from repeating or dropping frames to even out the rate, so picture
    // i of the file is picture i of the stream.
    ASSERT_EQ(vantra::testing::run(std::string("ffmpeg -nostdin -v error -y ") + c.ffmpeg + " -i " +
                                   vantra::testing::shell_quote(es.string()) +
                                   " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " +
                                   vantra::testing::shell_quote(raw.string())),
              0);
    const std::vector<uint8_t> ref = vantra::testing::read_file(raw);
    const Decoded got = DecodeUnits(l, units, c.mode, units.size(), 30);
    ASSERT_GE(got.luma.size(), 20u);  // the last pictures stay held for reordering
    // 352 x 288 is 101,376 luma bytes and 152,064 with chroma, so picture 2 starts at byte
    // 304,128. Only the luma at the start of each frame is compared.
    const size_t frame = 352 * 288 * 3 / 2;  // luma first
    ASSERT_GE(ref.size(), got.luma.size() * frame);
    for (size_t i = 0; i < got.luma.size(); ++i)
      ASSERT_TRUE(std::equal(got.luma[i].begin(), got.luma[i].end(), ref.begin() + static_cast<ptrdiff_t>(i * frame)))
          << "picture " << i;
  }
}

// Every picture of a stream, all three planes, with the end of stream drained.
struct Picture {
  int32_t w = 0, h = 0;
  std::vector<uint8_t> planes;  // yuv420p
};
// Opens with mode 0 and gives the same flags to every unit, so a skip level holds for the whole
// stream. At most one picture is fetched after each unit, and the drain at the end fetches the
// rest one at a time.
std::vector<Picture> DecodeAll(Library& l, const std::vector<std::vector<uint8_t>>& units, uint32_t flags) {
  IH264VDec* d = l.create();
  EXPECT_EQ(d->Open(0, 0), 1);
  std::vector<Picture> out;
  // Copies the current picture out before the next Decode call, in the plane order of ffmpeg's
  // yuv420p output so that the two compare directly.
  auto take = [&] {
    uint8_t *y, *cb, *cr;
    int32_t has_time = 0, stride = 0;
    int64_t time = 0;
    if (!d->GetPicture(&y, &cb, &cr, &has_time, &time, &stride)) return;
    Picture p;
    float rate = 0;
    int32_t progressive = 0, ax = 0, ay = 0;
    d->GetStreamInfo(&p.w, &p.h, &rate, &progressive, &ax, &ay);
    for (int r = 0; r < p.h; ++r) p.planes.insert(p.planes.end(), y + ptrdiff_t(r) * stride, y + ptrdiff_t(r) * stride + p.w);
    // Chroma has half the luma's width, height and stride: a 720x480 picture adds two planes of
    // 240 rows by 360 bytes, 518,400 bytes in all.
    for (const uint8_t* c : {cb, cr})
      for (int r = 0; r < p.h / 2; ++r)
        p.planes.insert(p.planes.end(), c + ptrdiff_t(r) * (stride / 2), c + ptrdiff_t(r) * (stride / 2) + p.w / 2);
    out.push_back(std::move(p));
  };
  for (const auto& u : units) {
    d->Decode(u.data(), static_cast<int32_t>(u.size()), 0, 0, 0, flags);
    take();
  }
  // Length 0 asks for the next held picture and returns 1 as long as there is one. That path
  // returns before the flags are read, so passing 0 for them changes nothing.
  const uint8_t none = 0;
  while (d->Decode(&none, 0, 0, 0, 0, 0) == 1) take();
  d->Close();
  l.close(d);
  return out;
}

// libx264's coding tools (and the capture), each stream through kx_h264vdec against ffmpeg's
// decoding: every picture, all three planes bit for bit, the end of stream drained. Skip level
// 1 against ffmpeg's -skip_frame nointra. A size change joins two encodes; ffmpeg decodes each
// part on its own (on the joined stream it would scale the second part to the first size).
TEST(H264VDecReference, StreamSetEqualsFfmpeg) {
  namespace vt = vantra::testing;
  Library l;
  vt::TempDir dir;
  struct Part {
    // Pasted into the lavfi source description as width x height.
    const char* size;
    int frames;
  };
  struct Case {
    const char* name;
    std::vector<Part> parts;  // none: the capture's stream
    // Placed after the encoder's name on the command line, so it can also carry a filter or a
    // profile.
    std::string x264;         // ffmpeg's encoder options
    // Decode flags as DecodeAll passes them: the low four bits are the skip level, the next four
    // the deblocking mode, then the fast-decoding level.
    uint32_t flags = 0;
    std::string ffmpeg;  // ffmpeg's decoder options
  };
  // A key frame at least every 12 pictures puts three or more intra pictures into 30 frames, so
  // the skip level 1 case has several to compare.
  const std::string pyramid = "-bf 3 -x264-params b-pyramid=normal:keyint=12";
  const Case cases[] = {
      {"CABAC, B pyramid", {{"720x480", 30}}, pyramid, 0, ""},
      {"skip level 1", {{"720x480", 30}}, pyramid, 1, "-skip_frame nointra"},
      {"CAVLC", {{"720x480", 20}}, "-x264-params cabac=0:keyint=10", 0, ""},
      {"4 slices", {{"720x480", 20}}, "-x264-params slices=4", 0, ""},
      {"weighted prediction", {{"720x480", 20}}, "-vf fade=in:0:20 -x264-params weightp=2:weightb=1:bframes=2", 0, ""},
      {"8x8 transform", {{"720x480", 20}}, "-profile:v high -x264-params 8x8dct=1:cabac=0", 0, ""},
      {"MBAFF", {{"720x480", 20}}, "-x264-params interlaced=1:tff=1:bframes=2", 0, ""},
      {"open GOP", {{"720x480", 30}}, "-x264-params open-gop=1:keyint=8:bframes=3", 0, ""},
      {"1920x1080", {{"1920x1080", 10}}, "-preset veryfast -bf 2", 0, ""},
      {"size change", {{"720x480", 12}, {"1920x1080", 8}}, "-bf 2 -x264-params keyint=6", 0, ""},
      {"capture", {}, "", 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::vector<uint8_t>> units;
    std::vector<Picture> ref;
    std::vector<std::filesystem::path> parts;
    // With no parts listed the encoding loop below does not run, and the capture is the only part.
    if (c.parts.empty()) parts.push_back(CaptureEs(dir));
    for (size_t i = 0; i < c.parts.size(); ++i) {
      parts.push_back(dir / ("part" + std::to_string(i) + ".h264"));
      ASSERT_EQ(vt::run(std::string("ffmpeg -nostdin -v error -y -f lavfi -i testsrc2=size=") + c.parts[i].size +
                        ":rate=25 -frames:v " + std::to_string(c.parts[i].frames) + " -pix_fmt yuv420p -c:v libx264 " +
                        c.x264 + " -f h264 " + vt::shell_quote(parts.back().string())),
                0);
    }
    for (const auto& part : parts) {
      const auto u = UnitsOf(part);
      // The units of all parts form one stream for a single decoder, while the reference pictures
      // are gathered part by part in the same order. The size change case thus expects 12 pictures
      // of 720x480 followed by 8 of 1920x1080.
      units.insert(units.end(), u.begin(), u.end());
      const auto raw = dir / "ref.yuv";
      std::string dims;
      ASSERT_EQ(vt::run("ffprobe -v error -select_streams v:0 -show_entries stream=width,height -of csv=p=0:s=x " +
                            vt::shell_quote(part.string()),
                        &dims),
                0);
      int w = 0, h = 0;
      ASSERT_EQ(sscanf(dims.c_str(), "%dx%d", &w, &h), 2);
      // The decoder options stand before -i, so they apply to reading the part and not to the raw
      // output. The same raw file is overwritten for each part.
      ASSERT_EQ(vt::run("ffmpeg -nostdin -v error -y " + c.ffmpeg + " -i " + vt::shell_quote(part.string()) +
                        " -fps_mode passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string())),
                0);
      const std::vector<uint8_t> all = vt::read_file(raw);
      const size_t frame = size_t(w) * size_t(h) * 3 / 2;
      for (size_t at = 0; at + frame <= all.size(); at += frame)
        ref.push_back(Picture{w, h, std::vector<uint8_t>(all.begin() + ptrdiff_t(at), all.begin() + ptrdiff_t(at + frame))});
    }
    // Without this, an empty reference and an empty result would compare as equal.
    ASSERT_FALSE(ref.empty());
    const std::vector<Picture> got = DecodeAll(l, units, c.flags);
    // The counts must match exactly because DecodeAll drains the decoder; a lost or an extra
    // picture fails here before any content is compared.
    ASSERT_EQ(got.size(), ref.size());
    for (size_t i = 0; i < got.size(); ++i) {
      ASSERT_EQ(got[i].w, ref[i].w) << "picture " << i;
      ASSERT_EQ(got[i].h, ref[i].h) << "picture " << i;
      ASSERT_TRUE(got[i].planes == ref[i].planes) << "picture " << i;
    }
  }
}

// Units 0 to 39 carry times up to 40,000,000 and leave pictures waiting in the decoder. The second
// call goes on with the same decoder at unit 40, whose time is 41,000,000, so any time at or below
// 40,000,000 belongs to a picture that should have been dropped.
TEST(H264VDecReference, FlushDropsPicturesHeldForReordering) {
  Library l;
  vantra::testing::TempDir dir;
  const auto units = UnitsOf(CaptureEs(dir));
  IH264VDec* d = l.create();
  ASSERT_EQ(d->Open(0, 0), 1);
  const Decoded before = DecodeUnits(l, units, 0, 40, 100, 0, d);
  ASSERT_FALSE(before.times.empty());
  d->Flush();
  // After the flush only pictures of units given after it come out, with their own times.
  const Decoded after = DecodeUnits(l, units, 0, units.size() - 40, 5, 40, d);
  ASSERT_FALSE(after.times.empty());
  for (int64_t t : after.times) EXPECT_GT(t, 40'000'000) << "a picture from before the flush";
  // A progressive 1920 x 1080 stream of square samples: 16:9, progressive from its SPS.
  EXPECT_EQ(after.w, 1920);
  EXPECT_EQ(after.h, 1080);
  EXPECT_EQ(after.progressive, 1);
  // Multiplied crosswise, so any form of the ratio passes: 1920:1080 gives 17,280 on both sides,
  // just as 16:9 gives 144.
  EXPECT_EQ(after.ax * 9, after.ay * 16);
  d->Close();
  l.close(d);
}

// Times given with the capture's access units (their PES times) come out with the pictures in
// display order as ffprobe's frame times.
TEST(H264VDecReference, TimesAreFfprobesFrameTimes) {
  Library l;
  vantra::testing::TempDir dir;
  const auto units = UnitsOf(CaptureEs(dir));
  const std::string ts = vantra::testing::shell_quote(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string());
  // Reads one number per line and skips lines that start with neither a digit nor a minus sign:
  // "3600", "N/A", "7200" gives 3600 and 7200.
  auto numbers = [](const std::string& text) {
    std::vector<int64_t> v;
    for (const char* p = text.c_str(); *p;) {
      if ((*p >= '0' && *p <= '9') || *p == '-') v.push_back(strtoll(p, nullptr, 10));
      p = strchr(p, '\n');
      if (!p) break;
      ++p;
    }
    return v;
  };
  std::string packets, frames;
  ASSERT_EQ(vantra::testing::run("ffprobe -v error -select_streams v:0 -show_packets -show_entries packet=pts -of csv=p=0 " + ts,
                                 &packets),
            0);
  ASSERT_EQ(vantra::testing::run("ffprobe -v error -select_streams v:0 -show_frames -show_entries frame=pts -of csv=p=0 " + ts,
                                 &frames),
            0);
  const std::vector<int64_t> unit_times = numbers(packets), frame_times = numbers(frames);
  // Units come from the copied stream and times from the transport stream, and they are paired by
  // index below. Equal counts are needed for that, so a packet without a time also fails here.
  ASSERT_EQ(unit_times.size(), units.size());
  IH264VDec* d = l.create();
  ASSERT_EQ(d->Open(0, 0), 1);
  std::vector<int64_t> got;
  for (size_t i = 0; i < units.size(); ++i) {
    const auto t = static_cast<uint64_t>(unit_times[i]);
    // The 64-bit time travels as two words: 4,294,967,301 goes in as low 5 and high 1. PES times
    // have 33 bits, so the high word can matter.
    d->Decode(units[i].data(), static_cast<int32_t>(units[i].size()), 1, static_cast<uint32_t>(t),
              static_cast<uint32_t>(t >> 32), 0);
    uint8_t *y, *cb, *cr;
    int32_t has_time = 0, stride = 0;
    int64_t time = 0;
    if (d->GetPicture(&y, &cb, &cr, &has_time, &time, &stride)) got.push_back(has_time ? time : -1);
  }
  d->Close();
  l.close(d);
  // Guards the comparison below, which would prove little with few pictures, and the use of
  // got[0].
  ASSERT_GT(got.size(), 100u);
  // The decoder's first picture need not be ffprobe's first frame, so the lists are lined up on
  // got[0]. From there each picture must match the next frame time, so a gap or a swap fails.
  // Pictures still held at the end are not drained, and the frame times may run on past them.
  size_t first = 0;
  while (first < frame_times.size() && frame_times[first] != got[0]) ++first;
  ASSERT_LT(first, frame_times.size());
  for (size_t i = 0; i < got.size() && first + i < frame_times.size(); ++i)
    ASSERT_EQ(got[i], frame_times[first + i]) << "picture " << i;
}

}  // namespace
