// The second accelerator front of the vdfprobe build: the decoder service's checks, MPEG-2
// through the service's video decoder against the first front on the same configuration and
// against ffmpeg, and the allocator of surface samples.
#include <gtest/gtest.h>

#include <cmath>

#include "vantra/testing.h"
#include "vdf/dxva2.h"
#include "decode_stream.h"

namespace vt = vantra::testing;
using namespace vantra;
using Bytes = std::vector<uint8_t>;

namespace {

// Each row goes through two calls that check different things. CreateSurfaces also looks at the
// count, while GetDecoderConfigurations sees only the description, so the rows with counts 0 and
// 33 fail the first call and pass the second.
TEST(Dxva2Service, RefusesSizesAndCountsOutsideTheSurfaces) {
  dxva::DecoderService service;
  struct Case {
    int width, height, count;
    HRESULT expected;
  };
  // One value is wrong in each refused row: 719 is odd, 8194 is even but above the 8192 limit, and
  // 33 is one surface too many.
  const Case cases[] = {{720, 576, 8, S_OK},        {0, 576, 8, E_INVALIDARG},   {720, 0, 8, E_INVALIDARG},
                        {-720, 576, 8, E_INVALIDARG}, {719, 576, 8, E_INVALIDARG}, {8194, 576, 8, E_INVALIDARG},
                        {720, 576, 0, E_INVALIDARG},  {720, 576, 33, E_INVALIDARG}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.width << "x" << c.height << " x" << c.count);
    std::shared_ptr<dxva::RenderTargets> t;
    const dxva::VideoDesc desc{c.width, c.height, dxva::SurfaceFormat::NV12};
    EXPECT_EQ(service.CreateSurfaces(desc, c.count, &t), c.expected);
    // A refusal must leave the caller's pointer null, so a result can be tested by pointer as well
    // as by code.
    EXPECT_EQ(t != nullptr, c.expected == S_OK);
    std::vector<dxva::ConfigPictureDecode> configs;
    EXPECT_EQ(SUCCEEDED(service.GetDecoderConfigurations(dxva::kModeMpeg2Idct, desc, &configs)),
              desc.width > 0 && desc.height > 0 && desc.width % 2 == 0 && desc.width <= 8192);
  }
  // A decoder must match its targets, and the accelerator must accept its configuration.
  std::shared_ptr<dxva::RenderTargets> t;
  ASSERT_EQ(service.CreateSurfaces({352, 288, dxva::SurfaceFormat::NV12}, 4, &t), S_OK);
  std::unique_ptr<dxva::VideoDecoder> d;
  const dxva::ConfigPictureDecode row6{dxva::Mpeg2ConfigRow(6), 3}, row2{dxva::Mpeg2ConfigRow(2), 3};
  // The three refused calls each differ from the accepted one below in a single argument: the
  // size, then the mode, then the configuration row. The row is refused with E_FAIL, not
  // E_INVALIDARG, because the arguments fit together and it is the accelerator that does not take
  // it.
  EXPECT_EQ(service.CreateVideoDecoder(dxva::kModeMpeg2Idct, {720, 576, dxva::SurfaceFormat::NV12}, row6, t, &d),
            E_INVALIDARG);
  EXPECT_EQ(service.CreateVideoDecoder(dxva::kModeMpeg2Vld, {352, 288, dxva::SurfaceFormat::NV12}, row6, t, &d),
            E_INVALIDARG);
  EXPECT_EQ(service.CreateVideoDecoder(dxva::kModeMpeg2Idct, {352, 288, dxva::SurfaceFormat::NV12}, row2, t, &d), E_FAIL);
  EXPECT_EQ(d, nullptr);
  ASSERT_EQ(service.CreateVideoDecoder(dxva::kModeMpeg2Idct, {352, 288, dxva::SurfaceFormat::NV12}, row6, t, &d), S_OK);
  // Buffers of other types, and descriptions past the buffer, are refused.
  std::span<uint8_t> b;
  EXPECT_EQ(d->GetBuffer(3, &b), E_INVALIDARG);
  EXPECT_EQ(d->Execute(std::vector<dxva::DecodeBufferDesc>{{0, 0, 0, 44, 0, 0}}), E_UNEXPECTED);  // outside a frame
  ASSERT_EQ(d->BeginFrame(0), S_OK);
  EXPECT_EQ(d->Execute(std::vector<dxva::DecodeBufferDesc>{{7, 0, 0, 44, 0, 0}}), E_INVALIDARG);
  EXPECT_EQ(d->Execute(std::vector<dxva::DecodeBufferDesc>{{0, 0, 0, 1u << 30, 0, 0}}), E_INVALIDARG);
  // The refused Execute calls leave the frame open, so it can still be ended normally.
  EXPECT_EQ(d->EndFrame(), S_OK);
}

