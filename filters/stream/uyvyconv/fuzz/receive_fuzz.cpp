// The converter's input with outside headers and lengths: the input type's picture size,
// then samples of arbitrary lengths, some carrying a new type of arbitrary size.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "dshow/graph.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "uyvyconv/uyvyconv.h"

namespace {

// Takes the input four bytes at a time. A short remainder fills the first bytes of a zeroed word
// and an empty one gives 0, so a read never passes the end; the sample loop watches n to stop.
struct Reader {
  const uint8_t* p;
  size_t n;
  uint32_t u32() {
    uint32_t v = 0;
    const size_t k = n < 4 ? n : 4;
    std::memcpy(&v, p, k);
    p += k;
    n -= k;
    return v;
  }
};

// Only the first formatLength bytes of the header go into the type, at most the whole 88. Callers
// pass 0 to 99, so both cut-off and whole headers occur.
CMediaType Type(int32_t w, int32_t h, uint32_t formatLength) {
  VIDEOINFOHEADER v{};
  v.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  v.bmiHeader.biWidth = w;
  v.bmiHeader.biHeight = h;
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Video);
  mt.SetSubtype(&MEDIASUBTYPE_UYVY);
  mt.SetFormatType(&FORMAT_VideoInfo);
  mt.SetFormat(reinterpret_cast<const BYTE*>(&v), formatLength < sizeof v ? formatLength : sizeof v);
  return mt;
}

constexpr LONG kBuffer = 1 << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  Reader r{data, size};
  // The connection's picture stays small enough that eight output buffers fit the fuzzer.
  const int32_t w = int32_t(r.u32() % 600) - 8;
  // Both sizes run from -8 to 591, so zero and negative ones are tried too. The largest frame, 591
  // x 591 x 2 = 698,562 bytes, still fits a kBuffer sample.
  const int32_t h = int32_t(r.u32() % 600) - 8;
  const CMediaType in = Type(w, h, r.u32() % 100);

  ComPtr<IGraphBuilder> graph;
  if (FAILED(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, graph.put_void()))) return 0;
  dshow::test::PushSource* src = nullptr;
  dshow::test::CaptureSink* sink = nullptr;
  auto fsrc = dshow::test::PushSource::Create(&src);
  auto fsink = dshow::test::CaptureSink::Create(&sink);
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> conv;
  CUnknown* obj = CreateYuyvFilter(nullptr, &hr);
  obj->NonDelegatingQueryInterface(IID_IBaseFilter, conv.put_void());
  sink->KeepBytes(false);
  src->SetMediaType(in);
  graph->AddFilter(fsrc.get(), u"src");
  graph->AddFilter(conv.get(), u"conv");
  graph->AddFilter(fsink.get(), u"sink");
  auto convIn = dshow::test::Pin(conv.get(), u"Input");
  // Types the converter refuses end the run here.
  if (graph->ConnectDirect(dshow::test::Pin(fsrc.get(), u"Out").get(), convIn.get(), &in) != S_OK) return 0;
  if (graph->Connect(dshow::test::Pin(conv.get(), u"Out").get(), dshow::test::Pin(fsink.get(), u"In").get()) != S_OK)
    return 0;
  // The source is not started: the loop below plays its part and calls Receive on the input pin
  // itself.
  if (FAILED(conv->Pause()) || FAILED(fsink->Pause())) return 0;

  ComPtr<IMemAllocator> alloc;
  if (FAILED(CreateMemoryAllocator(alloc.put()))) return 0;
  // With a single buffer, each sample must be released before GetBuffer can hand it out again.
  ALLOCATOR_PROPERTIES want{1, kBuffer, 1, 0}, got{};
  if (FAILED(alloc->SetProperties(&want, &got)) || FAILED(alloc->Commit())) return 0;
  auto mem = convIn.as<IMemInputPin>();
  for (int i = 0; i < 8 && r.n > 0; ++i) {
    IMediaSample* s = nullptr;
    if (FAILED(alloc->GetBuffer(&s, nullptr, nullptr, 0)) || !s) break;
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // The + 1 makes a completely full buffer possible.
    const uint32_t length = r.u32() % uint32_t(kBuffer + 1);
    std::memset(p, 0x5A, length);
    s->SetActualDataLength(LONG(length));
    const uint32_t flags = r.u32();
    // Bit 0 sets a start time, bit 1 adds the stop time and bit 2 attaches a new type.
    if (flags & 1) {
      REFERENCE_TIME t0 = flags, t1 = REFERENCE_TIME(flags) + 1;
      s->SetTime(&t0, (flags & 2) ? &t1 : nullptr);
    }
    if (flags & 4) {
      // These sizes keep their full 32-bit range, so it is the converter's own size check that
      // meets them.
      const CMediaType attached = Type(int32_t(r.u32()), int32_t(r.u32()), r.u32() % 100);
      s->SetMediaType(const_cast<CMediaType*>(&attached));
    }
    mem->Receive(s);
    s->Release();
  }
  conv->Stop();
  fsink->Stop();
  alloc->Decommit();
  return 0;
}
