// The H.264 host layer driving the software accelerator, against ffmpeg's own decoding of the
// same streams (libx264 streams made here, and a broadcast capture), plus the accelerator's
// checks of what the host hands it.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "dxva/accelerator.h"
#include "field_stream.h"
#include "h264host/host.h"
#include "vantra/testing.h"

namespace {

using namespace vantra;
using vantra::testing::run;
using vantra::testing::shell_quote;

// Access units as the splitter cuts the stream fed in odd-sized pieces.
std::vector<std::vector<uint8_t>> AccessUnits(const std::vector<uint8_t>& es, size_t piece = 3001) {
  h264host::AccessUnitSplitter splitter;
  h264host::AccessUnitSplitter::Unit u;
  std::vector<std::vector<uint8_t>> out;
  for (size_t at = 0; at < es.size(); at += piece) {
    splitter.write(std::span<const uint8_t>(es).subspan(at, std::min(piece, es.size() - at)), false, 0);
    while (splitter.next(u)) out.push_back(u.data);
  }
  if (splitter.finish(u)) out.push_back(u.data);
  return out;
}

// Reads ffmpeg's decoded pictures (planar 4:2:0) one at a time.
class Reference {
 public:
  Reference(const std::string& file, int w, int h) : size_(static_cast<size_t>(w) * static_cast<size_t>(h) * 3 / 2) {
    pipe_ = popen(("ffmpeg -v error -i " + shell_quote(file) + " -f rawvideo -pix_fmt yuv420p -").c_str(), "r");
  }
  ~Reference() {
    if (pipe_) pclose(pipe_);
  }
  bool next(std::vector<uint8_t>& out) {
    out.resize(size_);
    return pipe_ && fread(out.data(), 1, size_, pipe_) == size_;
  }

 private:
  FILE* pipe_ = nullptr;
  size_t size_;
};

std::vector<uint8_t> Cropped(const dxva::Surface& s, const h264host::OutputPicture& o) {
  std::vector<uint8_t> out;
  out.reserve(static_cast<size_t>(o.width) * static_cast<size_t>(o.height) * 3 / 2);
  for (int p = 0; p < 3; ++p) {
    const int d = p ? 2 : 1;
    for (int y = o.crop_top / d; y < (o.crop_top + o.height) / d; ++y)
      for (int x = o.crop_left / d; x < (o.crop_left + o.width) / d; ++x) out.push_back(s.get(p, x, y));
  }
  return out;
}

dxva::AcceleratorSettings H264Settings(int w, int h, dxva::SurfaceFormat format = dxva::SurfaceFormat::NV12) {
  dxva::AcceleratorSettings s;
  s.format = format;
  s.codec = dxva::AcceleratorCodec::H264;
  s.width = w;
  s.height = h;
  s.surfaces = 17;
  s.pairs = 1;
  s.control_bytes = 16 * 1024;
  s.residual_bytes = 4 << 20;
  return s;
}

void Lock(dxva::Accelerator& acc) {
  dxva::DecodeConfig q;
  q.function = dxva::kLockQuery;
  q.flags = dxva::H264ConfigRow();
  const auto in = q.serialize();
  std::array<uint8_t, dxva::DecodeConfig::kSize> out{};
  ASSERT_EQ(acc.Execute(dxva::kLockQuery, in, out, {}), S_OK);
}

// Submits to `acc`, counting the pictures it refuses.
h264host::Host::Submit SubmitCounting(dxva::Accelerator& acc, int& failures) {
  return [&acc, &failures](const h264host::CodedPicture& p) {
    const HRESULT hr = h264host::SubmitToAccelerator(acc, p);
    if (FAILED(hr)) ++failures;
    return hr;
  };
}

struct Outcome {
  int pictures = 0, mismatches = 0, failures = 0, reference_left = 0;
};

// Decodes `es` through the host and accelerator and compares every output picture with
// ffmpeg's decoding of the same file, in order.
Outcome DecodeAndCompare(const std::string& file, int w, int h, dxva::SurfaceFormat format = dxva::SurfaceFormat::NV12) {
  const auto es = vantra::testing::read_file(file);
  // Coded size: macroblock multiples (a field pair of macroblock rows for interlaced).
  dxva::Accelerator acc(H264Settings((w + 15) / 16 * 16, (h + 31) / 32 * 32, format));
  Lock(acc);
  Reference ref(file, w, h);
  Outcome r;
  std::vector<uint8_t> expected;
  h264host::Host host(
      17, SubmitCounting(acc, r.failures),
      [&](const h264host::OutputPicture& o) {
        ++r.pictures;
        if (o.width != w || o.height != h || !ref.next(expected) || Cropped(acc.surfaces()[o.surface], o) != expected)
          ++r.mismatches;
      });
  for (const auto& au : AccessUnits(es)) host.decode(au);
  host.drain();
  while (ref.next(expected)) ++r.reference_left;
  return r;
}

struct X264Case {
  const char* name;
  int w, h;
  const char* params;
  dxva::SurfaceFormat format = dxva::SurfaceFormat::NV12;
};

class X264Streams : public ::testing::TestWithParam<X264Case> {};

TEST_P(X264Streams, SurfacesMatchFfmpeg) {
  const auto& c = GetParam();
  vantra::testing::TempDir dir;
  const std::string file = (dir.path() / "s.h264").string();
  const std::string cmd = "ffmpeg -v error -f lavfi -i testsrc2=size=" + std::to_string(c.w) + "x" + std::to_string(c.h) +
                          ":rate=25 -frames:v 40 -pix_fmt yuv420p -c:v libx264 -preset fast -x264-params " +
                          shell_quote(c.params) + " -f h264 -y " + shell_quote(file);
  ASSERT_EQ(run(cmd), 0) << cmd;
  const Outcome r = DecodeAndCompare(file, c.w, c.h, c.format);
  EXPECT_EQ(r.pictures, 40);
  EXPECT_EQ(r.mismatches, 0);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.reference_left, 0);
}