// ---- decoding ----

// The second front: a service accepting only `row`, the configuration chosen on it, surfaces
// and decoder made as the allocator's commit makes them.
vt::Decoded DecodeSecondFront(const Bytes& es, int row, int width, int height) {
  using vt::Aligned;
  dxva::AcceleratorSettings s;
  s.accepted_rows = {row};
  vdf::Dxva2Config config;
  // Height goes to a multiple of 32 so that each field of an interlaced picture has whole 16-line
  // macroblock rows: 1080 becomes (1080 + 31) / 32 * 32 = 1088, while 576 and 288 stay. The first
  // front must be given the same rounded size, or the surfaces could not be equal byte for byte.
  EXPECT_EQ(config.Choose(std::make_shared<dxva::DecoderService>(s), Aligned(width, 16), Aligned(height, 32),
                          dxva::SurfaceFormat::NV12),
            S_OK);
  EXPECT_EQ(config.row(), row);
  // Surfaces come before the decoder, since the service makes a decoder for existing targets.
  EXPECT_EQ(config.CreateSurfaces(config.GetMaxSurfaces()), S_OK);
  EXPECT_EQ(config.CreateDecoder(), S_OK);
  // The expectations above do not stop the function, so a missing decoder has to be caught before
  // it is dereferenced. The empty result then fails the callers' checks on the number of pictures.
  if (!config.GetDecoder()) return {};
  vdf::Dxva2Port port(*config.GetDecoder());
  return vt::DecodeStream(port, row, [&] { return config.targets()->surfaces(); }, es);
}

// Works for 720x576 input only, as the picture size is fixed at 720 * 576 * 3 / 2 = 622080 bytes.
// Passthrough keeps ffmpeg from repeating or dropping pictures to even out the rate, which would
// shift the comparison. A tail shorter than a picture is ignored, and a failed run gives an empty
// list.
std::vector<Bytes> FfmpegFrames(const std::filesystem::path& input) {
  vt::TempDir dir;
  auto raw = dir / "ref.yuv";
  if (vt::run("ffmpeg -v fatal -y -i " + vt::shell_quote(input.string()) +
              " -map 0:v:0 -vsync passthrough -f rawvideo -pix_fmt yuv420p " + vt::shell_quote(raw.string())) != 0)
    return {};
  const Bytes all = vt::read_file(raw);
  const size_t fs = 720 * 576 * 3 / 2;
  std::vector<Bytes> frames;
  for (size_t at = 0; at + fs <= all.size(); at += fs) frames.emplace_back(all.begin() + long(at), all.begin() + long(at + fs));
  return frames;
}

// The output path is appended to the command, so `cmd` must end where ffmpeg expects its output
// file. A failed command gives empty bytes, which callers assert against.
Bytes Produce(const std::string& cmd, const std::filesystem::path& out) {
  return vt::run(cmd + " " + vt::shell_quote(out.string())) == 0 ? vt::read_file(out) : Bytes{};
}

// Both pictures must have the same size. The byte difference is taken as int, so it can be
// negative without wrapping. Identical pictures would divide by zero and get 99 instead. If every
// byte is off by one, the mean squared error is 1 and the result is 10 * log10(65025), about
// 48.13.
double Psnr(const Bytes& a, const Bytes& b) {
  double se = 0;
  for (size_t i = 0; i < a.size() && i < b.size(); ++i) se += double(a[i] - b[i]) * double(a[i] - b[i]);
  return se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * double(a.size()) / se);
}

