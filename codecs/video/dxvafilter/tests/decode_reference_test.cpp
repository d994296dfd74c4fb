// Whole streams through the cutter, the parser, the packers and the software accelerator,
// against ffmpeg's and libmpeg2's decoding of the same streams: the capture, streams ffmpeg
// encodes with the coding tools broadcasters use, and a dual-prime stream of mjpegtools' encoder.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>

#include "dxvafilter/assembler.h"
#include "dxva/executor.h"
#include "dxvafilter/picture_decoder.h"
#include "mpeg2dec_reference.h"
#include "stream_set.h"
#include "stream_writer.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace vantra;
using namespace vantra::dxvafilter;
using Bytes = std::vector<uint8_t>;

namespace {

struct Decoded {
  std::vector<Bytes> frames;  // planar 4:2:0, display order
  std::vector<int> types;
  std::vector<bool> complete;
  int failed = 0;
  int width = 0, height = 0;
};

// The accelerator's port, counting the dual-prime macroblocks of the control records it is handed.
class CountingPort final : public AcceleratorPort {
 public:
  explicit CountingPort(dxva::Accelerator& a) : direct_(a) {}
  int surfaces() const override { return direct_.surfaces(); }
  int pairs() const override { return direct_.pairs(); }
  HRESULT BeginFrame(uint32_t s) override { return direct_.BeginFrame(s); }
  // The frame bracket numbered `fail_end_frame` (from 0) ends in a failure.
  HRESULT EndFrame(uint32_t s) override {
    const HRESULT hr = direct_.EndFrame(s);
    return end_frames++ == fail_end_frame ? E_FAIL : hr;
  }
  HRESULT GetBuffer(uint32_t t, uint32_t i, std::span<uint8_t>* out) override {
    const HRESULT hr = direct_.GetBuffer(t, i, out);
    if (hr == S_OK && t == dxva::kBufferMacroblockControl) control_[i] = *out;
    return hr;
  }
  HRESULT ReleaseBuffer(uint32_t t, uint32_t i) override { return direct_.ReleaseBuffer(t, i); }
  HRESULT QueryRenderStatus(uint32_t t, uint32_t i) override { return direct_.QueryRenderStatus(t, i); }
  HRESULT Execute(uint32_t f, std::span<const uint8_t> in, std::span<uint8_t> out,
                  std::span<const dxva::BufferInfo> b) override {
    for (size_t at = 0; f == dxva::kExecutePictureDecoding && at + dxva::BufferDescription::kSize <= in.size();
         at += dxva::BufferDescription::kSize) {
      dxva::BufferDescription d;
      if (!dxva::BufferDescription::read(in.subspan(at), d) || d.type != dxva::kBufferMacroblockControl) continue;
      const auto it = control_.find(d.index);
      if (it == control_.end() || d.size != d.mb_count * dxva::kMbControlSize) continue;  // intra records
      for (uint32_t m = 0; m < d.mb_count && d.offset + (m + 1) * dxva::kMbControlSize <= it->second.size(); ++m) {
        const uint8_t* r = it->second.data() + d.offset + m * dxva::kMbControlSize;
        const int type = r[2] | r[3] << 8;
        if (!(type & dxva::kMbIntra) && (type >> dxva::kMbMotionShift & 3) == dxva::kMotionDualPrime) ++dual_prime;
      }
    }
    return direct_.Execute(f, in, out, b);
  }
  int dual_prime = 0;
  int fail_end_frame = -1, end_frames = 0;

