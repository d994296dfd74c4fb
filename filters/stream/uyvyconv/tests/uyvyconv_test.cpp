// The UYVY converter: its frames against libswscale's own UYVY to YUY2 conversion (through
// ffmpeg), what it drops, what it carries over from the input samples, the output type it
// offers and how it follows a new input size, and the plug-in as the registry knows it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "com/oleauto.h"
#include "com/persist.h"
#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/setup.h"
#include "dshow/testfilters.h"
#include "support/graph_helpers.h"
#include "uyvyconv/uyvyconv.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::PushSource;
using tsrec_test::Pin;

namespace {

// Builds the whole input type for a w x h picture, 2 bytes a pixel: 720 x 480 gives 691,200. The
// product is taken in 64 bits because the refusal test passes 100000 x 100000, which is
// 20,000,000,000 and would overflow 32-bit arithmetic before the type could be offered. Only the
// final value is narrowed.
CMediaType UyvyType(LONG w, LONG h) {
  VIDEOINFOHEADER v{};
  v.rcSource = {0, 0, w, h};
  v.rcTarget = {0, 0, w, h};
  v.AvgTimePerFrame = 400'000;
  v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v.bmiHeader.biWidth = w;
  v.bmiHeader.biHeight = h;
  v.bmiHeader.biPlanes = 1;
  v.bmiHeader.biBitCount = 16;
  v.bmiHeader.biCompression = make_fourcc('U', 'Y', 'V', 'Y');
  v.bmiHeader.biSizeImage = DWORD(int64_t(w) * h * 2);
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_UYVY);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  mt.SetSampleSize(ULONG(int64_t(w) * h * 2));
  return mt;
}

// A missing or short format block gives an all-zero header, so the size checks of the callers fail
// instead of reading past the block. The result is a copy and outlives the media type.
VIDEOINFOHEADER HeaderOf(const AM_MEDIA_TYPE& mt) {
  VIDEOINFOHEADER v{};
  if (mt.pbFormat && mt.cbFormat >= sizeof v) std::memcpy(&v, mt.pbFormat, sizeof v);
  return v;
}

// ffmpeg's test pattern as raw frames in `pixfmt`.
std::vector<uint8_t> Frames(const vt::TempDir& dir, int w, int h, int frames, const std::string& pixfmt) {
  // The name holds the format and the width but not the height, so 720 x 480 and 720 x 576 would
  // share one file. Each case of the frame test therefore has a directory of its own.
  const auto out = dir / (pixfmt + std::to_string(w) + ".raw");
  const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
                          std::to_string(h) + ":rate=25 -frames:v " + std::to_string(frames) + " -pix_fmt " + pixfmt +
                          " -f rawvideo " + vt::shell_quote(out.string());
  // An ASSERT cannot be used in a function that returns a value, so a failed command is only
  // recorded here and the caller's check of the size stops the test.
  EXPECT_EQ(vt::run(cmd), 0) << cmd;
  return vt::read_file(out);
}

// libswscale's conversion of raw UYVY frames to YUY2.
std::vector<uint8_t> SwscaleYuy2(const vt::TempDir& dir, const std::vector<uint8_t>& uyvy, int w, int h) {
  const auto in = dir / "in.uyvy", out = dir / "out.yuyv";
  vt::write_file(in, uyvy);
  const std::string cmd = "ffmpeg -v error -y -f rawvideo -pix_fmt uyvy422 -s " + std::to_string(w) + "x" +
                          std::to_string(h) + " -i " + vt::shell_quote(in.string()) +
                          " -f rawvideo -pix_fmt yuyv422 " + vt::shell_quote(out.string());
  EXPECT_EQ(vt::run(cmd), 0) << cmd;
  return vt::read_file(out);
}

