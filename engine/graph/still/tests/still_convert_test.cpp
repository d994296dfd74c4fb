// The snapshot's colour conversion against libswscale (BT.601, limited range) on the same
// pictures, the planar layouts against one another, and pictures that do not hold together.
#include <gtest/gtest.h>

extern "C" {
#include <libswscale/swscale.h>
}

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "graph/still_cap.h"

namespace {

constexpr uint32_t Fourcc(char a, char b, char c, char d) {
  return uint32_t(uint8_t(a)) | uint32_t(uint8_t(b)) << 8 | uint32_t(uint8_t(c)) << 16 | uint32_t(uint8_t(d)) << 24;
}

// Random samples over the whole studio range (16..240; luma and chroma alike).
std::vector<uint8_t> Noise(size_t n, uint32_t seed) {
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = uint8_t(16 + ((seed = seed * 1103515245u + 12345u) >> 24) % 225);
  return v;
}

// libswscale's BGR24 of a picture given as planes, top-down.
std::vector<uint8_t> Reference(AVPixelFormat fmt, int w, int h, const uint8_t* const planes[4], const int strides[4]) {
  SwsContext* sws = sws_getContext(w, h, fmt, w, h, AV_PIX_FMT_BGR24, SWS_POINT | SWS_ACCURATE_RND | SWS_FULL_CHR_H_INT,
                                   nullptr, nullptr, nullptr);
  EXPECT_NE(sws, nullptr);
  std::vector<uint8_t> out(size_t(w) * size_t(h) * 3);
  uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
  int dstStride[4] = {w * 3, 0, 0, 0};
  sws_scale(sws, planes, strides, 0, h, dst, dstStride);
  sws_freeContext(sws);
  return out;
}

// Largest difference between our bottom-up rows and the reference's top-down ones.
int MaxDifference(const std::vector<uint8_t>& ours, const std::vector<uint8_t>& ref, int w, int h) {
  int worst = 0;
  const size_t row = size_t(w) * 3;
  for (int y = 0; y < h; ++y)
    for (size_t i = 0; i < row; ++i)
      worst = std::max(worst, std::abs(int(ours[size_t(h - 1 - y) * row + i]) - int(ref[size_t(y) * row + i])));
  return worst;
}

TEST(StillConvert, MatchesLibswscaleWithinTwo) {
  struct Case {
    const char* name;
    uint32_t fourcc;
    AVPixelFormat fmt;
    int w, h;
    int pitchExtra;  // bytes of padding after each luma row
  };
  const Case cases[] = {
      {"YUY2 PAL", Fourcc('Y', 'U', 'Y', '2'), AV_PIX_FMT_YUYV422, 720, 576, 0},
      {"YUY2 padded rows", Fourcc('Y', 'U', 'Y', '2'), AV_PIX_FMT_YUYV422, 352, 288, 64},
      {"NV12 HD surface", Fourcc('N', 'V', '1', '2'), AV_PIX_FMT_NV12, 1920, 1088, 0},
      {"NV12 padded rows", Fourcc('N', 'V', '1', '2'), AV_PIX_FMT_NV12, 720, 480, 32},
      {"IYUV", Fourcc('I', 'Y', 'U', 'V'), AV_PIX_FMT_YUV420P, 720, 576, 0},
      {"YV12", Fourcc('Y', 'V', '1', '2'), AV_PIX_FMT_YUV420P, 640, 480, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int pitch = (c.fourcc == Fourcc('Y', 'U', 'Y', '2') ? c.w * 2 : c.w) + c.pitchExtra;
    const size_t size = graph::StillPictureBytes(c.fourcc, c.w, c.h, pitch);
    ASSERT_GT(size, 0u);
    const auto bytes = Noise(size, 7);
    std::vector<uint8_t> ours;
    ASSERT_EQ(graph::YuvToBgr24({c.fourcc, c.w, c.h, pitch, bytes.data(), bytes.size()}, ours), graph::ConvertResult::Ok);
    ASSERT_EQ(ours.size(), size_t(c.w) * size_t(c.h) * 3);
    const uint8_t* planes[4] = {bytes.data(), nullptr, nullptr, nullptr};
    int strides[4] = {pitch, 0, 0, 0};
    const size_t luma = size_t(pitch) * size_t(c.h), chroma = size_t(pitch / 2) * size_t((c.h + 1) / 2);
    if (c.fmt == AV_PIX_FMT_NV12) planes[1] = bytes.data() + luma, strides[1] = pitch;
    if (c.fmt == AV_PIX_FMT_YUV420P) {
      const bool yv12 = c.fourcc == Fourcc('Y', 'V', '1', '2');
      planes[1] = bytes.data() + luma + (yv12 ? chroma : 0);  // Cb
      planes[2] = bytes.data() + luma + (yv12 ? 0 : chroma);  // Cr
      strides[1] = strides[2] = pitch / 2;
    }
    EXPECT_LE(MaxDifference(ours, Reference(c.fmt, c.w, c.h, planes, strides), c.w, c.h), 2);
  }
}

// The IMC layouts hold the same samples as IYUV, placed differently: the same picture.
TEST(StillConvert, ImcLayoutsGiveTheIyuvPicture) {
  constexpr int w = 64, h = 32, p = 80;
  const auto y = Noise(size_t(p) * h, 3), cb = Noise(size_t(w / 2) * (h / 2), 4), cr = Noise(size_t(w / 2) * (h / 2), 5);
  // IYUV at pitch p: luma, then Cb and Cr planes at half pitch.
  std::vector<uint8_t> iyuv(graph::StillPictureBytes(Fourcc('I', 'Y', 'U', 'V'), w, h, p));
  std::memcpy(iyuv.data(), y.data(), y.size());
  for (int r = 0; r < h / 2; ++r) {
    std::memcpy(&iyuv[y.size() + size_t(r) * (p / 2)], &cb[size_t(r) * (w / 2)], w / 2);
    std::memcpy(&iyuv[y.size() + size_t(p / 2) * (h / 2) + size_t(r) * (p / 2)], &cr[size_t(r) * (w / 2)], w / 2);
  }
  std::vector<uint8_t> expected;
  ASSERT_EQ(graph::YuvToBgr24({Fourcc('I', 'Y', 'U', 'V'), w, h, p, iyuv.data(), iyuv.size()}, expected), graph::ConvertResult::Ok);

  struct Case {
    char last;
    size_t firstPlane, secondPlane;  // where Cr and Cb rows start after the luma (full pitch)
    bool crFirst;
  };
  const Case cases[] = {{'1', 0, size_t(p) * (h / 2), true},
                        {'3', 0, size_t(p) * (h / 2), false},
                        {'2', 0, size_t(p / 2), true},
                        {'4', 0, size_t(p / 2), false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string("IMC") + c.last);
    const uint32_t code = Fourcc('I', 'M', 'C', c.last);
    std::vector<uint8_t> imc(graph::StillPictureBytes(code, w, h, p), 0);
    std::memcpy(imc.data(), y.data(), y.size());
    const auto& first = c.crFirst ? cr : cb;
    const auto& second = c.crFirst ? cb : cr;
    for (int r = 0; r < h / 2; ++r) {
      std::memcpy(&imc[y.size() + c.firstPlane + size_t(r) * p], &first[size_t(r) * (w / 2)], w / 2);
      std::memcpy(&imc[y.size() + c.secondPlane + size_t(r) * p], &second[size_t(r) * (w / 2)], w / 2);
    }
    std::vector<uint8_t> got;
    ASSERT_EQ(graph::YuvToBgr24({code, w, h, p, imc.data(), imc.size()}, got), graph::ConvertResult::Ok);
    EXPECT_EQ(got, expected);
  }
}

// Odd sizes: the last column and the last row take the chroma of their (half) pair; with
// neutral chroma every pixel is the grey of its own luma sample.
TEST(StillConvert, OddSizesKeepEveryPixel) {
  constexpr int w = 175, h = 143;
  const uint32_t codes[] = {Fourcc('Y', 'U', 'Y', '2'), Fourcc('I', 'Y', 'U', 'V'), Fourcc('Y', 'V', '1', '2'),
                            Fourcc('N', 'V', '1', '2'), Fourcc('I', 'M', 'C', '2')};
  for (uint32_t code : codes) {
    SCOPED_TRACE(code);
    const bool packed = code == Fourcc('Y', 'U', 'Y', '2');
    const int pitch = packed ? (w + 1) * 2 : w + 1;
    std::vector<uint8_t> bytes(graph::StillPictureBytes(code, w, h, pitch), 128);
    ASSERT_FALSE(bytes.empty());
    auto luma = [&](int x, int y) { return uint8_t(16 + (x * 7 + y * 3) % 220); };
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) bytes[size_t(y) * size_t(pitch) + size_t(packed ? 2 * x : x)] = luma(x, y);
    std::vector<uint8_t> out;
    ASSERT_EQ(graph::YuvToBgr24({code, w, h, pitch, bytes.data(), bytes.size()}, out), graph::ConvertResult::Ok);
    int worst = 0;
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) {
        const int grey = std::min(255, int(std::lround((luma(x, y) - 16) * 255.0 / 219)));
        for (int k = 0; k < 3; ++k)
          worst = std::max(worst, std::abs(int(out[(size_t(h - 1 - y) * w + size_t(x)) * 3 + size_t(k)]) - grey));
      }
    EXPECT_LE(worst, 2);
  }
}

