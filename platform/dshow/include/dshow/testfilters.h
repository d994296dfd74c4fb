// Filters for tests: a push source that cuts a file or a byte buffer into samples of chosen
// or random sizes with chosen times and discontinuities, and a capture sink that records
// every sample and stream call it receives (and can hold Receive to test stops and flushes),
// and a relay that passes a transport stream on between filters.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "dshow/graph.h"
#include "dshow/renderer.h"
#include "dshow/source.h"

namespace dshow::test {

// A filter's pin by its identifier (empty when it has none).
inline ComPtr<IPin> Pin(IBaseFilter* f, const char16_t* id) {
  ComPtr<IPin> p;
  f->FindPin(id, p.put());
  return p;
}

// A filter's pin by its name (transform pins keep the ids "In" and "Out" whatever their names).
inline ComPtr<IPin> PinNamed(IBaseFilter* f, const char16_t* name) {
  ComPtr<IEnumPins> e;
  if (FAILED(f->EnumPins(e.put()))) return {};
  for (ComPtr<IPin> p; e->Next(1, p.put(), nullptr) == S_OK;) {
    PIN_INFO info{};
    p->QueryPinInfo(&info);
    if (info.pFilter) info.pFilter->Release();
    if (std::u16string_view(info.achName) == name) return p;
  }
  return {};
}

// Runs a graph until it completes and stops it: the seconds from Run to the completion, with
// the completion's event code in *code.
double TimedRun(IGraphBuilder* graph, LONG* code);

// Times of sample `index`, which starts at byte `offset`; return false for no time.
using TimeFn = std::function<bool(size_t index, uint64_t offset, size_t size, REFERENCE_TIME* start,
                                  REFERENCE_TIME* stop)>;

// A video type of `sub` in a VIDEOINFOHEADER2 of w x h (rows as given by the sign of h), at
// 25 pictures a second, shaped 4:3.
inline CMediaType VideoInfo2Type(const GUID& sub, DWORD compression, WORD bits, int w, int h) {
  CMediaType mt(&MEDIATYPE_Video);
  mt.SetSubtype(&sub);
  VIDEOINFOHEADER2 vih{};
  vih.rcSource = {0, 0, w, h < 0 ? -h : h};
  vih.AvgTimePerFrame = 400000;
  vih.dwPictAspectRatioX = 4;
  vih.dwPictAspectRatioY = 3;
  vih.bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih.bmiHeader.biWidth = w;
  vih.bmiHeader.biHeight = h;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = bits;
  vih.bmiHeader.biCompression = compression;
  mt.SetFormatType(&FORMAT_VideoInfo2);
  mt.SetFormat(reinterpret_cast<BYTE*>(&vih), sizeof vih);
  return mt;
}

class PushSource final : public CSource {
 public:
  static ComPtr<IBaseFilter> Create(PushSource** self = nullptr);

  // What to push (call while stopped).
  void SetData(std::vector<uint8_t> data);
  bool SetFile(const std::filesystem::path& path);
  // Pushes `total` bytes without touching the buffers (for throughput measurements).
  void SetSynthetic(uint64_t total);
  // Sample sizes, used in turn (the last sample may be shorter).
  void SetSizes(std::vector<LONG> sizes);
  void SetRandomSizes(LONG min, LONG max, uint32_t seed);
  // Start times from `start` in steps of `step`, each sample lasting `step`. With fixed
  // sample sizes, this also makes the output pin seekable (media time, whole samples).
  void SetTimes(REFERENCE_TIME start, REFERENCE_TIME step);
  void SetTimeFunction(TimeFn fn);
  void SetDiscontinuities(std::set<size_t> indices);
  void SetMediaType(const CMediaType& mt);
  void SetAllocator(LONG count, LONG size);
  // Rewinds to the first sample (next time the stream starts).
  void Rewind();
  // While closed, FillBuffer waits (open it before stopping the graph).
  void Gate(bool closed);

  size_t Delivered() const { return delivered_; }

 private:
  friend class PushPin;
  PushSource();
  HRESULT Fill(IMediaSample* s);