 private:
  DirectPort direct_;
  std::map<uint32_t, std::span<uint8_t>> control_;
};

// Feeds the elementary stream in pieces of `chunk` bytes.
Decoded DecodeStream(const Bytes& es, int row, int width, int height, bool worker = false, size_t chunk = 4096,
                     int* dual_prime = nullptr, int fail_end_frame = -1) {
  dxva::AcceleratorSettings settings;
  settings.width = (width + 15) / 16 * 16;
  settings.height = (height + 31) / 32 * 32;
  settings.worker = worker;
  settings.pairs = 2;
  dxva::Accelerator accel(settings);
  CountingPort port(accel);
  port.fail_end_frame = fail_end_frame;
  const int rows[] = {row};
  EXPECT_EQ(LockConfiguration(port, rows), row);
  PictureDecoder dec(port, row);
  PictureAssembler cutter;
  Decoded out;
  out.width = width;
  out.height = height;
  auto collect = [&] {
    while (auto s = dec.TakeShown()) {
      const auto& surface = accel.surfaces()[s->surface];
      // Crop the decoded surface to the picture size.
      const Bytes full = surface.to_yuv420p();
      Bytes pic;
      const int sw = surface.width(), sh = surface.height();
      for (int p = 0; p < 3; ++p) {
        const int w = p ? width / 2 : width, h = p ? height / 2 : height, pw = p ? sw / 2 : sw;
        const size_t base = p == 0 ? 0 : p == 1 ? size_t(sw) * sh : size_t(sw) * sh * 5 / 4;
        for (int y = 0; y < h; ++y)
          pic.insert(pic.end(), full.begin() + long(base + size_t(y) * pw), full.begin() + long(base + size_t(y) * pw + w));
      }
      out.frames.push_back(std::move(pic));
      out.types.push_back(s->coding_type);
      out.complete.push_back(s->complete);
    }
  };
  for (size_t at = 0; at < es.size(); at += chunk) {
    cutter.Append(std::span<const uint8_t>(es).subspan(at, std::min(chunk, es.size() - at)), std::nullopt);
    while (auto cut = cutter.Next()) {
      dec.Decode(cut->data, cut->time);
      collect();
    }
  }
  if (auto cut = cutter.Finish()) dec.Decode(cut->data, cut->time);
  dec.Drain();
  collect();
  out.failed = dec.failed();
  if (dual_prime) *dual_prime = port.dual_prime;
  return out;
}

double Psnr(const uint8_t* a, const uint8_t* b, size_t n) {
  double se = 0;
  for (size_t i = 0; i < n; ++i) se += double(a[i] - b[i]) * double(a[i] - b[i]);
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * double(n) / se);
}

// The lowest PSNR of the three planes.
double PlanesPsnr(const Bytes& a, const Bytes& b, int w, int h) {
  const size_t ys = size_t(w) * h, cs = ys / 4;
  return std::min({Psnr(a.data(), b.data(), ys), Psnr(a.data() + ys, b.data() + ys, cs),
                   Psnr(a.data() + ys + cs, b.data() + ys + cs, cs)});
}

std::vector<Bytes> FfmpegFrames(const std::filesystem::path& input, int w, int h) {
  vt::TempDir dir;
  auto raw = dir / "ref.yuv";
  const std::string cmd = "ffmpeg -v fatal -y -i " + vt::shell_quote(input.string()) +
                          " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string());
  if (vt::run(cmd) != 0) return {};
  Bytes all = vt::read_file(raw);
  const size_t fs = size_t(w) * h * 3 / 2;
  std::vector<Bytes> frames;
  for (size_t at = 0; at + fs <= all.size(); at += fs) frames.emplace_back(all.begin() + long(at), all.begin() + long(at + fs));
  return frames;
}

struct Comparison {
  double worst = 99, mean = 0;
  size_t compared = 0;
  size_t start = 0;          // the reference picture paired with our first
  std::vector<double> psnr;  // per picture of ours; -1 where not compared
};

// Compares our pictures in order with ffmpeg's from the one matching our first picture.
Comparison Compare(const Decoded& d, const std::vector<Bytes>& ref) {
  Comparison c;
  if (d.frames.empty() || ref.empty()) return c;
  size_t start = 0;
  double best = -1;
  for (size_t k = 0; k < ref.size(); ++k) {
    const double p = PlanesPsnr(d.frames[0], ref[k], d.width, d.height);
    if (p > best) best = p, start = k;
  }
  c.start = start;
  c.psnr.assign(d.frames.size(), -1);
  double sum = 0;
  for (size_t i = 0; i < d.frames.size() && start + i < ref.size(); ++i) {
    // A picture cut short by the end of the data is left to each decoder's concealment.
    if (!d.complete[i]) continue;
    const double p = PlanesPsnr(d.frames[i], ref[start + i], d.width, d.height);
    c.psnr[i] = p;
    c.worst = std::min(c.worst, p);
    sum += p;
    ++c.compared;
  }
  c.mean = c.compared ? sum / double(c.compared) : 0;
  return c;
}