// Every pixel is the fixed-point formula of its samples, at every width around the widths the
// conversion takes in one step and over the whole byte range (where the clamps bite), with the
// picture's bytes ending where its last row does.
TEST(StillConvert, EveryPixelIsTheFixedPointFormulaAtEveryWidth) {
  const auto clamp = [](int32_t v) { return v < 0 ? 0 : v > 255 ? 255 : v; };
  const uint32_t codes[] = {Fourcc('Y', 'U', 'Y', '2'), Fourcc('N', 'V', '1', '2'), Fourcc('Y', 'V', '1', '2')};
  for (uint32_t code : codes)
    for (int w = 1; w <= 50; ++w) {
      SCOPED_TRACE(std::to_string(code) + " width " + std::to_string(w));
      constexpr int h = 3;
      const bool packed = code == Fourcc('Y', 'U', 'Y', '2'), nv12 = code == Fourcc('N', 'V', '1', '2');
      const int pitch = packed ? (w + 1) / 2 * 4 : w + (w & 1);
      std::vector<uint8_t> bytes(graph::StillPictureBytes(code, w, h, pitch));
      ASSERT_FALSE(bytes.empty());
      uint32_t seed = uint32_t(w);
      for (auto& b : bytes) b = uint8_t((seed = seed * 1103515245u + 12345u) >> 24);
      std::vector<uint8_t> out;
      ASSERT_EQ(graph::YuvToBgr24({code, w, h, pitch, bytes.data(), bytes.size()}, out), graph::ConvertResult::Ok);
      const size_t luma = size_t(pitch) * h, half = size_t(pitch / 2) * ((h + 1) / 2);
      int wrong = 0;
      for (int y = 0; y < h; ++y)
        for (int x = 0; x < w; ++x) {
          int32_t yy, cb, cr;
          if (packed) {
            const uint8_t* q = &bytes[size_t(y) * pitch + size_t(x / 2) * 4];
            yy = q[(x & 1) * 2], cb = q[1], cr = q[3];
          } else if (nv12) {
            yy = bytes[size_t(y) * pitch + x];
            const uint8_t* q = &bytes[luma + size_t(y / 2) * pitch + size_t(x / 2) * 2];
            cb = q[0], cr = q[1];
          } else {  // YV12: the Cr plane, then the Cb plane
            yy = bytes[size_t(y) * pitch + x];
            const size_t at = size_t(y / 2) * (pitch / 2) + size_t(x / 2);
            cr = bytes[luma + at], cb = bytes[luma + half + at];
          }
          const int32_t l = (yy - 16) * 9576;
          const int32_t want[3] = {clamp((l + 16591 * (cb - 128)) >> 13),
                                   clamp((l - 3218 * (cb - 128) - 6686 * (cr - 128)) >> 13),
                                   clamp((l + 13123 * (cr - 128)) >> 13)};
          const uint8_t* got = &out[(size_t(h - 1 - y) * w + x) * 3];
          for (int k = 0; k < 3; ++k) wrong += got[k] != want[k];
        }
      EXPECT_EQ(wrong, 0);
    }
}