  std::vector<uint8_t> data_;
  uint64_t synthetic_ = 0;
  bool useSynthetic_ = false;
  std::vector<LONG> sizes_{65536};
  std::optional<std::pair<LONG, LONG>> random_;
  std::mt19937 rng_;
  uint32_t seed_ = 1;
  TimeFn times_;
  std::set<size_t> discont_;
  CMediaType type_;
  LONG count_ = 4, size_ = 65536;
  uint64_t offset_ = 0;
  size_t index_ = 0;
  size_t segment_ = 0;  // first sample of the current segment (times restart there)
  REFERENCE_TIME step_ = 0;
  std::atomic<size_t> delivered_{0};
  std::mutex gateLock_;
  std::condition_variable gateCv_;
  bool gate_ = false;
};

struct CapturedSample {
  std::vector<uint8_t> bytes;
  bool hasTime = false, hasStop = false;
  REFERENCE_TIME start = 0, stop = 0;
  bool sync = false, discontinuity = false, preroll = false;
  std::optional<CMediaType> type;  // attached type change
};

struct CapturedCall {
  enum Kind { Sample, EndOfStream, BeginFlush, EndFlush, NewSegment } kind;
  size_t sample = 0;  // index into samples for Sample
  REFERENCE_TIME start = 0, stop = 0;
  double rate = 0;
};

class CaptureSink final : public CBaseFilter {
 public:
  static ComPtr<IBaseFilter> Create(CaptureSink** self = nullptr);
  ~CaptureSink() override;

  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override { return 1; }
  CBasePin* GetPin(int n) override;
  HRESULT Stop() override;
  HRESULT Pause() override;

  // Types the pin takes (partial types match; none: everything).
  void Accept(const CMediaType& mt);
  // Keep only counts and bytes of samples (for long streams).
  void KeepBytes(bool keep);
  // While held, Receive waits (until released, flushed or stopped).
  void Hold(bool hold);

  // Waits (through the layer's time source) for a condition; true when it holds.
  bool WaitForSamples(size_t n, DWORD ms);
  bool WaitForEndOfStream(DWORD ms);
  // A Receive is waiting in the hold (or, with held false, none is).
  bool WaitUntilHeld(DWORD ms, bool held = true);

  std::vector<CapturedSample> Samples();
  std::vector<CapturedCall> Calls();
  std::vector<uint8_t> Bytes();
  size_t SampleCount();
  uint64_t ByteCount();
  void Clear();

 private:
  friend class CapturePin;
  CaptureSink();
  HRESULT OnReceive(IMediaSample* s);
  void OnCall(CapturedCall c);

  CCritSec lock_;
  CBaseInputPin* pin_ = nullptr;
  CPosPassThru* seeking_ = nullptr;  // seeks go upstream, as from a renderer
  std::mutex m_;
  std::condition_variable cv_;
  std::vector<CMediaType> accept_;
  std::vector<CapturedSample> samples_;
  std::vector<CapturedCall> calls_;
  std::vector<uint8_t> bytes_;
  size_t count_ = 0;
  uint64_t total_ = 0;
  bool keepSamples_ = true;
  bool hold_ = false;
  bool held_ = false;
  uint64_t stops_ = 0;
  bool stopping_ = false;
  uint64_t flushes_ = 0;
  bool eos_ = false;
};

// Passes a transport stream from "In" on to its output (named `output`), as a filter in the
// middle of a graph. Options: a first input "Input0" that takes any type and carries nothing
// (a tuner's antenna input), and one interface id more the filter answers (as itself), so that
// it stands for a filter others recognise by it.
class StreamRelay final : public CBaseFilter {
 public:
  struct Options {
    const char16_t* output = u"Out";
    bool antennaInput = false;
    std::optional<IID> answers;
  };
  static ComPtr<IBaseFilter> Create(const Options& options);
  ~StreamRelay() override;
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override;
  int GetPinCount() override;
  CBasePin* GetPin(int n) override;

 private:
  class In;
  class Out;
  explicit StreamRelay(const Options& options);
  CCritSec lock_;
  Options options_;
  In* antenna_ = nullptr;
  In* in_ = nullptr;
  Out* out_ = nullptr;
};

// A push source, one filter and a capture sink in a graph of their own: the set-up of a
// transform filter's tests. The source pushes `input`'s type; pins are joined "Out" to "In".
struct FilterChain {
  FilterChain(ComPtr<IBaseFilter> filter, const CMediaType& input);
  HRESULT Connect();
  // Runs until the graph completes (or `ms` pass), then stops; the first failure, else the
  // completion's result. `code` gets the event code.
  HRESULT Run(DWORD ms = 60'000, LONG* code = nullptr);

  ComPtr<IGraphBuilder> graph;
  PushSource* src = nullptr;
  CaptureSink* sink = nullptr;
  ComPtr<IBaseFilter> fsrc, fsink, filter;
};

}  // namespace dshow::test