// Our pictures against both references: each picture's lowest plane PSNR >= 48 dB against each,
// >= 50 dB mean, and at most 1 dB below the references' PSNR against each other (capped at 60).
// `expected` pictures compared against each.
void ExpectNearBothReferences(const Decoded& d, const std::vector<Bytes>& ffmpeg, const std::vector<Bytes>& libmpeg2,
                              size_t expected, const std::string& what) {
  const Comparison f = Compare(d, ffmpeg), m = Compare(d, libmpeg2);
  EXPECT_EQ(f.compared, expected) << "against ffmpeg";
  EXPECT_EQ(m.compared, expected) << "against mpeg2dec";
  for (const Comparison* c : {&f, &m}) {
    EXPECT_GE(c->worst, 48.0);
    EXPECT_GE(c->mean, 50.0);
  }
  double worst_refs = 99;
  for (size_t i = 0; i < d.frames.size(); ++i) {
    if (f.psnr[i] < 0 || m.psnr[i] < 0) continue;
    const double refs = std::min(60.0, PlanesPsnr(ffmpeg[f.start + i], libmpeg2[m.start + i], d.width, d.height));
    worst_refs = std::min(worst_refs, refs);
    EXPECT_GE(f.psnr[i], refs - 1) << "picture " << i << " against ffmpeg";
    EXPECT_GE(m.psnr[i], refs - 1) << "picture " << i << " against mpeg2dec";
  }
  std::printf("%s: %zu pictures; ffmpeg worst %.2f mean %.2f dB; mpeg2dec worst %.2f mean %.2f dB; references "
              "against each other worst %.2f dB (capped at 60)\n",
              what.c_str(), d.frames.size(), f.worst, f.mean, m.worst, m.mean, worst_refs);
}

Bytes ElementaryStream(const std::filesystem::path& ts) {
  vt::TempDir dir;
  auto es = dir / "video.m2v";
  const std::string cmd = "ffmpeg -v fatal -y -i " + vt::shell_quote(ts.string()) + " -map 0:v:0 -c copy -f mpeg2video " +
                          vt::shell_quote(es.string());
  if (vt::run(cmd) != 0) return {};
  return vt::read_file(es);
}

}  // namespace

TEST(DecodeReference, BroadcastCaptureMatchesFfmpeg) {
  const auto ts = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  const Bytes es = ElementaryStream(ts);
  ASSERT_FALSE(es.empty());
  const auto ref = FfmpegFrames(ts, 720, 576);
  ASSERT_FALSE(ref.empty());
  const auto libmpeg2 = vt::Mpeg2decFrames(es, 720, 576);
  ASSERT_FALSE(libmpeg2.empty()) << "mpeg2dec is not installed or failed";
  for (int row : {0, 6}) {
    SCOPED_TRACE(row);
    const Decoded d = DecodeStream(es, row, 720, 576);
    EXPECT_EQ(d.failed, 0);
    ASSERT_GE(d.frames.size(), 40u);
    // Only the capture's last picture is cut short.
    EXPECT_FALSE(d.complete.back());
    ExpectNearBothReferences(d, ref, libmpeg2, d.frames.size() - 1, "capture, row " + std::to_string(row));
  }
}

namespace {

using vt::EncodeCase;
using vt::kEncodeCases;

struct Encoded {
  Bytes es;
  std::vector<Bytes> ref, libmpeg2;
};

Encoded Encode(const EncodeCase& c) {
  vt::TempDir dir;
  const auto m2v = dir / "s.m2v";
  if (vt::run(vt::EncodeCommand(c, m2v)) != 0) return {};
  Bytes es = vt::read_file(m2v);
  return Encoded{es, FfmpegFrames(m2v, c.width, c.height), vt::Mpeg2decFrames(es, c.width, c.height)};
}

}  // namespace

