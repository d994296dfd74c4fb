// tdmb_vdec in a graph: access units from a push source, YUY2 pictures into a capture sink that
// stands where the video renderer stands; size changes go downstream with the event.
#include <gtest/gtest.h>

#include <cstring>

#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "tdmb/ensemble_writer.h"
#include "tdmb/filter_testing.h"
#include "tdmb/tdmb_vdec_filter.h"
#include "vantra/testing.h"
#include "win/debug.h"

namespace {

namespace vt = vantra::testing;
using dshow::test::CaptureSink;
using dshow::test::Pin;
using dshow::test::PushSource;
using Bytes = std::vector<uint8_t>;

ComPtr<IBaseFilter> NewFilter() { return tdmb::testing::AsFilter(tdmb::CDMBVideoFilter::Create(nullptr, nullptr)); }

// Builds an input type with the same bitmap header in either format structure, so that both
// branches of the filter's header lookup can be reached.
CMediaType InputType(DWORD fourcc, bool info2, int w, int h) {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  GUID sub = fourcc_guid(fourcc);
  mt.SetSubtype(&sub);
  BITMAPINFOHEADER bmi{};
  bmi.biSize = 40;
  bmi.biWidth = w;
  bmi.biHeight = h;
  if (info2) {
    VIDEOINFOHEADER2 v{};
    v.bmiHeader = bmi;
    mt.SetFormatType(&FORMAT_VideoInfo2);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  } else {
    VIDEOINFOHEADER v{};
    v.bmiHeader = bmi;
    mt.SetFormatType(&FORMAT_VideoInfo);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&v), sizeof v);
  }
  return mt;
}

TEST(TdmbVdec, InputTypesAndControl) {
  auto f = NewFilter();
  // The checks below call filter methods that the COM interfaces do not offer, hence the cast to
  // the concrete class.
  auto* v = dynamic_cast<tdmb::CDMBVideoFilter*>(f.get());
  ASSERT_NE(v, nullptr);
  struct Case {
    const char* name;
    CMediaType mt;
    HRESULT hr;
  } cases[] = {
      {"H264 VideoInfo", InputType(make_fourcc('H', '2', '6', '4'), false, 320, 240), S_OK},
      {"vssh VideoInfo2", InputType(make_fourcc('v', 's', 's', 'h'), true, 176, 144), S_OK},
      {"AVC1", InputType(make_fourcc('A', 'V', 'C', '1'), false, 320, 240), VFW_E_TYPE_NOT_ACCEPTED},
      {"no size", InputType(make_fourcc('x', '2', '6', '4'), false, 0, 240), VFW_E_TYPE_NOT_ACCEPTED},
  };
  // The order of the cases matters: the refused types come after the accepted 176x144 one, so the
  // size checks that follow also show that a refusal does not disturb the stored size.
  for (const auto& c : cases) EXPECT_EQ(v->CheckInputType(&c.mt), c.hr) << c.name;
  EXPECT_EQ(v->Width(), 176);  // the last accepted type's size
  EXPECT_EQ(v->Height(), 144);
  CMediaType shortFormat = InputType(make_fourcc('H', '2', '6', '4'), false, 320, 240);
  // The format type still says VIDEOINFOHEADER, but 20 bytes cannot hold one, so the length check
  // has to refuse it.
  shortFormat.AllocFormatBuffer(20);
  EXPECT_EQ(v->CheckInputType(&shortFormat), VFW_E_TYPE_NOT_ACCEPTED);
  CMediaType out;
  EXPECT_EQ(v->GetMediaType(0, &out), E_UNEXPECTED);  // input not connected

  ComPtr<IDMBVideoControl> control;
  ASSERT_EQ(f->QueryInterface(IID_IDMBVideoControl, control.put_void()), S_OK);
  // The capture has to exist before the SetParam calls whose trace lines it collects.
  win::DebugCapture trace;
  EXPECT_EQ(control->SetParam(0, 77), S_OK);
  EXPECT_EQ(control->SetParam(1, 0), S_OK);
  // An unknown code succeeds silently, which is why three calls leave only two lines.
  EXPECT_EQ(control->SetParam(9, 0), S_OK);
  // The 5 is a marker: it is still there after GetParam, which shows that nothing was written.
  int32_t value = 5;
  EXPECT_EQ(control->GetParam(0, &value), S_OK);
  EXPECT_EQ(value, 5);
  auto lines = trace.lines();
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0], "[QUILDO]: Video Filter: Set Event Handle( 77 )\n");
  EXPECT_EQ(lines[1], "[QUILDO]: Video Filter: Re-initialize\n");
}