// Source, converter and sink in one graph. `src` and `sink` must stay declared before `fsrc` and
// `fsink`: members are initialised in order of declaration, and the two Create calls write these
// pointers, which a later nullptr initialiser would wipe out. The ComPtrs hold the filters; the
// raw pointers only reach the test controls.
struct Chain {
  ComPtr<IGraphBuilder> graph = tsrec_test::NewGraph();
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  ComPtr<IBaseFilter> fsrc = PushSource::Create(&src);
  ComPtr<IBaseFilter> conv = tsrec_test::MakeFilter(CreateYuyvFilter);
  ComPtr<IBaseFilter> fsink = CaptureSink::Create(&sink);

  // Only the media type is set here. A test gives the data, sample sizes and times between
  // construction and Connect.
  explicit Chain(const CMediaType& in) {
    src->SetMediaType(in);
    graph->AddFilter(fsrc.get(), u"src");
    graph->AddFilter(conv.get(), u"Velmo UYVY Converter");
    graph->AddFilter(fsink.get(), u"sink");
  }
  // The input goes first because the converter takes its output size from it. With the output
  // joined first, the sink would be offered the preset 720 x 480.
  HRESULT Connect() {
    HRESULT hr = graph->Connect(Pin(fsrc.get(), u"Out").get(), Pin(conv.get(), u"Input").get());
    if (FAILED(hr)) return hr;
    return graph->Connect(Pin(conv.get(), u"Out").get(), Pin(fsink.get(), u"In").get());
  }
};

class UyvyConverter : public ::testing::Test {
 protected:
  vt::TempHome home_;
};

}  // namespace

// Frames of several sizes come out byte for byte as libswscale makes them.
TEST_F(UyvyConverter, FramesEqualSwscaleConversion) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg is not installed";
  // The width of 174 makes a row of 348 bytes, which is no multiple of 8 or 16, so a conversion
  // that works in wider blocks has a remainder to handle in it.
  struct Case {
    int w, h;
  } cases[] = {{720, 480}, {720, 576}, {352, 288}, {174, 96}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.w) + "x" + std::to_string(c.h));
    vt::TempDir dir;
    const int frames = 3;
    const auto uyvy = Frames(dir, c.w, c.h, frames, "uyvy422");
    const auto want = SwscaleYuy2(dir, uyvy, c.w, c.h);
    const LONG frame = LONG(c.w * c.h * 2);
    // Stops here if ffmpeg wrote too little or too much; otherwise the source would cut the data
    // at the wrong places and the comparison below would mislead.
    ASSERT_EQ(uyvy.size(), size_t(frame) * frames);
    Chain ch(UyvyType(c.w, c.h));
    ch.src->SetData(uyvy);
    // One size serves for the whole run: the three frames of data must come out as three samples.
    ch.src->SetSizes({frame});
    ch.src->SetAllocator(2, frame);
    ASSERT_EQ(ch.Connect(), S_OK);
    tsrec_test::RunToCompletion(ch.graph.get());
    const auto samples = ch.sink->Samples();
    ASSERT_EQ(samples.size(), size_t(frames));
    for (auto& s : samples) EXPECT_EQ(s.bytes.size(), size_t(frame));
    // The sink's bytes are compared as one run, so the order of the frames is checked together
    // with their contents.
    EXPECT_TRUE(ch.sink->Bytes() == want);
  }
}