TEST(DecodeReference, EncodedStreamsMatchFfmpeg) {
  for (const auto& c : kEncodeCases) {
    SCOPED_TRACE(c.name);
    const Encoded e = Encode(c);
    ASSERT_FALSE(e.es.empty());
    ASSERT_EQ(e.ref.size(), size_t(c.frames));
    ASSERT_EQ(e.libmpeg2.size(), size_t(c.frames));
    const Decoded d = DecodeStream(e.es, 0, c.width, c.height);
    EXPECT_EQ(d.failed, 0);
    ASSERT_EQ(d.frames.size(), size_t(c.frames));
    ExpectNearBothReferences(d, e.ref, e.libmpeg2, size_t(c.frames), c.name);
  }
}

// An accelerator failing the stream's first P picture: that picture is not shown, nor the B
// pictures needing it; the intra picture before it keeps its anchor role and its surface (shown
// intact once the next anchor is decoded elsewhere), and decoding goes on to the next intra
// picture, from which the pictures are the clean decoding's again.
TEST(DecodeReference, FailedAnchorPictureLeavesTheOtherAnchorsTheirSurfaces) {
  const Encoded e = Encode(kEncodeCases[0]);  // progressive, IBBP, GOP 12
  ASSERT_FALSE(e.es.empty());
  const Decoded clean = DecodeStream(e.es, 0, 352, 288);
  ASSERT_EQ(clean.frames.size(), size_t(kEncodeCases[0].frames));
  ASSERT_EQ(clean.types[0], 1);
  ASSERT_EQ(clean.types[3], 2);
  // Decode order I0 P3 B1 B2 P6 ...: the second bracket (P3) fails.
  const Decoded d = DecodeStream(e.es, 0, 352, 288, false, 4096, nullptr, 1);
  EXPECT_EQ(d.failed, 1);
  ASSERT_EQ(d.frames.size(), clean.frames.size() - 3);
  EXPECT_TRUE(d.frames[0] == clean.frames[0]);
  std::vector<int> types(clean.types.begin(), clean.types.end());
  types.erase(types.begin() + 1, types.begin() + 4);
  EXPECT_EQ(d.types, types);
  // From the GOP's second intra picture on (its B pictures predict from before it).
  const size_t next_intra = size_t(std::find(clean.types.begin() + 1, clean.types.end(), 1) - clean.types.begin());
  ASSERT_LT(next_intra, clean.frames.size());
  for (size_t i = next_intra; i < clean.frames.size(); ++i)
    if (clean.types[i] != 3) {
      EXPECT_TRUE(d.frames[i - 3] == clean.frames[i]) << "picture " << i;
    }
}

// Every configuration row the accelerator accepts gives the same surfaces, inline and on the
// accelerator's worker, whatever the size of the pieces the stream arrives in.
TEST(DecodeReference, EveryRowGivesTheSamePictures) {
  const Encoded e = Encode(kEncodeCases[4]);
  ASSERT_FALSE(e.es.empty());
  const Decoded base = DecodeStream(e.es, 0, 352, 288);
  ASSERT_EQ(base.frames.size(), size_t(kEncodeCases[4].frames));
  for (int row : {1, 3, 6, 7, 8}) {
    for (bool worker : {false, true}) {
      SCOPED_TRACE(::testing::Message() << "row " << row << (worker ? " on the worker" : ""));
      const Decoded d = DecodeStream(e.es, row, 352, 288, worker, worker ? 188 : 65536);
      ASSERT_EQ(d.frames.size(), base.frames.size());
      for (size_t i = 0; i < d.frames.size(); ++i) EXPECT_EQ(d.frames[i], base.frames[i]) << "picture " << i;
    }
  }
}

// Field pictures (both fields on one surface, an I field followed by a P field, the second field
// of a P frame predicting from its first), 16x8 and dual-prime prediction in fields and frames,
// concealment vectors and coefficients that saturate, from the test writer, against ffmpeg.
namespace {

constexpr int kWrittenWidth = vt::kRareToolsWidth, kWrittenHeight = vt::kRareToolsHeight;

// The writer's seven frames of `seed`: I and P field pairs (the P second field of the first
// frame from its own first field), P frames, then B fields and B frames, with every prediction
// the writer has; optionally without residual, or with saturating coefficients.
vt::StreamWriter FieldAndFrameStream(uint32_t seed, bool residual_free = false, bool saturating = false) {
  vt::StreamWriter w(kWrittenWidth, kWrittenHeight, seed);
  w.residual_free = residual_free;
  w.saturating = saturating;
  vt::WriteRareToolsStream(w);
  return w;
}

std::vector<Bytes> FfmpegFramesOf(const Bytes& es, int w, int h) {
  vt::TempDir dir;
  const auto m2v = dir / "w.m2v";
  std::FILE* f = std::fopen(m2v.c_str(), "wb");
  if (!f) return {};
  std::fwrite(es.data(), 1, es.size(), f);
  std::fclose(f);
  return FfmpegFrames(m2v, w, h);
}

}  // namespace