TEST(StillConvert, RefusesWhatItCannotConvertOrWhatDoesNotHoldTogether) {
  const std::vector<uint8_t> bytes(720 * 576 * 2, 128);
  struct Case {
    const char* name;
    uint32_t fourcc;
    int32_t w, h;
    int64_t pitch;
    size_t size;
    graph::ConvertResult want;
  };
  const uint32_t yuy2 = Fourcc('Y', 'U', 'Y', '2'), nv12 = Fourcc('N', 'V', '1', '2');
  const Case cases[] = {
      {"NV21 by name", Fourcc('N', 'V', '2', '1'), 720, 576, 720, bytes.size(), graph::ConvertResult::Nv21},
      {"UYVY by name", Fourcc('U', 'Y', 'V', 'Y'), 720, 576, 1440, bytes.size(), graph::ConvertResult::Uyvy},
      {"RGB surface", 0, 720, 576, 2880, bytes.size(), graph::ConvertResult::Unsupported},
      {"zero width", yuy2, 0, 576, 1440, bytes.size(), graph::ConvertResult::BadPicture},
      {"negative height", yuy2, 720, -576, 1440, bytes.size(), graph::ConvertResult::BadPicture},
      {"huge size", yuy2, 100000, 100000, 200000, bytes.size(), graph::ConvertResult::BadPicture},
      {"pitch below the row", yuy2, 720, 576, 1000, bytes.size(), graph::ConvertResult::BadPicture},
      {"negative pitch", nv12, 720, 576, -720, bytes.size(), graph::ConvertResult::BadPicture},
      {"short surface", nv12, 720, 576, 720, 720 * 576, graph::ConvertResult::BadPicture},
      {"one byte short", yuy2, 720, 576, 1440, bytes.size() - 1, graph::ConvertResult::BadPicture},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    EXPECT_EQ(graph::YuvToBgr24({c.fourcc, c.w, c.h, c.pitch, bytes.data(), c.size}, out), c.want);
  }
}

}  // namespace