// Every stream, every coefficient configuration: the second front's surfaces are the first
// front's, byte for byte.
TEST(Dxva2Decode, SurfacesMatchTheFirstFront) {
  vt::TempDir dir;
  struct Case {
    const char* name;
    int width, height;
    std::string command;
  };
  const auto lavfi = [](const char* size, int frames, const char* options) {
    return std::string("ffmpeg -v fatal -y -f lavfi -i testsrc2=size=") + size + ":rate=25 -frames:v " +
           std::to_string(frames) + " -pix_fmt yuv420p -c:v mpeg2video " + options + " -f mpeg2video";
  };
  const Case cases[] = {
      {"broadcast capture", 720, 576,
       "ffmpeg -v fatal -y -i " + vt::shell_quote(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts").string()) +
           " -map 0:v:0 -c copy -f mpeg2video"},
      {"progressive IBBP", 352, 288, lavfi("352x288", 14, "-bf 2 -g 12 -q:v 5")},
      {"interlaced, alternate scan", 352, 288,
       lavfi("352x288", 10, "-flags +ildct+ilme -alternate_scan 1 -intra_vlc 1 -non_linear_quant 1 -qmax 28 -bf 2 -q:v 6")},
      {"1920x1080 interlaced", 1920, 1080, lavfi("1920x1080", 4, "-flags +ildct+ilme -top 1 -bf 1 -b:v 20M")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case writes the same file name, which works because each command carries -y to
    // overwrite it.
    const Bytes es = Produce(c.command, dir / "s.m2v");
    ASSERT_FALSE(es.empty());
    for (int row : dxvafilter::kModeCRows) {
      SCOPED_TRACE(row);
      const vt::Decoded first = vt::DecodeFirstFront(es, row, vt::Aligned(c.width, 16), vt::Aligned(c.height, 32));
      const vt::Decoded second = DecodeSecondFront(es, row, c.width, c.height);
      EXPECT_EQ(second.failed, 0);
      // The shortest stream has 4 pictures, so this is the highest floor that suits all cases. It
      // also keeps two empty results, whose failure counts are 0, from passing as equal.
      ASSERT_GE(second.frames.size(), 4u);
      ASSERT_EQ(second.frames.size(), first.frames.size());
      // Compared inside EXPECT_TRUE so that a mismatch reports the picture number rather than
      // printing whole pictures.
      for (size_t i = 0; i < first.frames.size(); ++i) EXPECT_TRUE(second.frames[i] == first.frames[i]) << "picture " << i;
    }
  }
}

// The capture through the second front agrees with ffmpeg as the first front's decoder does.
TEST(Dxva2Decode, BroadcastCaptureMatchesFfmpeg) {
  vt::TempDir dir;
  const auto ts = vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts");
  const Bytes es = Produce("ffmpeg -v fatal -y -i " + vt::shell_quote(ts.string()) + " -map 0:v:0 -c copy -f mpeg2video",
                       dir / "v.m2v");
  const auto ref = FfmpegFrames(ts);
  ASSERT_FALSE(es.empty());
  ASSERT_FALSE(ref.empty());
  const vt::Decoded d = DecodeSecondFront(es, 6, 720, 576);
  ASSERT_GE(d.frames.size(), 40u);
  // The surfaces are 720x576 already; find ffmpeg's picture matching our first one.
  size_t start = 0;
  // PSNR of 8-bit samples cannot go below 0, so the first candidate always replaces -1. On a tie
  // the earlier picture stays.
  double best = -1;
  for (size_t k = 0; k < ref.size(); ++k)
    if (double p = Psnr(d.frames[0], ref[k]); p > best) best = p, start = k;
  double worst = 99;
  // The capture's last picture is cut short and left out.
  for (size_t i = 0; i + 1 < d.frames.size() && start + i < ref.size(); ++i)
    worst = std::min(worst, Psnr(d.frames[i], ref[start + i]));
  // The floor applies to the worst picture, not the average. 48 dB allows a mean squared error of
  // 65025 / 10^4.8, about 1.03, which leaves room for inverse transforms that round differently by
  // one step.
  EXPECT_GE(worst, 48.0);
}

// ---- the allocator ----

struct AllocatorFixture {
  // The allocator is given a pointer to this member. It stays valid through the destructor's body,
  // where the allocator is released, because members are destroyed after that.
  vdf::Dxva2Config config;
  HRESULT hr = S_OK;
  vdf::CDxva2SampleAllocator* allocator = nullptr;
  IMemAllocator* mem = nullptr;

  explicit AllocatorFixture(bool choose = true) {
    if (choose) {
      EXPECT_EQ(config.Choose(std::make_shared<dxva::DecoderService>(), 352, 288, dxva::SurfaceFormat::NV12), S_OK);
    }
    allocator = new vdf::CDxva2SampleAllocator(&config, &hr);
    // This is the one reference the fixture holds, and the destructor gives it back through `mem`;
    // `allocator` is a bare pointer to the same object.
    allocator->NonDelegatingQueryInterface(IID_IMemAllocator, reinterpret_cast<void**>(&mem));
    // Eight buffers is the count the hand-out test relies on. The one-byte size is nominal, as the
    // samples stand for surfaces and give no memory pointer.
    ALLOCATOR_PROPERTIES want{8, 1, 1, 0}, got{};
    EXPECT_EQ(mem->SetProperties(&want, &got), S_OK);
  }
  ~AllocatorFixture() {
    mem->Decommit();
    mem->Release();
  }
};

// Reaches the surface through the sample's service interface and releases everything it took. A
// reference left behind would keep the sample from returning to the allocator and upset the order
// under test.
uint32_t SurfaceIndex(IMediaSample* s) {
  IMFGetService* gs = nullptr;
  EXPECT_EQ(s->QueryInterface(IID_IMFGetService, reinterpret_cast<void**>(&gs)), S_OK);
  IDxvaSurface* surface = nullptr;
  EXPECT_EQ(gs->GetService(MR_BUFFER_SERVICE, IID_IDxvaSurface, reinterpret_cast<void**>(&surface)), S_OK);
  // Starts as a non-null value to show that a refused request clears the pointer.
  void* other = reinterpret_cast<void*>(1);
  EXPECT_EQ(gs->GetService(IID_IMFGetService, IID_IDxvaSurface, &other), MF_E_UNSUPPORTED_SERVICE);
  EXPECT_EQ(other, nullptr);
  gs->Release();
  // 99 lies outside the eight-surface pool, so a missing surface cannot pass for a real index.
  const uint32_t index = surface ? surface->GetIndex() : 99;
  if (surface) {
    EXPECT_EQ(surface->GetSurface()->width(), 352);
    surface->Release();
  }
  return index;
}

TEST(Dxva2Allocator, HandsOutSurfacesLastInFirstOut) {
  AllocatorFixture f;
  ASSERT_EQ(f.hr, S_OK);
  IMediaSample* s = nullptr;
  EXPECT_EQ(f.mem->GetBuffer(&s, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
  ASSERT_EQ(f.mem->Commit(), S_OK);
  ASSERT_NE(f.config.GetDecoder(), nullptr);
  std::vector<IMediaSample*> out;
  // The condition compares before it decrements, so the body sees 7 down to 0: surface 7 is handed
  // out first, and out[k] holds surface 7 - k.
  for (uint32_t expected = 8; expected-- > 0;) {
    ASSERT_EQ(f.mem->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
    EXPECT_EQ(SurfaceIndex(s), expected);
    BYTE* p = reinterpret_cast<BYTE*>(1);
    EXPECT_EQ(s->GetPointer(&p), E_NOTIMPL);
    EXPECT_EQ(p, nullptr);
    out.push_back(s);
  }
  // All out: a caller that cannot wait hears so at once.
  EXPECT_EQ(f.mem->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
  EXPECT_EQ(s, nullptr);
  out[2]->Release();  // surface 5 back: it is the next out
  ASSERT_EQ(f.mem->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), S_OK);
  EXPECT_EQ(SurfaceIndex(s), 5u);
  // Put back in its slot so that the release loop below returns each sample exactly once.
  out[2] = s;
  // Decommit frees surfaces and decoder once every sample is back; a second commit makes new
  // ones.
  const auto first = f.config.targets();
  EXPECT_EQ(f.mem->Decommit(), S_OK);
  // With samples still out, Decommit only marks the intent; the targets must last until the final
  // Release.
  EXPECT_NE(f.config.targets(), nullptr);
  for (auto* o : out) o->Release();
  EXPECT_EQ(f.config.targets(), nullptr);
  EXPECT_EQ(f.config.GetDecoder(), nullptr);
  ASSERT_EQ(f.mem->Commit(), S_OK);
  EXPECT_NE(f.config.targets(), first);
  EXPECT_NE(f.config.GetDecoder(), nullptr);
}

TEST(Dxva2Allocator, FailuresFailTheCommit) {
  {
    // A constructor cannot return a result, so the missing configuration is reported through `hr`.
    HRESULT hr = S_OK;
    vdf::CDxva2SampleAllocator a(nullptr, &hr);
    EXPECT_EQ(hr, E_UNEXPECTED);
  }
  {
    AllocatorFixture f(false);  // no configuration chosen: no surfaces
    EXPECT_EQ(f.mem->Commit(), E_FAIL);
    IMediaSample* s = nullptr;
    // A failed commit leaves the allocator uncommitted, so the answer is the same as before any
    // commit.
    EXPECT_EQ(f.mem->GetBuffer(&s, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_NOT_COMMITTED);
  }
  {
    // A service that refuses every coefficient configuration leaves nothing to choose.
    dxva::AcceleratorSettings s;
    s.accepted_rows = {0, 1, 3};
    vdf::Dxva2Config config;
    EXPECT_EQ(config.Choose(std::make_shared<dxva::DecoderService>(s), 352, 288, dxva::SurfaceFormat::NV12), E_FAIL);
    // This service has default settings, so the odd width 351 is what makes the choice fail.
    EXPECT_EQ(config.Choose(std::make_shared<dxva::DecoderService>(), 351, 288, dxva::SurfaceFormat::NV12), E_FAIL);
    EXPECT_FALSE(config.found());
  }
}

}  // namespace