TEST(DecodeReference, FieldPicturesAndRareToolsMatchFfmpeg) {
  constexpr int kW = kWrittenWidth, kH = kWrittenHeight;
  for (uint32_t seed : {1u, 2u, 3u}) {
    SCOPED_TRACE(seed);
    auto w = FieldAndFrameStream(seed);
    EXPECT_GT(w.dual_prime, 0);
    EXPECT_GT(w.sixteen_by_eight, 0);
    EXPECT_GT(w.field_mc, 0);
    const auto ref = FfmpegFramesOf(w.bytes(), kW, kH);
    ASSERT_EQ(ref.size(), 7u);
    const auto libmpeg2 = vt::Mpeg2decFrames(w.bytes(), kW, kH);
    ASSERT_EQ(libmpeg2.size(), 7u);
    const Decoded d = DecodeStream(w.bytes(), 0, kW, kH, false, 97);
    EXPECT_EQ(d.failed, 0);
    ASSERT_EQ(d.frames.size(), 7u);
    ExpectNearBothReferences(d, ref, libmpeg2, 7, "writer seed " + std::to_string(seed));
    // Every row rebuilds the same pictures.
    for (int row : {3, 6, 8}) {
      const Decoded other = DecodeStream(w.bytes(), row, kW, kH);
      EXPECT_EQ(other.frames, d.frames) << "row " << row;
    }
  }
}

// Where the inverse transform plays no part (intra blocks of a DC term alone, predicted
// macroblocks without residual, skipped P macroblocks), the pictures are both references' sample
// for sample: frame, field, 16x8 and dual-prime prediction from pictures that matched exactly.
TEST(DecodeReference, PredictionWithoutResidualEqualsBothReferencesExactly) {
  constexpr int kW = kWrittenWidth, kH = kWrittenHeight;
  for (uint32_t seed : {4u, 5u}) {
    SCOPED_TRACE(seed);
    auto w = FieldAndFrameStream(seed, true);
    EXPECT_GT(w.dual_prime, 0);
    EXPECT_GT(w.sixteen_by_eight, 0);
    EXPECT_GT(w.skipped, 0);
    const auto ref = FfmpegFramesOf(w.bytes(), kW, kH);
    const auto libmpeg2 = vt::Mpeg2decFrames(w.bytes(), kW, kH);
    ASSERT_EQ(ref.size(), 7u);
    ASSERT_EQ(libmpeg2.size(), 7u);
    for (size_t i = 0; i < ref.size(); ++i) EXPECT_TRUE(ref[i] == libmpeg2[i]) << "the references differ at " << i;
    for (int row : {0, 1, 3, 6, 7, 8}) {
      const Decoded d = DecodeStream(w.bytes(), row, kW, kH, row == 6);
      EXPECT_EQ(d.failed, 0);
      ASSERT_EQ(d.frames.size(), 7u) << "row " << row;
      for (size_t i = 0; i < d.frames.size(); ++i) {
        EXPECT_TRUE(d.frames[i] == ref[i]) << "row " << row << " picture " << i << ": "
                                           << PlanesPsnr(d.frames[i], ref[i], kW, kH) << " dB";
      }
    }
  }
}