// A short input sample is dropped; the frames around it go on with their times and flags.
TEST_F(UyvyConverter, ShortSampleDroppedOthersKeepTimesAndFlags) {
  const LONG w = 64, h = 16, frame = w * h * 2;
  // Three samples of 2048, 2046 and 2048 bytes make 6142 in all, which is 3 * 2048 - 2.
  std::vector<uint8_t> data(size_t(frame) * 3 - 2);
  // Neighbouring bytes differ, so a pair left unswapped shows. The i * 7 part alone repeats after
  // 256 bytes; adding i >> 8 makes the next block differ, so data taken from a wrong offset shows
  // too.
  for (size_t i = 0; i < data.size(); ++i) data[i] = uint8_t(i * 7 + (i >> 8));
  Chain ch(UyvyType(w, h));
  ch.src->SetData(data);
  ch.src->SetSizes({frame, frame - 2, frame});
  ch.src->SetAllocator(2, frame);
  ch.src->SetTimes(1'000'000, 400'000);
  // The index counts input samples from zero. Input sample 2 becomes output sample 1 once the
  // short one is gone, and the flag must move with it.
  ch.src->SetDiscontinuities({2});
  ASSERT_EQ(ch.Connect(), S_OK);
  tsrec_test::RunToCompletion(ch.graph.get());
  const auto samples = ch.sink->Samples();
  ASSERT_EQ(samples.size(), 2u);
  EXPECT_EQ(samples[0].start, 1'000'000);
  EXPECT_EQ(samples[0].stop, 1'400'000);
  EXPECT_FALSE(samples[0].discontinuity);
  // The third input starts at 1,000,000 + 2 * 400,000 = 1,800,000. The dropped sample leaves a gap
  // in time; the later frame is not pulled forward to fill it.
  EXPECT_EQ(samples[1].start, 1'800'000);
  EXPECT_TRUE(samples[1].discontinuity);
  // The third input frame, converted.
  const uint8_t* third = data.data() + 2 * frame - 2;
  ASSERT_EQ(samples[1].bytes.size(), size_t(frame));
  // UYVY stores U Y V Y and YUY2 stores Y U Y V, so the conversion swaps the two bytes of each
  // pair: 10 20 30 40 becomes 20 10 40 30.
  for (LONG i = 0; i < frame; i += 2) {
    ASSERT_EQ(samples[1].bytes[size_t(i)], third[i + 1]) << i;
    ASSERT_EQ(samples[1].bytes[size_t(i + 1)], third[i]) << i;
  }
}

// The output offers one YUY2 type at positions 0 and 1, sized from the input; other
// positions are invalid.
TEST_F(UyvyConverter, OutputTypeFollowsInputSize) {
  Chain ch(UyvyType(352, 288));
  auto out = Pin(ch.conv.get(), u"Out");
  // Before any input: the preset 720 x 480.
  ComPtr<IEnumMediaTypes> e;
  ASSERT_EQ(out->EnumMediaTypes(e.put()), S_OK);
  AM_MEDIA_TYPE* types[3] = {};
  ULONG got = 0;
  // Three types are asked for and two exist, which Next reports as S_FALSE with the count in
  // `got`.
  EXPECT_EQ(e->Next(3, types, &got), S_FALSE);
  ASSERT_EQ(got, 2u);
  EXPECT_EQ(HeaderOf(*types[0]).bmiHeader.biWidth, 720);
  EXPECT_TRUE(CMediaType(*types[0]) == CMediaType(*types[1]));
  // Next hands the types over to the caller, who has to free both the structure and its format
  // block.
  for (ULONG i = 0; i < got; ++i) DeleteMediaType(types[i]);

  ASSERT_EQ(ch.graph->Connect(Pin(ch.fsrc.get(), u"Out").get(), Pin(ch.conv.get(), u"Input").get()), S_OK);
  // A fresh enumerator is taken after the input is connected, since the size must now come from
  // the input rather than the preset.
  ASSERT_EQ(out->EnumMediaTypes(e.put()), S_OK);
  ASSERT_EQ(e->Next(1, types, &got), S_OK);
  // The copy has its own format block, so the enumerated type can be freed before the checks read
  // it.
  const CMediaType mt(*types[0]);
  DeleteMediaType(types[0]);
  EXPECT_EQ(mt.majortype, MEDIATYPE_Video);
  EXPECT_EQ(mt.subtype, MEDIASUBTYPE_YUY2);
  EXPECT_EQ(mt.lSampleSize, 352u * 288 * 2);
  const VIDEOINFOHEADER v = HeaderOf(mt);
  EXPECT_EQ(v.bmiHeader.biWidth, 352);
  EXPECT_EQ(v.bmiHeader.biHeight, 288);
  EXPECT_EQ(v.bmiHeader.biBitCount, 16);
  EXPECT_EQ(v.bmiHeader.biCompression, make_fourcc('Y', 'U', 'Y', '2'));
  EXPECT_EQ(v.bmiHeader.biSizeImage, 352u * 288 * 2);
  EXPECT_EQ(v.dwBitRate, 352u * 288 * 60);
  // The input was built with 400,000 units a frame and filled rectangles. Neither is carried over:
  // the output has a frame time of its own and an empty source rectangle.
  EXPECT_EQ(v.AvgTimePerFrame, 333'667);
  EXPECT_EQ(v.rcSource.right, 0);
}

// A new input size while the output is connected reconnects the output with that size.
TEST_F(UyvyConverter, NewInputSizeReconnectsOutput) {
  Chain ch(UyvyType(720, 480));
  ASSERT_EQ(ch.Connect(), S_OK);
  auto in = Pin(ch.conv.get(), u"Input");
  auto srcOut = Pin(ch.fsrc.get(), u"Out");
  // Disconnect works on one pin at a time, so both ends of the link are released. The converter's
  // output stays connected to the sink, which is the state this test needs.
  ASSERT_EQ(ch.graph->Disconnect(srcOut.get()), S_OK);
  ASSERT_EQ(ch.graph->Disconnect(in.get()), S_OK);
  const CMediaType small = UyvyType(352, 240);
  ch.src->SetMediaType(small);
  // ConnectDirect with a given type puts no other filter between the pins and leaves no choice of
  // format, so the converter sees exactly 352 x 240.
  ASSERT_EQ(ch.graph->ConnectDirect(srcOut.get(), in.get(), &small), S_OK);
  AM_MEDIA_TYPE sinkType{};
  // The type is read from the sink's pin, not from the converter's offer, to show that the new
  // size really reached the other end of the connection.
  ASSERT_EQ(Pin(ch.fsink.get(), u"In")->ConnectionMediaType(&sinkType), S_OK);
  const VIDEOINFOHEADER v = HeaderOf(sinkType);
  // The structure itself is on the stack, so only its format block is freed. `v` is already a
  // copy.
  FreeMediaType(sinkType);
  EXPECT_EQ(v.bmiHeader.biWidth, 352);
  EXPECT_EQ(v.bmiHeader.biHeight, 240);
  EXPECT_EQ(v.bmiHeader.biSizeImage, 352u * 240 * 2);
}

// The input takes UYVY video only, and no picture size it cannot hold.
TEST_F(UyvyConverter, InputRefusesOtherTypesAndBadSizes) {
  auto conv = tsrec_test::MakeFilter(CreateYuyvFilter);
  auto in = Pin(conv.get(), u"Input");
  struct Case {
    const char* what;
    CMediaType mt;
    HRESULT want;
  };
  CMediaType yuy2 = UyvyType(720, 480);
  yuy2.SetSubtype(&MEDIASUBTYPE_YUY2);
  // No format type and no header: there is no size to judge, and the pin accepts the type on its
  // major type and subtype alone.
  CMediaType bare;
  bare.SetType(&MEDIATYPE_Video);
  bare.SetSubtype(&MEDIASUBTYPE_UYVY);
  CMediaType shortFormat = UyvyType(720, 480);
  shortFormat.SetFormat(shortFormat.Format(), 40);
  const Case cases[] = {
      {"720x480", UyvyType(720, 480), S_OK},
      {"any format type", bare, S_OK},
      {"YUY2", yuy2, S_FALSE},
      {"zero width", UyvyType(0, 480), S_FALSE},
      {"negative height", UyvyType(720, -480), S_FALSE},
      {"huge", UyvyType(100000, 100000), S_FALSE},
      {"short header", shortFormat, S_FALSE},
  };
  // QueryAccept answers a refusal with S_FALSE, which is a success code, so the exact value is
  // compared; SUCCEEDED would pass for both answers.
  for (const Case& c : cases) EXPECT_EQ(in->QueryAccept(&c.mt), c.want) << c.what;
}

// Stop, pause and run are traced to the debug sink; the filter information names the filter.
TEST_F(UyvyConverter, TracesStateChangesAndReportsItsName) {
  auto conv = tsrec_test::MakeFilter(CreateYuyvFilter);
  FILTER_INFO info{};
  // The filter is in no graph, so the returned information carries no graph reference to release.
  ASSERT_EQ(conv->QueryFilterInfo(&info), S_OK);
  EXPECT_EQ(dshow::ToUtf8(info.achName), "Velmo UYVY Color Format Converter");
  win::DebugCapture capture;
  // The results are not checked, because the filter has no connections here and only the traces
  // matter.
  conv->Pause();
  conv->Stop();
  // The lines are joined so that the searches below do not depend on what else was traced before,
  // between or after them.
  std::string all;
  for (auto& l : capture.lines()) all += l;
  EXPECT_NE(all.find("[oskahdtv2] +CYUYVFilter::Pause()\n"), std::string::npos) << all;
  EXPECT_NE(all.find("[oskahdtv2] -CYUYVFilter::Stop() status=0x00000000\n"), std::string::npos) << all;
}

// The plug-in, registered by vantra-register, is found by the mapper between UYVY and YUY2
// and created by class identifier.
TEST_F(UyvyConverter, PluginRegistersWithItsPinsAndMerit) {
  const char* plugins = std::getenv("VANTRA_PLUGIN_DIR");
  ASSERT_NE(plugins, nullptr);
  // Registration runs in a separate process, so the mapper below can find the filter only through
  // what that process has stored.
  ASSERT_EQ(vt::run(vt::shell_quote(VANTRA_REGISTER_PROGRAM) + " " + vt::shell_quote(std::string(plugins) + "/Uyvyconv.so") +
                    " >/dev/null 2>&1"),
            0);
  ComPtr<IFilterMapper2> mapper;
  ASSERT_EQ(CoCreateInstance(CLSID_FilterMapper2, nullptr, CLSCTX_INPROC_SERVER, IID_IFilterMapper2, mapper.put_void()),
            S_OK);
  // Major type and subtype form a pair: each array of two GUIDs is one media type, hence the
  // counts of 1 in the call below.
  const GUID in[] = {MEDIATYPE_Video, MEDIASUBTYPE_UYVY};
  const GUID out[] = {MEDIATYPE_Video, MEDIASUBTYPE_YUY2};
  ComPtr<IEnumMoniker> e;
  // The search asks for exact matches, a rendered input and an output pin, so the flags and types
  // in the plug-in's pin table all have to agree with it.
  ASSERT_EQ(mapper->EnumMatchingFilters(e.put(), 0, TRUE, 0x800000, TRUE, 1, in, nullptr, nullptr, TRUE, TRUE, 1, out,
                                        nullptr, nullptr),
            S_OK);
  int found = 0;
  ComPtr<IMoniker> m;
  while (e->Next(1, m.put(), nullptr) == S_OK) {
    ComPtr<IPropertyBag> bag;
    // Binding to storage reads the registered properties without creating the filter.
    ASSERT_EQ(m->BindToStorage(nullptr, nullptr, IID_IPropertyBag, bag.put_void()), S_OK);
    VARIANT name;
    VariantInit(&name);
    ASSERT_EQ(bag->Read(u"FriendlyName", &name, nullptr), S_OK);
    EXPECT_EQ(dshow::ToUtf8(name.bstrVal), "Velmo UYVY Color Format Converter");
    // The name is a string owned by the variant and has to be freed on each pass.
    VariantClear(&name);
    ++found;
  }
  EXPECT_EQ(found, 1);
  ComPtr<IBaseFilter> f;
  // Creating by class identifier goes through the plug-in's factory template, which the mapper
  // search alone does not exercise.
  ASSERT_EQ(CoCreateInstance(CLSID_UyvyConverter, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  EXPECT_TRUE(Pin(f.get(), u"Out"));
  EXPECT_TRUE(Pin(f.get(), u"Input"));
}