// Access units of an encoded stream in byte-stream form, parameter sets before IDR pictures.
std::vector<Bytes> Units(const tdmb::testing::EncodedMedia& m) {
  std::vector<Bytes> out;
  for (size_t i = 0; i < m.videoUnits.size(); ++i) {
    Bytes u;
    auto put = [&](const Bytes& n) {
      // Each NAL unit gets the four-byte start code of the H.264 byte-stream format.
      u.insert(u.end(), {0, 0, 0, 1});
      u.insert(u.end(), n.begin(), n.end());
    };
    // Repeating the parameter sets at each key picture lets a decoder begin there, including one
    // that was just reopened and has lost the earlier sets.
    if (m.videoKey[i]) {
      put(m.sps);
      put(m.pps);
    }
    for (const auto& n : m.videoUnits[i]) put(n);
    out.push_back(u);
  }
  return out;
}

TEST(TdmbVdecReference, PicturesTimesDiscontinuityAndSizeChange) {
  if (!vt::have_program("ffmpeg")) GTEST_SKIP() << "ffmpeg missing";
  vt::TempDir dir;
  std::filesystem::create_directories(dir / "a");
  std::filesystem::create_directories(dir / "b");
  tdmb::testing::EncodedMedia a, b;
  ASSERT_TRUE(tdmb::testing::EncodeMedia(dir / "a", 2, a, 48000, 15));
  ASSERT_TRUE(tdmb::testing::EncodeMedia(dir / "b", 1, b, 48000, 15, 176, 144));
  auto units = Units(a);
  // Index of the first 176x144 unit; the expected sample size below switches here.
  size_t firstSmall = units.size();
  for (auto& u : Units(b)) units.push_back(u);
  Bytes data;
  std::vector<LONG> sizes;
  // The source gets one run of bytes plus a list of lengths, so each media sample carries exactly
  // one access unit.
  for (const auto& u : units) {
    data.insert(data.end(), u.begin(), u.end());
    sizes.push_back(static_cast<LONG>(u.size()));
  }

  ComPtr<IGraphBuilder> g;
  ASSERT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  auto fsrc = PushSource::Create(&src);
  auto fsink = CaptureSink::Create(&sink);
  auto f = NewFilter();
  src->SetData(data);
  src->SetSizes(sizes);
  src->SetAllocator(4, 1 << 20);
  src->SetMediaType(InputType(make_fourcc('H', '2', '6', '4'), false, 320, 240));
  // Every second sample is a sync point with a time; the others carry none.
  src->SetTimeFunction([](size_t i, uint64_t, size_t, REFERENCE_TIME* start, REFERENCE_TIME* stop) {
    // Sample 3 gets no time, so its picture must repeat that of sample 2: 1000 + 2 * 666666 =
    // 1333332 + 1000 = 1334332.
    if (i % 2) return false;
    *start = *stop = 1000 + static_cast<REFERENCE_TIME>(i) * 666666;
    return true;
  });
  // The filter reopens its decoder here, so the unit has to be decodable without earlier pictures;
  // otherwise the sample count below would fall short. Its index is odd, so its picture also
  // carries the time of sample 14.
  src->SetDiscontinuities({15});  // an IDR picture
  g->AddFilter(fsrc.get(), u"Source");
  g->AddFilter(f.get(), u"Video");
  g->AddFilter(fsink.get(), u"Sink");
  ASSERT_EQ(g->ConnectDirect(Pin(fsrc.get(), u"Out").get(), Pin(f.get(), u"In").get(), nullptr), S_OK);
  ASSERT_EQ(g->ConnectDirect(Pin(f.get(), u"Out").get(), Pin(fsink.get(), u"In").get(), nullptr), S_OK);
  auto mc = g.as<IMediaControl>();
  auto ev = g.as<IMediaEventEx>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  EXPECT_EQ(ev->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  bool sizeEvent = false;
  LONG ec = 0;
  LONG_PTR p1 = 0, p2 = 0;
  while (ev->GetEvent(&ec, &p1, &p2, 0) == S_OK) {
    if (ec == EC_VIDEO_SIZE_CHANGED) {
      sizeEvent = true;
      EXPECT_EQ(p1 & 0xFFFF, 176);
      EXPECT_EQ((p1 >> 16) & 0xFFFF, 144);
    }
    // Each event fetched with GetEvent has to have its parameters freed, whatever its code.
    ev->FreeEventParams(ec, p1, p2);
  }
  EXPECT_EQ(mc->Stop(), S_OK);
  EXPECT_TRUE(sizeEvent);

  auto samples = sink->Samples();
  // One picture per unit: neither the decoder restart nor the size change may lose one.
  ASSERT_EQ(samples.size(), units.size());
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& s = samples[i];
    bool small = i >= firstSmall;
    // Both widths give rows that are already multiples of four bytes, so there is no padding:
    // 153600 bytes for the large pictures and 50688 for the small ones.
    EXPECT_EQ(s.bytes.size(), small ? 176u * 144 * 2 : 320u * 240 * 2);
    EXPECT_TRUE(s.hasTime);
    // i - i % 2 steps back to the latest even sample, the last one that carried a time.
    REFERENCE_TIME t = 1000 + static_cast<REFERENCE_TIME>(i - i % 2) * 666666;
    EXPECT_EQ(s.start, t);
    EXPECT_EQ(s.stop, t);
    // The mark must appear on one buffer only, and the change of size must not set it.
    EXPECT_EQ(s.discontinuity, i == 15);
  }
  // The new size went to the renderer's pin as its connection type.
  AM_MEDIA_TYPE connected{};
  ASSERT_EQ(Pin(fsink.get(), u"In")->ConnectionMediaType(&connected), S_OK);
  CMediaType now(connected);
  // The format block returned by ConnectionMediaType is the caller's to free; the copy in now is
  // what the checks read.
  FreeMediaType(connected);
  VIDEOINFOHEADER vih;
  ASSERT_GE(now.FormatLength(), sizeof vih);
  std::memcpy(&vih, now.Format(), sizeof vih);
  EXPECT_EQ(vih.bmiHeader.biWidth, 176);
  EXPECT_EQ(vih.bmiHeader.biHeight, 144);
  EXPECT_EQ(vih.rcTarget.right, 176);
  // The first picture equals ffmpeg's decode, packed to YUY2.
  std::string raw;
  ASSERT_EQ(
      vt::run("ffmpeg -v error -i " + vt::shell_quote(a.h264.string()) + " -frames:v 1 -f rawvideo -pix_fmt yuyv422 -",
              &raw),
      0);
  // yuyv422 from yuv420p takes each row's own chroma: compare the luma bytes only here (the
  // decoding path's test compares whole pictures with shared chroma rows).
  ASSERT_EQ(raw.size(), samples[0].bytes.size());
  // In YUYV order the luma bytes sit at the even offsets, so a step of two skips the chroma.
  for (size_t i = 0; i < raw.size(); i += 2) ASSERT_EQ(static_cast<uint8_t>(raw[i]), samples[0].bytes[i]) << i;
}

}  // namespace