// Coefficients whose dequantised values pass [-2048, 2047] saturate, and mismatch control
// follows, as libmpeg2 decodes them. ffmpeg does not saturate (its inverse transforms then give
// pictures some 12-14 dB apart from each other), so it is no reference here.
TEST(DecodeReference, SaturatingCoefficientsMatchLibmpeg2) {
  constexpr int kW = kWrittenWidth, kH = kWrittenHeight;
  for (uint32_t seed : {6u, 7u}) {
    SCOPED_TRACE(seed);
    auto w = FieldAndFrameStream(seed, false, true);
    EXPECT_GT(w.saturated, 20);
    const auto libmpeg2 = vt::Mpeg2decFrames(w.bytes(), kW, kH);
    ASSERT_EQ(libmpeg2.size(), 7u);
    for (int row : {0, 6}) {
      const Decoded d = DecodeStream(w.bytes(), row, kW, kH);
      EXPECT_EQ(d.failed, 0);
      ASSERT_EQ(d.frames.size(), 7u);
      const Comparison c = Compare(d, libmpeg2);
      EXPECT_EQ(c.compared, 7u);
      EXPECT_GE(c.worst, 48.0) << "row " << row;
      EXPECT_GE(c.mean, 50.0) << "row " << row;
      std::printf("saturating seed %u row %d: mpeg2dec worst %.2f mean %.2f dB\n", seed, row, c.worst, c.mean);
    }
  }
}

// mjpegtools' encoder with dual prime and no B pictures (its dual-prime macroblocks counted in
// the control records first), against both references, in a host-residual and an off-host row.
TEST(DecodeReference, DualPrimeStreamOfAnotherEncoderMatchesBothReferences) {
  if (!vt::have_program("mpeg2enc")) GTEST_SKIP() << "mjpegtools is not installed";
  constexpr int kW = 352, kH = 288, kFrames = 12;
  vt::TempDir dir;
  const auto m2v = dir / "dp.m2v";
  ASSERT_EQ(vt::run(vt::DualPrimeCommand(kFrames, m2v)), 0);
  const Bytes es = vt::read_file(m2v);
  ASSERT_FALSE(es.empty());
  const auto ref = FfmpegFrames(m2v, kW, kH);
  const auto libmpeg2 = vt::Mpeg2decFrames(es, kW, kH);
  ASSERT_EQ(ref.size(), size_t(kFrames));
  ASSERT_EQ(libmpeg2.size(), size_t(kFrames));
  for (int row : {0, 6}) {
    SCOPED_TRACE(row);
    int dual_prime = 0;
    const Decoded d = DecodeStream(es, row, kW, kH, false, 4096, &dual_prime);
    EXPECT_GT(dual_prime, 100) << "the stream must exercise dual prime";
    EXPECT_EQ(d.failed, 0);
    ASSERT_EQ(d.frames.size(), size_t(kFrames));
    std::printf("dual-prime macroblocks: %d\n", dual_prime);
    ExpectNearBothReferences(d, ref, libmpeg2, size_t(kFrames), "mpeg2enc dual prime, row " + std::to_string(row));
  }
}

// Damaged streams (bytes flipped, cut short, spliced) through the whole path in every row: the
// decoder neither reads nor writes out of bounds (the sanitizer builds check), and each picture
// it reports shown names a surface of the accelerator.
TEST(DecodeReference, DamagedStreamsAreSurvived) {
  vt::StreamWriter w(96, 64, 9);
  w.Sequence();
  w.Picture(vt::WriterPicture{1, 3, false, false, true, true, false});
  w.Picture(vt::WriterPicture{2, 1, false, false, false, true, false});
  w.Picture(vt::WriterPicture{2, 2, true, false, false, true, false});
  w.Picture(vt::WriterPicture{3, 3, false, false, false, true, false});
  w.End();
  const Bytes clean = w.bytes();
  std::mt19937 rng(5);
  for (int round = 0; round < 150; ++round) {
    Bytes damaged = clean;
    const int kind = round % 3;
    if (kind == 0) {
      for (int k = 0; k < 1 + round % 7; ++k) damaged[rng() % damaged.size()] ^= uint8_t(1 + rng() % 255);
    } else if (kind == 1) {
      damaged.resize(rng() % damaged.size());
    } else {
      const size_t at = rng() % damaged.size(), from = rng() % clean.size();
      damaged.insert(damaged.begin() + long(at), clean.begin() + long(from), clean.end());
    }
    static const int kRows[] = {0, 1, 3, 6, 7, 8};
    const Decoded d = DecodeStream(damaged, kRows[round % 6], 96, 64, round % 5 == 0, 1 + rng() % 300);
    EXPECT_LE(d.frames.size(), 64u);
  }
}
