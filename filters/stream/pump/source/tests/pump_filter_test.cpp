// The push source in a graph: a file and a list of parts played whole with end of stream and
// the end event, seeks by byte and by time while streaming (flush, then the data from there),
// and the plug-in created by class identifier with its pin, seeking and page.
#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <set>

#include "com/com.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"
#include "pump/ipump.h"
#include "pump/property_page.h"
#include "pump/pump_core.h"
#include "pump/pump_filter.h"
#include "tsutil/tsutil.h"
#include "vantra/testing.h"
#include "vantra/ts_packets.h"
#include "win/clock.h"
#include "win/sync.h"

namespace {

namespace fs = std::filesystem;
namespace vt = vantra::testing;
using dshow::test::CapturedCall;
using dshow::test::CaptureSink;

struct Graph {
  ComPtr<IGraphBuilder> g;
  ComPtr<IBaseFilter> pump, cap;
  CaptureSink* sink = nullptr;
  ComPtr<IPump> ipump;

  Graph() {
    EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
    HRESULT hr = S_OK;
    CUnknown* obj = pump::CreateOskaPump(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    obj->NonDelegatingQueryInterface(IID_IBaseFilter, pump.put_void());
    ipump = pump.as<IPump>();
    cap = CaptureSink::Create(&sink);
    g->AddFilter(pump.get(), u"Velmo OskaPump");
    g->AddFilter(cap.get(), u"sink");
  }
  void Connect() {
    ComPtr<IPin> out, in;
    pump->FindPin(u"Out", out.put());
    cap->FindPin(u"In", in.put());
    ASSERT_EQ(g->Connect(out.get(), in.get()), S_OK);
  }
  // Bytes of the samples after the last flush.
  std::vector<uint8_t> BytesAfterFlush() {
    auto calls = sink->Calls();
    auto samples = sink->Samples();
    size_t i = calls.size();
    while (i > 0 && calls[i - 1].kind != CapturedCall::EndFlush) --i;
    std::vector<uint8_t> out;
    for (; i < calls.size(); ++i)
      if (calls[i].kind == CapturedCall::Sample)
        out.insert(out.end(), samples[calls[i].sample].bytes.begin(), samples[calls[i].sample].bytes.end());
    return out;
  }
};

TEST(PumpFilter, PlaysAFileWholeAndSignalsTheEnd) {
  const auto f = vt::testdata("broadcast/dvb-h264-mp2.ts");
  Graph gr;
  ASSERT_EQ(gr.pump.as<IFileSourceFilter>()->Load(dshow::ToUtf16(f.string()).c_str(), nullptr), S_OK);
  gr.Connect();
  // A byte rate under the lag takes the lag away: the end is not held back by the playing
  // time of what would be queued downstream.
  uint32_t rate = 1'000'000;
  gr.ipump->SetInfo(pump::kSetByteRate, &rate);
  HANDLE ev = CreateEvent(nullptr, TRUE, FALSE, nullptr);
  gr.ipump->SetInfo(pump::kSetEndEvent, &ev);
  ASSERT_TRUE(SUCCEEDED(gr.g.as<IMediaControl>()->Run()));
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  EXPECT_EQ(gr.sink->Bytes(), vt::read_file(f));
  EXPECT_EQ(WaitForSingleObject(ev, 5000), WAIT_OBJECT_0);
  int32_t end = 0;
  gr.ipump->GetInfo(pump::kGetEndReached, &end);
  EXPECT_EQ(end, 1);
  auto samples = gr.sink->Samples();
  ASSERT_FALSE(samples.empty());
  EXPECT_TRUE(samples[0].discontinuity);
  EXPECT_TRUE(samples[0].hasTime);
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(gr.g.as<IMediaControl>()->Stop(), S_OK);
  LPOLESTR name = nullptr;
  ASSERT_EQ(gr.pump.as<IFileSourceFilter>()->GetCurFile(&name, nullptr), S_OK);
  EXPECT_EQ(dshow::ToUtf8(name), f.string());
  CoTaskMemFree(name);
  CloseHandle(ev);
}

TEST(PumpFilter, PartsPlayAsOneStream) {
  vt::TempDir dir;
  const auto src = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  std::vector<uint8_t> rec(4 + 3 * 256);
  uint32_t n = 3;
  std::memcpy(rec.data(), &n, 4);
  const size_t cut[] = {0, 600'000, 600'100, src.size()};
  for (int i = 0; i < 3; ++i) {
    auto p = (dir / ("part" + std::to_string(i) + ".tp")).string();
    vt::write_file(p, std::vector<uint8_t>(src.begin() + cut[i], src.begin() + cut[i + 1]));
    std::memcpy(rec.data() + 4 + 256 * i, p.c_str(), p.size());
  }
  Graph gr;
  ASSERT_EQ(gr.ipump->SetInfo(pump::kSetFileList, rec.data()), S_OK);
  gr.Connect();
  ASSERT_TRUE(SUCCEEDED(gr.g.as<IMediaControl>()->Run()));
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  EXPECT_EQ(gr.sink->Bytes(), src);
  uint64_t total = 0;
  gr.ipump->GetInfo(pump::kGetTotalSize, &total);
  EXPECT_EQ(total, src.size());
  EXPECT_EQ(gr.g.as<IMediaControl>()->Stop(), S_OK);
}

// A run stopped part-way and a place set while stopped: the next run delivers the list from
// that place (a converter's trial run, then the real run from the start), never from where
// the stopped run had read to.
TEST(PumpFilter, PlaceSetWhileStoppedIsWhereTheNextRunStarts) {
  vt::TempDir dir;
  const auto src = vt::read_file(vt::testdata("broadcast/dvb-mpeg2-sd-mp2.ts"));
  auto p = (dir / "part.tp").string();
  vt::write_file(p, src);
  std::vector<uint8_t> rec(4 + 256);
  const uint32_t n = 1;
  std::memcpy(rec.data(), &n, 4);
  std::memcpy(rec.data() + 4, p.c_str(), p.size());
  const struct {
    uint64_t place, from;
  } cases[] = {{0, 0}, {188 * 3000 + 7, 188 * 3000}, {src.size() + 188, 0}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.place);
    Graph gr;
    ASSERT_EQ(gr.ipump->SetInfo(pump::kSetFileList, rec.data()), S_OK);
    gr.Connect();
    auto control = gr.g.as<IMediaControl>();
    gr.sink->Hold(true);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(gr.sink->WaitUntilHeld(20'000));
    ASSERT_EQ(control->Stop(), S_OK);
    uint64_t read = 0;
    gr.ipump->GetInfo(pump::kGetPosition, &read);
    ASSERT_GT(read, 0u);  // the stopped run had read ahead
    gr.sink->Hold(false);
    gr.sink->Clear();
    uint64_t place = c.place;
    EXPECT_EQ(gr.ipump->SetInfo(pump::kSetPosition, &place), S_OK);
    ASSERT_TRUE(SUCCEEDED(control->Run()));
    ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
    const auto bytes = gr.sink->Bytes();
    EXPECT_EQ(bytes.size(), src.size() - c.from);
    EXPECT_TRUE(std::equal(bytes.begin(), bytes.end(), src.begin() + static_cast<long>(c.from)));
    EXPECT_EQ(control->Stop(), S_OK);
  }
}

// Seeks while the stream is held downstream: the flush frees it and the data continues from
// the new place.
TEST(PumpFilter, SeeksByByteAndByTimeWhileStreaming) {
  const auto f = vt::testdata("broadcast/dvb-mpeg2-two-programmes.ts");
  const auto bytes = vt::read_file(f);
  for (int byTime = 0; byTime < 2; ++byTime) {
    SCOPED_TRACE(byTime);
    Graph gr;
    std::string name = f.string();
    gr.ipump->SetInfo(pump::kSetFileName, name.data());
    uint32_t rate = 188'000;
    gr.ipump->SetInfo(pump::kSetByteRate, &rate);
    gr.Connect();
    gr.sink->Hold(true);
    ASSERT_TRUE(SUCCEEDED(gr.g.as<IMediaControl>()->Run()));
    ASSERT_TRUE(gr.sink->WaitUntilHeld(20'000));
    uint64_t at = 0;
    if (byTime) {
      at = 3 * 188'000;
      LONGLONG t = 3 * UNITS;
      ASSERT_EQ(gr.pump.as<IMediaSeeking>(), nullptr);  // seeking lives on the pin
      ComPtr<IPin> out;
      gr.pump->FindPin(u"Out", out.put());
      auto seeking = out.as<IMediaSeeking>();
      ASSERT_TRUE(seeking);
      ASSERT_EQ(seeking->SetPositions(&t, AM_SEEKING_AbsolutePositioning, nullptr, 0), S_OK);
    } else {
      at = 188 * 5000;
      ASSERT_EQ(gr.ipump->SetInfo(pump::kSetPosition, &at), S_OK);
    }
    gr.sink->Hold(false);
    ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
    const auto after = gr.BytesAfterFlush();
    EXPECT_EQ(after.size(), bytes.size() - at);
    EXPECT_TRUE(std::equal(after.begin(), after.end(), bytes.begin() + static_cast<long>(at)));
    EXPECT_EQ(gr.g.as<IMediaControl>()->Stop(), S_OK);
  }
}

// Appends the CRC and cuts the section into packets on `pid` (pointer field 0).
void Packetize(std::vector<uint8_t> section, uint16_t pid, std::vector<uint8_t>& out) {
  const uint32_t crc = tsutil::Crc32(section.data(), section.size());
  for (int s = 24; s >= 0; s -= 8) section.push_back(static_cast<uint8_t>(crc >> s));
  for (size_t pos = 0; pos < section.size();) {
    uint8_t p[188];
    std::memset(p, 0xFF, sizeof p);
    p[0] = 0x47;
    p[1] = static_cast<uint8_t>((pos == 0 ? 0x40 : 0) | (pid >> 8));
    p[2] = static_cast<uint8_t>(pid);
    p[3] = 0x10;
    size_t at = 4;
    if (pos == 0) p[at++] = 0;
    const size_t n = std::min(section.size() - pos, sizeof p - at);
    std::memcpy(p + at, section.data() + pos, n);
    pos += n;
    out.insert(out.end(), p, p + 188);
  }
}

// A section with its 8-byte header and `body` (the CRC is added by Packetize).
std::vector<uint8_t> Section(uint8_t table, uint16_t id, const std::vector<uint8_t>& body) {
  const size_t len = body.size() + 5 + 4;
  std::vector<uint8_t> s(8 + body.size());
  const uint8_t head[8] = {table, static_cast<uint8_t>(0xB0 | (len >> 8)), static_cast<uint8_t>(len),
                           static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0xC1, 0x00, 0x00};
  std::copy(head, head + 8, s.begin());
  std::copy(body.begin(), body.end(), s.begin() + 8);
  return s;
}

// A T-DMB recording: programme 1 whose PMT opens with an IOD descriptor and whose stream
// carries an SL descriptor, then `payload` packets of that stream (counting bytes).
std::vector<uint8_t> TdmbRecording(size_t payload) {
  std::vector<uint8_t> ts;
  Packetize(Section(0x00, 7, {0x00, 0x01, 0xE1, 0x00}), 0, ts);
  Packetize(Section(0x02, 1,
                    {0xE1, 0x01, 0xF0, 0x04, 0x1D, 0x02, 0x00, 0x00,  // PCR PID, IOD
                     0x1B, 0xE1, 0x01, 0xF0, 0x04, 0x1E, 0x02, 0x00, 0x01}),  // stream, SL
            0x100, ts);
  for (size_t i = 0; i < payload; ++i) {
    uint8_t p[188] = {0x47, 0x01, 0x01, static_cast<uint8_t>(0x10 | (i & 15))};
    for (size_t b = 4; b < sizeof p; ++b) p[b] = static_cast<uint8_t>(i + b);
    ts.insert(ts.end(), p, p + 188);
  }
  return ts;
}

// Loads `ts`, written to `path`, as a T-DMB recording; the byte rate the pump took.
void LoadTdmb(Graph& gr, const fs::path& path, const std::vector<uint8_t>& ts, uint32_t& rate) {
  vt::write_file(path, ts);
  ASSERT_EQ(gr.pump.as<IFileSourceFilter>()->Load(dshow::ToUtf16(path.string()).c_str(), nullptr), S_OK);
  int32_t kind = -1;
  gr.ipump->GetInfo(pump::kGetStreamKind, &kind);
  EXPECT_EQ(kind, pump::kKindTdmb);
  gr.ipump->GetInfo(pump::kGetByteRate, &rate);
}

// A T-DMB recording's byte rate comes from its clock, though the table parse reports the
// recording as T-DMB: every position and length of the file is measured in it (with the
// default rate a slow DMB recording read as a fraction of a second long, its position 0).
TEST(PumpFilter, TdmbRecordingTakesItsByteRateFromItsClock) {
  vt::TempDir dir;
  auto ts = TdmbRecording(2000);
  // A PCR every 50 packets of the stream, 50 ms apart: 9,400 bytes each 50 ms.
  const size_t first = ts.size() / 188 - 2000;
  for (size_t i = 0; i < 2000; i += 50) vt::WritePcrPacket(ts.data() + (first + i) * 188, 0x101, 900000 + i / 50 * 4500);
  Graph gr;
  uint32_t rate = 0;
  ASSERT_NO_FATAL_FAILURE(LoadTdmb(gr, dir / "dmb.tp", ts, rate));
  EXPECT_NEAR(double(rate), 188000.0, 188000.0 * 0.03);
}

// A T-DMB recording plays in 1,504-byte samples (8 packets), whole, and only the sample after
// the start of play carries times.
TEST(PumpFilter, TdmbRecordingPlaysInSmallBuffers) {
  vt::TempDir dir;
  const auto ts = TdmbRecording(98);  // 100 packets: 12 full samples and one of 4 packets
  Graph gr;
  uint32_t rate = 0;
  ASSERT_NO_FATAL_FAILURE(LoadTdmb(gr, dir / "dmb.tp", ts, rate));
  EXPECT_EQ(rate, pump::kDefaultPumpByteRate);  // no PCR in this recording: no estimate
  gr.Connect();
  ASSERT_TRUE(SUCCEEDED(gr.g.as<IMediaControl>()->Run()));
  ASSERT_TRUE(gr.sink->WaitForEndOfStream(20'000));
  EXPECT_EQ(gr.sink->Bytes(), ts);
  const auto samples = gr.sink->Samples();
  ASSERT_EQ(samples.size(), 13u);
  for (size_t i = 0; i < samples.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(samples[i].bytes.size(), i < 12 ? pump::kTdmbBuffer : 4 * 188u);
    EXPECT_EQ(samples[i].hasTime, i == 0);
    EXPECT_EQ(samples[i].discontinuity, i == 0);
  }
  EXPECT_EQ(samples[0].start, 0);
  EXPECT_EQ(samples[0].stop, REFERENCE_TIME{1504} * UNITS / pump::kDefaultPumpByteRate);
  EXPECT_EQ(gr.g.as<IMediaControl>()->Stop(), S_OK);
}

// The virtual clock, watched: reports the deadlines of the timed waits in progress, so a test
// sees when the streaming thread sleeps and until when, and moves time exactly there.
class WatchedClock final : public win::Clock {
 public:
  int64_t now() override { return v_.now(); }
  int64_t system_time() override { return v_.system_time(); }
  bool wait_until(std::condition_variable& cv, std::unique_lock<std::mutex>& lock, int64_t deadline) override {
    if (deadline == INT64_MAX) return v_.wait_until(cv, lock, deadline);
    std::multiset<int64_t>::iterator it;
    {
      std::lock_guard g(m_);
      it = waits_.insert(deadline);
    }
    changed_.notify_all();
    const bool r = v_.wait_until(cv, lock, deadline);
    {
      std::lock_guard g(m_);
      waits_.erase(it);
    }
    return r;
  }
  // The earliest deadline still ahead that a thread sleeps towards; -1 once `done` holds
  // with nothing ahead (polled: `done` has no signal of its own; it must not wait on the
  // clock), -2 after 10 s of real time.
  int64_t NextSleep(const std::function<bool()>& done) {
    std::unique_lock l(m_);
    for (int i = 0; i < 10'000; ++i) {
      const int64_t at = v_.now();
      for (int64_t d : waits_)
        if (d > at) return d;
      if (done()) return -1;
      changed_.wait_for(l, std::chrono::milliseconds(1));
    }
    return -2;
  }
  void AdvanceTo(int64_t t) { v_.advance(t - v_.now()); }

 private:
  win::VirtualClock v_;
  std::mutex m_;
  std::condition_variable changed_;
  std::multiset<int64_t> waits_;
};

// Real-time pacing (code 29) on the virtual clock, at 962,560 bytes per second (a full
// sample plays for 100 ms; the rate is under the lag, so no lag is waited out): paced, each
// sample waits until the playing time of the one before has passed, so the virtual time of
// its delivery equals its time stamp; unpaced, the whole file goes at once. Either way the
// end waits 20 ms after the last sample.
TEST(PumpFilter, RealTimePacingFollowsTheByteRate) {
  vt::TempDir dir;
  const auto path = dir / "r.tp";
  std::vector<uint8_t> data(4 * pump::kNormalBuffer + pump::kNormalBuffer / 2);
  for (size_t i = 0; i < data.size(); ++i) data[i] = i % 188 ? static_cast<uint8_t>(i * 7) : 0x47;
  vt::write_file(path, data);
  constexpr int64_t kMs = MILLISECONDS;
  // (virtual ms from the start when the streaming thread sleeps until, samples delivered then)
  using Sleeps = std::vector<std::pair<int64_t, size_t>>;
  const Sleeps paced = {{100, 1}, {200, 2}, {300, 3}, {350, 4}, {370, 5}};
  const Sleeps unpaced = {{20, 5}};
  for (int32_t realTime : {1, 0}) {
    SCOPED_TRACE(realTime);
    WatchedClock clock;
    win::ScopedClock scoped(clock);
    Graph gr;
    std::string name = path.string();
    gr.ipump->SetInfo(pump::kSetFileName, name.data());
    uint32_t rate = 962'560;
    gr.ipump->SetInfo(pump::kSetByteRate, &rate);
    gr.ipump->SetInfo(pump::kSetRealTime, &realTime);
    gr.Connect();
    const int64_t t0 = clock.now();
    ASSERT_TRUE(SUCCEEDED(gr.g.as<IMediaControl>()->Run()));
    Sleeps seen;
    const auto ended = [&] {
      const auto calls = gr.sink->Calls();
      return !calls.empty() && calls.back().kind == CapturedCall::EndOfStream;
    };
    for (int64_t d; (d = clock.NextSleep(ended)) >= 0 && seen.size() < 10;) {
      seen.emplace_back((d - t0) / kMs, gr.sink->SampleCount());
      clock.AdvanceTo(d);
    }
    ASSERT_TRUE(ended());
    EXPECT_EQ(seen, realTime ? paced : unpaced);
    EXPECT_EQ(gr.sink->Bytes(), data);
    const auto samples = gr.sink->Samples();
    ASSERT_EQ(samples.size(), 5u);
    for (size_t i = 0; i < samples.size(); ++i) {  // stamps: bytes / byte rate
      SCOPED_TRACE(i);
      EXPECT_TRUE(samples[i].hasTime);
      EXPECT_EQ(samples[i].start, static_cast<REFERENCE_TIME>(i) * 100 * kMs);
      EXPECT_EQ(samples[i].stop, samples[i].start + (i < 4 ? 100 : 50) * kMs);
    }
    EXPECT_EQ(gr.g.as<IMediaControl>()->Stop(), S_OK);
  }
}

TEST(PumpPlugin, RegisteredAndCreatedByClassIdentifier) {
  vt::TempHome home;
  const com::ServerModule* module = com::LoadServerModule(VANTRA_PLUGIN_PUMP);
  ASSERT_NE(module, nullptr);
  ASSERT_EQ(module->DllRegisterServer(), S_OK);
  ComPtr<IBaseFilter> f;
  ASSERT_EQ(CoCreateInstance(CLSID_OskaPump, nullptr, CLSCTX_INPROC_SERVER, IID_IBaseFilter, f.put_void()), S_OK);
  auto p = f.as<IPump>();
  ASSERT_TRUE(p);
  ComPtr<IPin> out;
  ASSERT_EQ(f->FindPin(u"Out", out.put()), S_OK);
  CAUUID pages{};
  ASSERT_EQ(f.as<ISpecifyPropertyPages>()->GetPages(&pages), S_OK);
  ASSERT_EQ(pages.cElems, 1u);
  EXPECT_EQ(pages.pElems[0], CLSID_OskaPumpPropertyPage);
  CoTaskMemFree(pages.pElems);

  pump::PumpPage page(p.get());
  EXPECT_EQ(page.Activate(), "");
  const auto file = vt::testdata("broadcast/dvb-h264-mp2.ts").string();
  EXPECT_FALSE(page.Choose("/no/such/file.tp"));
  EXPECT_TRUE(page.Choose(file));
  EXPECT_EQ(page.Activate(), file);
}

}  // namespace