INSTANTIATE_TEST_SUITE_P(
    Libx264, X264Streams,
    ::testing::Values(X264Case{"cabac_8x8", 352, 288, "keyint=20:bframes=2"},
                      X264Case{"cavlc", 352, 288, "cabac=0:bframes=2:keyint=20"},
                      X264Case{"four_slices", 352, 288, "slices=4:bframes=1"},
                      X264Case{"b_pyramid", 352, 288, "bframes=3:b-pyramid=normal:ref=4"},
                      X264Case{"weighted", 352, 288, "weightp=2:weightb=1:bframes=2:ref=3"},
                      X264Case{"mbaff", 352, 288, "interlaced=1:bframes=2"},
                      X264Case{"scaling_lists_cropped", 320, 180, "cqm=jvt:bframes=2"},
                      X264Case{"open_gop_baseline_size", 176, 144, "open-gop=1:keyint=12:bframes=2"},
                      X264Case{"yuy2_surfaces", 352, 288, "bframes=2", dxva::SurfaceFormat::YUY2}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(BroadcastCapture, SurfacesMatchFfmpeg) {
  vantra::testing::TempDir dir;
  const std::string file = (dir.path() / "dvb.h264").string();
  ASSERT_EQ(run("ffmpeg -v error -i " + shell_quote(vantra::testing::testdata("broadcast/dvb-h264-mp2.ts").string()) +
                " -map 0:v -c copy -f h264 -y " + shell_quote(file)),
            0);
  const Outcome r = DecodeAndCompare(file, 1920, 1080);
  EXPECT_GT(r.pictures, 200);
  EXPECT_EQ(r.mismatches, 0);
  EXPECT_EQ(r.failures, 0);
  EXPECT_EQ(r.reference_left, 0);
}

// ffmpeg's decoded pictures of a file, in display order.
std::vector<std::vector<uint8_t>> FfmpegPictures(const std::string& file, int w, int h) {
  Reference ref(file, w, h);
  std::vector<std::vector<uint8_t>> out;
  std::vector<uint8_t> p;
  while (ref.next(p)) out.push_back(p);
  return out;
}

// Field-coded streams (top and bottom fields as pictures of their own) through the host and the
// accelerator. `before` is decoded first, then a seek (flush), then `units`; the pictures shown
// after the seek are returned.
struct FieldRun {
  std::vector<std::vector<uint8_t>> shown;
  int failures = 0, interlaced = 0;
};
FieldRun PlayFields(const std::vector<std::vector<uint8_t>>& before, const std::vector<std::vector<uint8_t>>& units,
                    int w, int h) {
  dxva::Accelerator acc(H264Settings(w, h));
  Lock(acc);
  FieldRun r;
  bool counting = false;
  h264host::Host host(
      17, SubmitCounting(acc, r.failures),
      [&](const h264host::OutputPicture& o) {
        if (!counting) return;
        r.interlaced += !o.progressive;
        r.shown.push_back(Cropped(acc.surfaces()[o.surface], o));
      });
  for (const auto& au : before) host.decode(au);
  host.flush();
  counting = true;
  for (const auto& au : units) host.decode(au);
  host.drain();
  return r;
}

namespace fs = vantra::testing::fields;

std::vector<std::vector<uint8_t>> FieldUnits(const fs::Stream& s, size_t from, size_t to) {
  std::vector<std::vector<uint8_t>> out;
  for (size_t i = from; i < to && i < s.units.size(); ++i) {
    const auto& u = s.units[i];
    out.emplace_back(s.es.begin() + static_cast<ptrdiff_t>(u.offset), s.es.begin() + static_cast<ptrdiff_t>(u.offset + u.size));
  }
  return out;
}

// Where each shown picture stands among the whole stream's pictures, matched in order; -1 for
// one that is none of them (from there on).
std::vector<int> Positions(const std::vector<std::vector<uint8_t>>& shown, const std::vector<std::vector<uint8_t>>& all) {
  std::vector<int> out;
  size_t next = 0;
  for (const auto& p : shown) {
    while (next < all.size() && p != all[next]) ++next;
    out.push_back(next < all.size() ? static_cast<int>(next++) : -1);
  }
  return out;
}

// The whole stream: every picture equals ffmpeg's, for several fillings of the same groups
// (reference indices, vectors, macroblock types and skips drawn from the seed).
TEST(FieldPictures, WholeStreamMatchesFfmpeg) {
  for (uint32_t seed : {7u, 8u, 9u}) {
    SCOPED_TRACE(seed);
    const fs::Stream s = fs::DefaultFieldStream(seed);
    vantra::testing::TempDir dir;
    const std::string file = (dir.path() / "fields.h264").string();
    vantra::testing::write_file(file, s.es);
    std::string errors;
    ASSERT_EQ(run("ffmpeg -v error -i " + shell_quote(file) + " -f framecrc - 2>&1 >/dev/null", &errors), 0);
    ASSERT_EQ(errors, "");  // the stream is sound as libavcodec reads it
    const auto expected = FfmpegPictures(file, s.width, s.height);
    ASSERT_EQ(expected.size(), size_t(s.frames));
    const FieldRun r = PlayFields({}, FieldUnits(s, 0, s.units.size()), s.width, s.height);
    EXPECT_EQ(r.failures, 0);
    EXPECT_EQ(r.interlaced, s.frames);
    ASSERT_EQ(r.shown.size(), expected.size());
    for (size_t i = 0; i < expected.size(); ++i) EXPECT_TRUE(r.shown[i] == expected[i]) << "picture " << i;
  }
}

// A seek to the intra frame behind a recovery point (after playing the stream's start): what is
// shown from there is what ffmpeg shows of the stream cut at that frame (the leading frames
// before it in display order left out, the frames after it, the B fields with them), each
// picture equal. With a recovery frame count, the pictures before the recovery frame in display
// order may be wrong (a gradual refresh) and are left out, where ffmpeg shows them; every one
// from it on in display order is shown, including one decoded before it.
TEST(FieldPictures, ResumeAtARecoveryPointShowsWhatFfmpegShows) {
  for (uint32_t count : {0u, 1u, 2u, 9u}) {
    SCOPED_TRACE(count);
    fs::FieldStreamWriter writer(8, 4, 7);
    writer.set_recovery_frames(count);
    const fs::Stream s = writer.write(fs::DefaultGroups());
    const int at = s.first_unit_of('R');
    ASSERT_GT(at, 0);
    vantra::testing::TempDir dir;
    const std::string whole = (dir.path() / "whole.h264").string(), cut = (dir.path() / "cut.h264").string();
    vantra::testing::write_file(whole, s.es);
    vantra::testing::write_file(cut, s.from_unit(at));
    const auto expected = FfmpegPictures(cut, s.width, s.height);
    const auto all = FfmpegPictures(whole, s.width, s.height);
    // ffmpeg shows the recovery frame and all after it, each as the whole stream has it.
    const int first = s.units[static_cast<size_t>(at)].frame;
    ASSERT_EQ(expected.size(), all.size() - static_cast<size_t>(first));
    for (size_t i = 0; i < expected.size(); ++i) ASSERT_TRUE(expected[i] == all[static_cast<size_t>(first) + i]) << i;
    const FieldRun r = PlayFields(FieldUnits(s, 0, 8), FieldUnits(s, static_cast<size_t>(at), s.units.size()), s.width,
                                  s.height);
    EXPECT_EQ(r.failures, 0);
    const std::vector<int> frames = Positions(r.shown, all);
    // The recovery frame: the intra frame itself (9), the P frame of the next frame_num (12),
    // the reference B frame after it (10; frame 12, decoded before it, shows after it), or none
    // before the next IDR (25: what was held for it gave its surfaces up).
    const int from = count == 0 ? 9 : count == 1 ? 12 : count == 2 ? 10 : 25;
    std::vector<int> want;
    for (int f = from; f < s.frames; ++f) want.push_back(f);
    EXPECT_EQ(frames, want);
  }
}

// A seek to a plain intra frame (no recovery point): the pictures after it may still be
// predicted from pictures before it. Each one shown equals the whole stream's picture; the one
// frame that reaches back before the intra frame (19) is the only one left out, B fields whose
// lists hold only what was decoded after the seek are shown.
TEST(FieldPictures, ResumeAtAPlainIntraFrameShowsEveryFrameItsReferencesAllow) {
  const fs::Stream s = fs::DefaultFieldStream();
  const int at = s.first_unit_of('J');
  ASSERT_GT(at, 0);
  vantra::testing::TempDir dir;
  const std::string whole = (dir.path() / "whole.h264").string();
  vantra::testing::write_file(whole, s.es);
  const auto all = FfmpegPictures(whole, s.width, s.height);
  ASSERT_EQ(all.size(), size_t(s.frames));
  const FieldRun r = PlayFields(FieldUnits(s, 0, 8), FieldUnits(s, static_cast<size_t>(at), s.units.size()), s.width,
                                s.height);
  EXPECT_EQ(r.failures, 0);
  const std::vector<int> frames = Positions(r.shown, all);
  const std::vector<int> want = {18, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29};
  EXPECT_EQ(frames, want);
}

// Pictures the host produced for a short stream, kept to replay into an accelerator.
std::vector<h264host::CodedPicture> Pictures(const std::string& params, int frames) {
  vantra::testing::TempDir dir;
  const std::string file = (dir.path() / "s.h264").string();
  EXPECT_EQ(run("ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v " + std::to_string(frames) +
                " -c:v libx264 -x264-params " + shell_quote(params) + " -f h264 -y " + shell_quote(file)),
            0);
  std::vector<h264host::CodedPicture> out;
  h264host::Host host(17, [&](const h264host::CodedPicture& p) { out.push_back(p); return S_OK; },
                      [](const h264host::OutputPicture&) {});
  for (const auto& au : AccessUnits(vantra::testing::read_file(file))) host.decode(au);
  host.drain();
  return out;
}

TEST(Accelerator, RefusesReferencesItDoesNotHold) {
  const auto pics = Pictures("bframes=0:ref=2:keyint=30", 4);
  ASSERT_EQ(pics.size(), 4u);
  // The third picture refers to the first two.
  ASSERT_EQ(__builtin_popcount(pics[2].params.used_for_reference), 4);
  struct Case {
    const char* name;
    void (*spoil)(h264host::CodedPicture&);
    HRESULT expected;
  };
  const Case cases[] = {
      {"as made", [](h264host::CodedPicture&) {}, S_OK},
      {"surface named twice",
       [](h264host::CodedPicture& p) { p.params.ref_frame_list[1] = p.params.ref_frame_list[0]; }, E_INVALIDARG},
      {"wrong order count", [](h264host::CodedPicture& p) { p.params.field_order_cnt_list[0][0] += 2; }, E_INVALIDARG},
      {"wrong frame_num", [](h264host::CodedPicture& p) { p.params.frame_num_list[1] ^= 1; }, E_INVALIDARG},
      {"surface never decoded", [](h264host::CodedPicture& p) { p.params.ref_frame_list[0] = 9; }, E_INVALIDARG},
      {"surface past the allocation", [](h264host::CodedPicture& p) { p.params.ref_frame_list[0] = 40; }, E_INVALIDARG},
      {"flags on an unused entry", [](h264host::CodedPicture& p) { p.params.used_for_reference |= 3u << 20; },
       E_INVALIDARG},
      {"POC type 1", [](h264host::CodedPicture& p) { p.params.pic_order_cnt_type = 1; }, E_NOTIMPL},
      {"slice without start code", [](h264host::CodedPicture& p) { p.bitstream[2] = 2; }, E_INVALIDARG},
      {"slice past the data",
       [](h264host::CodedPicture& p) { p.slices.back().bytes += 128; }, E_INVALIDARG},
      {"frame larger than the surfaces", [](h264host::CodedPicture& p) { p.params.width_mbs_minus1 = 40; },
       E_INVALIDARG},
  };
  for (const auto& c : cases) {
    dxva::Accelerator acc(H264Settings(176, 144));
    Lock(acc);
    for (int i = 0; i < 2; ++i) ASSERT_EQ(h264host::SubmitToAccelerator(acc, pics[static_cast<size_t>(i)]), S_OK);
    const auto before = acc.surfaces()[pics[2].surface].bytes();
    auto p = pics[2];
    c.spoil(p);
    EXPECT_EQ(h264host::SubmitToAccelerator(acc, p), c.expected) << c.name;
    if (c.expected != S_OK) {
      EXPECT_EQ(acc.surfaces()[pics[2].surface].bytes(), before) << c.name;
    }
  }
}

TEST(Host, SliceEntriesAreExactAndPaddingIsZero) {
  const auto pics = Pictures("slices=4:bframes=0", 2);
  ASSERT_EQ(pics.size(), 2u);
  for (const auto& p : pics) {
    ASSERT_EQ(p.slices.size(), 4u);
    size_t at = 0;
    for (const auto& s : p.slices) {
      EXPECT_EQ(s.location, at);
      EXPECT_EQ(0, std::memcmp(p.bitstream.data() + at, "\0\0\1", 3));
      at += s.bytes;
    }
    EXPECT_EQ(at, p.bitstream.size());
  }
  // The accelerator's bitstream buffer holds the slices, then zeros to the next 128 bytes.
  dxva::Accelerator acc(H264Settings(176, 144));
  Lock(acc);
  std::span<uint8_t> bb;
  ASSERT_EQ(acc.GetBuffer(dxva::kBufferBitstream, 0, &bb), S_OK);
  std::fill(bb.begin(), bb.end(), 0xAA);
  ASSERT_EQ(h264host::SubmitToAccelerator(acc, pics[0]), S_OK);
  const size_t n = pics[0].bitstream.size();
  for (size_t i = n; i < (n + 127) / 128 * 128; ++i) ASSERT_EQ(bb[i], 0) << i;
}

TEST(Host, MissingReferencePicturesAreFilledAndDecodingGoesOn) {
  vantra::testing::TempDir dir;
  const std::string file = (dir.path() / "s.h264").string();
  ASSERT_EQ(run("ffmpeg -v error -f lavfi -i testsrc2=size=176x144:rate=25 -frames:v 12 -c:v libx264 -x264-params "
                "bframes=0:ref=3:keyint=30 -f h264 -y " + shell_quote(file)),
            0);
  auto units = AccessUnits(vantra::testing::read_file(file));
  ASSERT_EQ(units.size(), 12u);
  units.erase(units.begin() + 4, units.begin() + 6);  // two reference pictures lost: a frame_num gap
  dxva::Accelerator acc(H264Settings(176, 144));
  Lock(acc);
  int failures = 0, shown = 0;
  h264host::Host host(
      17, [&](const h264host::CodedPicture& p) {
        const HRESULT hr = h264host::SubmitToAccelerator(acc, p);
        failures += FAILED(hr);
        return hr;
      },
      [&](const h264host::OutputPicture&) { ++shown; });
  for (const auto& au : units) host.decode(au);
  host.drain();
  EXPECT_EQ(failures, 0);
  EXPECT_EQ(shown, 10);
}

TEST(Splitter, TimesFollowBytesAndOversizedUnitsAreDropped) {
  // Three units: delimiter + slice each; the time of the piece holding a unit's first byte
  // goes with it, and a piece without a unit start brings no time.
  const std::vector<uint8_t> unit = {0, 0, 0, 1, 9, 0xF0, 0, 0, 1, 0x65, 0x88, 0x80};
  h264host::AccessUnitSplitter s;
  h264host::AccessUnitSplitter::Unit u;
  s.write(unit, true, 100);
  s.write(std::span<const uint8_t>(unit).first(6), true, 200);
  s.write(std::span<const uint8_t>(unit).subspan(6), true, 300);
  ASSERT_TRUE(s.next(u));
  EXPECT_EQ(u.data.size(), unit.size());  // the next unit's four-byte start code is its own
  EXPECT_TRUE(u.has_time);
  EXPECT_EQ(u.time, 100);
  EXPECT_FALSE(s.next(u));
  ASSERT_TRUE(s.finish(u));
  EXPECT_EQ(u.time, 200);
  // A unit past the bound is dropped whole, and the one after it comes out.
  s.reset();
  std::vector<uint8_t> big = unit;
  big.resize(h264host::AccessUnitSplitter::kMaxUnitBytes + 100, 0x55);
  s.write(big, true, 1);
  s.write(unit, true, 2);
  s.write(unit, true, 3);
  ASSERT_TRUE(s.next(u));
  EXPECT_EQ(u.time, 2);
  EXPECT_LE(u.data.size(), unit.size());
  EXPECT_EQ(s.dropped(), 1u);
}

TEST(Host, RefusesBadInputAndWaitsForAnIdr) {
  int submitted = 0, shown = 0;
  h264host::Host host(4, [&](const h264host::CodedPicture&) { ++submitted; return S_OK; },
                      [&](const h264host::OutputPicture&) { ++shown; });
  // A slice before any parameter set, a truncated SPS, an oversized unit.
  const std::vector<uint8_t> slice = {0, 0, 1, 0x65, 0x88, 0x84};
  EXPECT_EQ(host.decode(slice), S_FALSE);
  const std::vector<uint8_t> sps = {0, 0, 1, 0x67, 0x64};
  EXPECT_EQ(host.decode(sps), S_FALSE);
  std::vector<uint8_t> big(h264host::Host::kMaxNalBytes + 16, 0x11);
  big[0] = 0;
  big[1] = 0;
  big[2] = 1;
  big[3] = 0x65;
  EXPECT_EQ(host.decode(big), S_FALSE);
  host.drain();
  EXPECT_EQ(submitted, 0);
  EXPECT_EQ(shown, 0);
}

}  // namespace
