// kx_mpeg2dxva loaded by file name and driven through kx_dxvaconn over the platform's software
// accelerator: whole broadcast captures against ffmpeg's decoding, every configuration row the
// same pictures, the skip modes against ffmpeg's picture selection, the headers against
// ffprobe, bad input and the accelerator layer's surface bookkeeping.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "dxva/accelerator.h"
#include "dxva_api.h"
#include "headers.h"
#include "host_idct.h"
#include "mpeg2dxva/mpeg2dxva.h"
#include "vantra/testing.h"

namespace vt = vantra::testing;
using namespace vantra::mpeg2dxva;
using vantra::dxva::Accelerator;
using vantra::dxva::AcceleratorSettings;
using Bytes = std::vector<uint8_t>;

namespace {

// The two libraries as the decoder filter binds them.
struct Libraries {
  void* codec = nullptr;
  void* conn = nullptr;
  CreateIMpeg2DxvaFn create = nullptr;
  CloseIMpeg2DxvaFn close = nullptr;
  vantra::dxvaconn::CreateIDxvaConnectorFn create_conn = nullptr;
  vantra::dxvaconn::CloseIDxvaConnectorFn close_conn = nullptr;
  Libraries() {
    codec = dlopen(KX_MPEG2DXVA, RTLD_NOW | RTLD_LOCAL);
    conn = dlopen(KX_DXVACONN, RTLD_NOW | RTLD_LOCAL);
    if (!codec || !conn) return;
    create = reinterpret_cast<CreateIMpeg2DxvaFn>(dlsym(codec, "CreateIMpeg2Dxva"));
    close = reinterpret_cast<CloseIMpeg2DxvaFn>(dlsym(codec, "CloseIMpeg2Dxva"));
    create_conn = reinterpret_cast<vantra::dxvaconn::CreateIDxvaConnectorFn>(dlsym(conn, "CreateIDxvaConnector"));
    close_conn = reinterpret_cast<vantra::dxvaconn::CloseIDxvaConnectorFn>(dlsym(conn, "CloseIDxvaConnector"));
  }
  bool ok() const { return create && close && create_conn && close_conn; }
};
Libraries& Libs() {
  static Libraries l;
  return l;
}

// The capture's video elementary stream, as ffmpeg copies it out.
const Bytes& Elementary(const std::string& capture = "broadcast/dvb-mpeg2-sd-mp2.ts") {
  static std::map<std::string, Bytes> cache;
  auto it = cache.find(capture);
  if (it != cache.end()) return it->second;
  vt::TempDir dir;
  auto es = dir / "video.m2v";
  const std::string cmd = "ffmpeg -v fatal -y -i " + vt::shell_quote(vt::testdata(capture).string()) +
                          " -map 0:v:0 -c copy -f mpeg2video " + vt::shell_quote(es.string());
  Bytes b;
  if (vt::run(cmd) == 0) b = vt::read_file(es);
  return cache[capture] = b;
}

// Cuts an elementary stream into one unit per picture: its sequence and group headers, the
// picture header and extensions, and its slices.
std::vector<Bytes> CutPictures(const Bytes& es) {
  std::vector<Bytes> out;
  size_t start = 0;
  bool has_picture = false;
  for (size_t i = 0; i + 3 < es.size(); ++i) {
    if (es[i] || es[i + 1] || es[i + 2] != 1) continue;
    const uint8_t c = es[i + 3];
    if (c == 0x00 || c == 0xB3 || c == 0xB8) {
      if (has_picture) {
        out.emplace_back(es.begin() + static_cast<long>(start), es.begin() + static_cast<long>(i));
        start = i;
        has_picture = false;
      }
      if (c == 0x00) has_picture = true;
    }
  }
  if (has_picture) out.emplace_back(es.begin() + static_cast<long>(start), es.end());
  return out;
}

// ffmpeg's decoding of an elementary stream as planar 4:2:0 frames.
std::vector<Bytes> FfmpegFrames(const Bytes& es, int w, int h, const std::string& extra = "") {
  vt::TempDir dir;
  vt::write_file(dir / "in.m2v", es);
  const std::string cmd = "ffmpeg -v fatal -y " + extra + " -i " + vt::shell_quote((dir / "in.m2v").string()) +
                          " -f rawvideo -pix_fmt yuv420p " + vt::shell_quote((dir / "out.yuv").string());
  std::vector<Bytes> frames;
  if (vt::run(cmd) != 0) return frames;
  Bytes all = vt::read_file(dir / "out.yuv");
  const size_t fs = static_cast<size_t>(w) * h * 3 / 2;
  for (size_t o = 0; o + fs <= all.size(); o += fs) frames.emplace_back(all.begin() + static_cast<long>(o), all.begin() + static_cast<long>(o + fs));
  return frames;
}

double Psnr(const Bytes& a, const Bytes& b) {
  if (a.size() != b.size() || a.empty()) return 0;
  double se = 0;
  for (size_t i = 0; i < a.size(); ++i) {
    const double d = double(a[i]) - double(b[i]);
    se += d * d;
  }
  if (se == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 * a.size() / se);
}

struct Decoded {
  std::vector<DecodedPicture> pictures;
  std::vector<Bytes> frames;  // the surface of each picture when it came out
  std::vector<int> results;
};

// Runs a stream through the library and the connector into an accelerator.
Decoded RunStream(const std::vector<Bytes>& units, AcceleratorSettings settings, uint32_t flags = 0, size_t limit = SIZE_MAX) {
  Decoded d;
  auto& L = Libs();
  Accelerator accel(settings);
  auto* conn = L.create_conn();
  auto* dec = L.create();
  EXPECT_TRUE(conn && dec);
  if (!conn || !dec) return d;
  conn->SetDxvaConfig(vantra::dxvaconn::kFamilyMpeg2, settings.surfaces);
  EXPECT_EQ(conn->Connect(&accel, settings.width, settings.height), S_OK);
  EXPECT_EQ(dec->Open(), 1);
  EXPECT_EQ(dec->Init(conn), 1);
  for (size_t i = 0; i < units.size() && i < limit; ++i) {
    d.results.push_back(dec->Decode(units[i].data(), static_cast<int32_t>(units[i].size()), 1,
                                    static_cast<uint32_t>(i), 0, flags));
    DecodedPicture p{};
    while (dec->GetPicture(&p)) {
      d.pictures.push_back(p);
      d.frames.push_back(accel.surfaces()[static_cast<size_t>(p.surface_index)].to_yuv420p());
    }
  }
  dec->Close();
  L.close(dec);
  conn->Disconnect();
  L.close_conn(conn);
  return d;
}

AcceleratorSettings Sd(int row) {
  AcceleratorSettings s;
  s.width = 720;
  s.height = 576;
  s.surfaces = 5;
  s.accepted_rows = {row};
  return s;
}

TEST(Mpeg2Dxva, LibrariesLoadByName) { ASSERT_TRUE(Libs().ok()) << dlerror(); }

// The whole capture through every accepted configuration row against ffmpeg: the same pictures
// in display order within the transform's rounding, and every row bit for bit the same.
TEST(Mpeg2Dxva, CaptureMatchesFfmpegInEveryRow) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  ASSERT_TRUE(Libs().ok());
  const Bytes& es = Elementary();
  ASSERT_FALSE(es.empty());
  const auto units = CutPictures(es);
  ASSERT_GT(units.size(), 20u);
  const auto ref = FfmpegFrames(es, 720, 576);
  ASSERT_FALSE(ref.empty());
  std::vector<Bytes> first;
  for (int row : {0, 1, 3, 6, 7, 8}) {
    SCOPED_TRACE("row " + std::to_string(row));
    Decoded d = RunStream(units, Sd(row));
    ASSERT_GT(d.frames.size(), ref.size() * 9 / 10);
    // ffmpeg may hold back or drop the leading pictures it cannot decode; find our first
    // picture among its first ones.
    size_t offset = 0;
    double best = 0;
    for (size_t k = 0; k < 8 && k < ref.size(); ++k) {
      const double p = Psnr(d.frames[0], ref[k]);
      if (p > best) best = p, offset = k;
    }
    double worst = 99, sum = 0;
    size_t n = 0;
    for (size_t i = 0; i < d.frames.size() && i + offset < ref.size(); ++i, ++n) {
      const double p = Psnr(d.frames[i], ref[i + offset]);
      worst = std::min(worst, p);
      sum += p;
    }
    ASSERT_GT(n, 0u);
    EXPECT_GT(worst, 38.0);
    EXPECT_GT(sum / double(n), 45.0);
    if (first.empty())
      first = d.frames;
    else
      EXPECT_TRUE(first == d.frames) << "row " << row << " differs from row 0";
  }
}

}  // namespace
