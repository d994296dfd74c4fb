// Loads OskaHdtv2 as the viewer does (dlopen, the plain exports) and hands it recording fakes:
// players, tuner and crossbar that log every call, simulated boards, a clock on which every
// sleep passes at once, and recorded message boxes. Shared by the tests, the fuzz target and
// the benchmark.
#pragma once

#include <dlfcn.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "api/engine_host.h"
#include "api/pvr.h"
#include "dshow/graph.h"
#include "dshow/offscreen_renderers.h"
#include "graph/device_use.h"
#include "players/devices.h"
#include "players/factory.h"
#include "players/player.h"
#include "sim_boards.h"

namespace harness {

// Every sleep and wait passes at once; the time slept adds up.
class InstantClock final : public win::Clock {
 public:
  // Ticks are 100 nanoseconds long, as the division by 10000 in elapsed_ms() shows. Time stands
  // still between waits, so two reads with no wait between them are equal.
  int64_t now() override { return now_.load(); }
  int64_t system_time() override { return 134000000000000000LL + now_.load(); }
  // Moves the clock straight to the deadline and reports false without touching the condition
  // variable or the lock, so the caller's mutex stays held throughout. A deadline already past
  // leaves the time alone, which keeps the clock from running backwards, and INT64_MAX counts as
  // no deadline at all.
  bool wait_until(std::condition_variable&, std::unique_lock<std::mutex>&, int64_t deadline) override {
    if (deadline != INT64_MAX && deadline > now_.load()) now_.store(deadline);
    return false;
  }
  // Time slept since construction: one wait to kStart + 5000000 makes this 500.
  int64_t elapsed_ms() const { return (now_.load() - kStart) / 10000; }

 private:
  // One hour in ticks, so the clock does not begin at zero and code that subtracts a short span
  // from now() still gets a positive number.
  static constexpr int64_t kStart = 36000000000LL;
  std::atomic<int64_t> now_{kStart};
};

// Entry points looked up by name. They stay valid for the whole process, since the handle is never
// closed.
struct Library {
  void* handle = nullptr;
  pvr::IPvrHandler2Fn handler = nullptr;
  pvr::IPvrHandlerFn handler1 = nullptr;
  pvr::IPvrCreate2Fn create2 = nullptr;
  pvr::IPvrCreateFn create = nullptr;
  pvr::IPvrDestroyFn destroy = nullptr;
  pvr::AttachHostFn attach = nullptr;
};

// Loads the library on first use and hands out the same table afterwards; the static initialiser
// runs once even if several threads arrive together.
inline Library& Lib() {
  static Library lib = [] {
    Library l;
    // RTLD_NOW resolves the library's function references here, so a missing one fails the load
    // instead of a call in the middle of a test. RTLD_LOCAL keeps its symbols from serving
    // libraries loaded later.
    l.handle = dlopen(OSKAHDTV2_PATH, RTLD_NOW | RTLD_LOCAL);
    if (!l.handle) {
      std::fprintf(stderr, "cannot load %s: %s\n", OSKAHDTV2_PATH, dlerror());
      std::abort();
    }
    // A name that is not exported leaves its pointer null.
    auto sym = [&](const char* n) { return dlsym(l.handle, n); };
    l.handler = reinterpret_cast<pvr::IPvrHandler2Fn>(sym("IPvrHandler2"));
    l.handler1 = reinterpret_cast<pvr::IPvrHandlerFn>(sym("IPvrHandler"));
    l.create2 = reinterpret_cast<pvr::IPvrCreate2Fn>(sym("IPvr_Create2"));
    l.create = reinterpret_cast<pvr::IPvrCreateFn>(sym("IPvr_Create"));
    l.destroy = reinterpret_cast<pvr::IPvrDestroyFn>(sym("IPvr_Destroy"));
    l.attach = reinterpret_cast<pvr::AttachHostFn>(sym("OskaHdtv2_AttachHost"));
    return l;
  }();
  return lib;
}

// The calls the fakes saw, in order: "P:<slot> <id or value>", "T:...", "X:...".
struct Log {
  std::vector<std::string> lines;
  // While false, add() drops its lines, so a long run does not grow the vector.
  bool on = true;
  // Values come out as upper-case hex with no prefix or padding: ("T", "SetChannel", 14) becomes
  // "T:SetChannel E", and -1 cast to uint32_t becomes FFFFFFFF. Expected lines in tests must be
  // spelled the same way. Text beyond 63 characters is cut off.
  void add(const char* who, const char* what, uint32_t value) {
    if (!on) return;
    char line[64];
    std::snprintf(line, sizeof line, "%s:%s %X", who, what, value);
    lines.emplace_back(line);
  }
  bool has(const std::string& line) const {
    for (auto& l : lines)
      if (l == line) return true;
    return false;
  }
  // True when `want` appears in order (not necessarily adjacent).
  bool subsequence(const std::vector<std::string>& want) const {
    // Index of the next wanted line. One logged line satisfies at most one wanted entry, so
    // wanting the same line twice needs it logged twice; an empty list is always satisfied.
    size_t i = 0;
    for (auto& l : lines)
      if (i < want.size() && l == want[i]) ++i;
    return i == want.size();
  }
  size_t count(const std::string& prefix) const {
    size_t n = 0;
    // Searching backwards from position 0 can match only at the start, which makes this a
    // starts-with test. "P:Set" therefore counts both "P:SetInfo ..." and "P:SetPlayMode ...".
    for (auto& l : lines) n += l.rfind(prefix, 0) == 0;
    return n;
  }
};

// Answers the fakes give. They look here on every call, so a test may change a field midway and
// the next call sees it.
struct Config {
  int32_t renderResult = 0;
  int32_t pauseResult = 0;
  int32_t tunerChannelResult = 0;
  std::map<uint32_t, int32_t> setResults;   // per id, for SetInfo
  std::map<uint32_t, int32_t> getValues;    // per id, written by GetInfo
  std::map<uint32_t, int32_t> getResults;   // per id, returned by the get slots
  std::map<uint32_t, int32_t> tunerValues;  // per id, written by the tuner's GetInfo
  int32_t lockDigitalOn = 0;                 // modulation (2, 3, 4) that locks; 0 none
  int32_t channelTableAfterRounds = -1;      // 0xA0000C00 gives a count from this read on
  int renderFailures = 0;                    // how many Render calls fail first
};

// Declared ahead because the fakes hold a reference to it; their bodies that use its members come
// after World is complete.
struct World;

class FakePlayer final : public players::CPlayer {
 public:
  FakePlayer(World& w, players::PlayerClass c, IGraphBuilder* graph) : w_(w), class_(c), graph_(graph) {}
  ~FakePlayer() override;
  int32_t SetCallbackInterface(players::IPlayerCallback* cb) override;
  int32_t GetLastResult() override { return last_; }
  int32_t GetPlayerName(char* t) override {
    if (t) std::strcpy(t, players::PlayerClassName(class_));
    return 0;
  }
  // Lends the graph without adding a reference; World's ComPtr is what keeps it alive.
  int32_t GetGraph(IGraphBuilder** g) override {
    if (g) *g = graph_;
    return 0;
  }
  // Succeeds with code -1 and leaves the other fields of the event as the caller had them.
  int32_t GetEvent(players::PlayerEvent* e) override {
    if (e) e->code = -1;
    return 0;
  }
  int32_t GetState(int32_t* s) override {
    if (s) *s = state_;
    return 0;
  }
  int32_t GetVideoRenderer(IBaseFilter** r) override;
  int32_t IsRendered() override { return rendered_; }
  int32_t GetSourceType(int32_t* s) override {
    if (s) *s = 0;
    return 0;
  }
  int32_t SetPlayList(int32_t, const void* list) override;
  int32_t SetPlayMode(int32_t mode) override;
  int32_t SetRecordFile(int32_t mode, const char*) override;
  int32_t SetNotifyWindow(HWND) override { return 0; }
  int32_t Render() override;
  int32_t Run() override;
  int32_t Stop() override;
  int32_t Pause() override;
  int32_t GetPlaybackRate(int32_t* r) override {
    if (r) *r = 1000;
    return 0;
  }
  int32_t SetPlaybackRate(int32_t) override { return 0; }
  int32_t ChangeDecoder(int32_t, int32_t) override { return 0; }
  int32_t SetPreviewWindow(HWND) override { return 0; }
  int32_t SetWindowRect(int32_t, int32_t, int32_t, int32_t) override { return 0; }
  int32_t StillCapture(int32_t format, const char*) override;
  int32_t GetInfo(uint32_t id, void* v) override;
  int32_t SetInfo(uint32_t id, void* v) override;
  int32_t GetVideoInfo(uint32_t id, void* v) override;
  int32_t SetVideoInfo(uint32_t id, void* v) override;
  int32_t GetAudioInfo(uint32_t id, void* v) override;
  int32_t SetAudioInfo(uint32_t id, void* v) override;
  int32_t GetPositionInfo(uint32_t id, void* v) override;
  int32_t SetPositionInfo(uint32_t id, void* v) override;

  // Public so that a test can call into the engine as a real player would. Null until the engine
  // registers one.
  players::IPlayerCallback* callback = nullptr;

 private:
  // Shared body of the four get slots; the slot name only changes the logged line.
  int32_t Get(const char* slot, uint32_t id, void* v);
  World& w_;
  players::PlayerClass class_;
  IGraphBuilder* graph_;
  // last_ is set by Render, Run, Stop and Pause alone; the info slots return their results without
  // recording them here.
  int32_t last_ = 0, state_ = 0, rendered_ = 0, mode_ = 0;
  // Reads of 0xA0000C00 by this player, counted only while channelTableAfterRounds is not
  // negative. A newly made player starts again from zero.
  int32_t tableReads_ = 0;
};

class FakeTuner final : public players::CTuner {
 public:
  explicit FakeTuner(World& w, players::TunerKind k) : kind(k), w_(w) {}
  ~FakeTuner() override;
  int32_t GetLastError() override { return 0; }
  int32_t Park() override;
  int32_t GetChannel(int32_t* c) override {
    if (c) *c = channel_;
    return 0;
  }
  int32_t SetChannel(int32_t c) override;
  int32_t GetSignalType(int32_t* t) override {
    if (t) *t = 0;
    return 0;
  }
  int32_t SetSignalType(int32_t t) override;
  int32_t GetTunerInput(int32_t*) override { return 0; }
  int32_t SetTunerInput(int32_t) override { return 0; }
  // Answers 82 whatever SetCountry was given; a test checks the country through the log.
  int32_t GetCountry(int32_t* c) override {
    if (c) *c = 82;
    return 0;
  }
  int32_t SetCountry(int32_t c) override;
  int32_t GetMode(int32_t*) override { return 0; }
  int32_t SetMode(int32_t m) override;
  int32_t GetSignalStrength(int32_t* s, int32_t*) override {
    if (s) *s = 0;
    return 0;
  }
  int32_t GetScanSignalStrength(int32_t* s) override;
  int32_t GetBandwidth(int32_t*) override { return 0; }
  int32_t SetBandwidth(int32_t) override { return 0; }
  int32_t GetFrequencyInKhz(int32_t*) override { return 0; }
  int32_t SetFrequencyInKhz(int32_t) override { return 0; }
  int32_t IsChannelLocked(int32_t c, int32_t* r) override;
  // Returns 3 and writes neither bound, so the caller's variables keep their earlier values.
  int32_t GetChannelRange(int32_t*, int32_t*) override { return 3; }
  int32_t SetPowerDown(int32_t) override { return 0; }
  int32_t GetInfo(uint32_t id, void* v) override;
  int32_t SetInfo(uint32_t id, void* v) override;
  int32_t SetTuneCallback(players::TuneCallback r, void* c) override;
  players::TunerKind kind;

 private:
  int32_t Reading() const;
  World& w_;
  // modulation_ follows what the engine writes under 0xA0000504 and decides, through Reading(),
  // whether the tuner seems locked.
  int32_t channel_ = 0, modulation_ = 4;
};

class FakeXbar final : public players::IAnalogXbar {
 public:
  explicit FakeXbar(World& w) : w_(w) {}
  int32_t ConnectTuner(IBaseFilter*) override;
  int32_t Route(int32_t input) override;
  int32_t GetLastResult() override { return 0; }
  int32_t Mute(int32_t) override { return 0; }
  int32_t GetInfo(uint32_t id, void* v) override;
  int32_t SetInfo(uint32_t id, void* v) override;

 private:
  World& w_;
};

// One test's engine host: boards, fakes and recorded facts.
struct World {
  Log log;
  Config config;
  InstantClock clock;
  players::CKeptDesktop desktop;
  std::vector<std::string> boxes;
  std::vector<players::PlayerClass> made;   // classes asked for, in order
  std::vector<simboards::Board> boards;
  // Further devices the host lists beside the boards' (a tape deck in the video input category).
  dshow::DeviceProvider moreDevices;
  uint32_t productNumber = 0;               // 0: the family's default row
  bool hostProductNumbers = true;           // false: the host names none (the boards' own count)
  DWORD osVersion = 0x200600;
  DWORD directX = (9u << 16) | 3;
  uint64_t freeBytes = 0;
  // Indexed by class. A set entry makes that class's factory return null, though the request is
  // still added to `made`.
  bool absent[static_cast<int>(players::PlayerClass::Count)] = {};
  FakePlayer* player = nullptr;             // the live one
  // Filled by a raw copy from the pointer passed under 0xA0004002, so the order and size of these
  // two members must match the engine's record.
  struct {
    void (*routine)(void* engine, int32_t command, void* pointer);
    void* engine;
  } dmbRoutine{};                            // what the T-DMB player was given
  bool realDisk = false;                     // free space from the file system itself
  FakeTuner* tuner = nullptr;
  int tunersMade = 0, tunersDeleted = 0;
  ComPtr<IGraphBuilder> graph;
  ComPtr<IBaseFilter> renderer;

  // Writes the boards' driver data and creates the graph and renderer before attaching, so that
  // all of it is in place once the engine can reach this host. The default is a single board.
  explicit World(std::vector<simboards::Board> b = {{0, "3&1", 1, 0, true}}) : boards(std::move(b)) {
    simboards::WriteDriverData(boards);
    dshow::CreateFilterGraph(nullptr, iid_of<IGraphBuilder>, graph.put_void());
    dshow::CreateOffscreenVideoRenderer(nullptr, iid_of<IBaseFilter>, renderer.put_void());
    Attach();
  }
  // Engines go first, while the host is still attached: deleting their fakes writes to the log and
  // clears `player` and `tuner`. Only then is the host detached, because its callbacks hold a
  // pointer to this World.
  ~World() {
    // Whatever a failed test left behind goes too.
    for (int i = 0; i < pvr::kMaxInstances; ++i) Lib().handler(i, pvr::PVR_DESTROY, 0);
    Lib().attach(nullptr);
  }

  // Hands the engine a host whose callbacks mostly read World when called, so osVersion, directX,
  // freeBytes, productNumber and absent may change at any time. The boards, moreDevices, realDisk
  // and hostProductNumbers are read here once; after changing one of those, call Attach() again.
  void Attach() {
    pvr::EngineHost host;
    host.clock = &clock;
    // Records "caption: text" and answers 1 at once, so no test waits for a user.
    host.messageBox = [this](const win::MessageBoxRequest& r) {
      boxes.push_back(r.caption + ": " + r.text);
      return 1;
    };
    host.osVersion = [this] { return osVersion; };
    host.directXVersion = [this](DWORD* v, char* text, int size) {
      if (v) *v = directX;
      // The high word is the major version, the next byte the minor, and a nonzero low byte adds a
      // "c": the default (9 << 16) | 3 prints as "9.0c", while (9 << 16) | 0x100 prints as "9.1".
      if (text && size > 0)
        std::snprintf(text, static_cast<size_t>(size), "%u.%u%s", directX >> 16, (directX >> 8) & 0xFF,
                      (directX & 0xFF) ? "c" : "");
      return S_OK;
    };
    if (!realDisk)
      host.diskSpace = [this](const std::string&) -> std::optional<win::DiskSpace> {
        // Zero means that the query itself yields nothing, not that the disk is full; use a small
        // number such as 1 for a nearly full disk.
        if (!freeBytes) return std::nullopt;
        return win::DiskSpace{freeBytes, freeBytes, freeBytes};
      };
    // Tests may pass made-up handles: any value except null and 0xDEAD passes for a live window,
    // and 0xDEAD plays the handle that is not one.
    host.isWindow = [](HWND h) { return h != nullptr && reinterpret_cast<uintptr_t>(h) != 0xDEAD ? TRUE : FALSE; };
    auto boardsCopy = boards;
    // Extra devices are appended after the boards' own, so the boards keep their positions in the
    // list for each category.
    host.devices = [boardsCopy, more = moreDevices](REFCLSID c) {
      auto list = simboards::Devices(boardsCopy, c);
      if (more)
        for (auto& d : more(c)) list.push_back(std::move(d));
      return list;
    };
    if (hostProductNumbers) host.productNumber = [this](const graph::AdapterRecord&) { return productNumber; };
    for (int i = 0; i < static_cast<int>(players::PlayerClass::Count); ++i) {
      // Captured by value below, so each factory keeps its own class when the loop moves on.
      auto c = static_cast<players::PlayerClass>(i);
      host.players[i] = [this, c](const players::PlayerArgs&) -> players::CPlayer* {
        // Noted before the `absent` test, so a refused request shows up as well.
        made.push_back(c);
        if (absent[static_cast<int>(c)]) return nullptr;
        // World keeps only a plain pointer to the newest player and does not delete it; the fake's
        // destructor clears the pointer.
        player = new FakePlayer(*this, c, graph.get());
        return player;
      };
    }
    host.tuner = [this](players::TunerKind k, const players::TunerArgs&) -> players::CTuner* {
      ++tunersMade;
      tuner = new FakeTuner(*this, k);
      return tuner;
    };
    host.xbar = [this](IGraphBuilder*, const char*) -> players::IAnalogXbar* { return new FakeXbar(*this); };
    host.desktop = &desktop;
    Lib().attach(&host);
  }

  // Count stands for "none asked for yet".
  players::PlayerClass last() const { return made.empty() ? players::PlayerClass::Count : made.back(); }
};

// ---- fakes ----

inline FakePlayer::~FakePlayer() {
  w_.log.add("P", "Delete", static_cast<uint32_t>(class_));
  // An older player deleted after its successor was made must not wipe the pointer to the new one.
  if (w_.player == this) w_.player = nullptr;
}
inline int32_t FakePlayer::SetCallbackInterface(players::IPlayerCallback* cb) {
  w_.log.add("P", "Callback", cb != nullptr);
  // A null callback is refused with 6, and one registered earlier stays in place.
  if (!cb) return 6;
  callback = cb;
  return 0;
}
inline int32_t FakePlayer::GetVideoRenderer(IBaseFilter** r) {
  if (r) *r = w_.renderer.get();
  return 0;
}
inline int32_t FakePlayer::SetPlayList(int32_t, const void* list) {
  int32_t n = 0;
  // Only the first four bytes of the list are looked at, and they go into the log as its value; a
  // null list logs 0.
  if (list) std::memcpy(&n, list, 4);
  w_.log.add("P", "SetPlayList", static_cast<uint32_t>(n));
  return 0;
}
inline int32_t FakePlayer::SetPlayMode(int32_t mode) {
  mode_ = mode;
  w_.log.add("P", "SetPlayMode", static_cast<uint32_t>(mode));
  return 0;
}
inline int32_t FakePlayer::SetRecordFile(int32_t mode, const char*) {
  w_.log.add("P", "SetRecordFile", static_cast<uint32_t>(mode));
  // Repeats the outcome of the latest graph call: after a Render that failed with 18, this returns
  // 18 too.
  return last_;
}
inline int32_t FakePlayer::Render() {
  w_.log.add("P", "Render", 0);
  // With renderFailures at 2, the first two calls return 18 and the third returns renderResult.
  // This lets a test exercise retries.
  if (w_.config.renderFailures > 0) {
    --w_.config.renderFailures;
    return last_ = 18;
  }
  last_ = w_.config.renderResult;
  rendered_ = last_ == 0;
  return last_;
}
inline int32_t FakePlayer::Run() {
  w_.log.add("P", "Run", 0);
  state_ = players::kGraphRunning;
  return last_ = 0;
}
inline int32_t FakePlayer::Stop() {
  w_.log.add("P", "Stop", 0);
  state_ = players::kGraphStopped;
  // After a stop, IsRendered() answers 0 until Render succeeds again; Run alone does not bring it
  // back.
  rendered_ = 0;
  return last_ = 0;
}
inline int32_t FakePlayer::Pause() {
  w_.log.add("P", "Pause", 0);
  // A configured failure wins over the state checks and leaves the state unchanged.
  if (w_.config.pauseResult) return last_ = w_.config.pauseResult;
  if (state_ == players::kGraphStopped) return last_ = 21;
  // Pause is a toggle: called while running it pauses, called again it resumes. From the stopped
  // state it has already returned 21 above.
  state_ = state_ == players::kGraphPaused ? players::kGraphRunning : players::kGraphPaused;
  return last_ = 0;
}
inline int32_t FakePlayer::StillCapture(int32_t format, const char*) {
  w_.log.add("P", "StillCapture", static_cast<uint32_t>(format));
  return 0;
}
inline int32_t FakePlayer::Get(const char* slot, uint32_t id, void* v) {
  w_.log.add("P", slot, id);
  // This id is answered from the read counter alone; getValues and getResults are not consulted
  // for it.
  if (id == 0xA0000C00 && v) {
    // The counter is compared before it is raised: with channelTableAfterRounds at 2, reads one
    // and two give 0 and the third gives 3. At 0 the first read already gives 3, and at -1 none
    // does.
    int32_t count = (w_.config.channelTableAfterRounds >= 0 && tableReads_++ >= w_.config.channelTableAfterRounds) ? 3 : 0;
    std::memcpy(v, &count, 4);
    return 0;
  }
  auto it = w_.config.getValues.find(id);
  // The value and the result are looked up separately, so a call can write a value and still
  // return an error. An id without an entry leaves the caller's buffer as it was.
  if (it != w_.config.getValues.end() && v) std::memcpy(v, &it->second, 4);
  auto r = w_.config.getResults.find(id);
  return r == w_.config.getResults.end() ? 0 : r->second;
}
inline int32_t FakePlayer::GetInfo(uint32_t id, void* v) { return Get("GetInfo", id, v); }
inline int32_t FakePlayer::GetVideoInfo(uint32_t id, void* v) { return Get("GetVideoInfo", id, v); }
inline int32_t FakePlayer::GetAudioInfo(uint32_t id, void* v) { return Get("GetAudioInfo", id, v); }
inline int32_t FakePlayer::GetPositionInfo(uint32_t id, void* v) { return Get("GetPositionInfo", id, v); }
inline int32_t FakePlayer::SetInfo(uint32_t id, void* v) {
  w_.log.add("P", "SetInfo", id);
  // The record is copied even when setResults makes this call return an error.
  if (id == 0xA0004002 && v) std::memcpy(&w_.dmbRoutine, v, sizeof w_.dmbRoutine);
  auto it = w_.config.setResults.find(id);
  return it == w_.config.setResults.end() ? 0 : it->second;
}
inline int32_t FakePlayer::SetVideoInfo(uint32_t id, void*) {
  w_.log.add("P", "SetVideoInfo", id);
  return 0;
}
inline int32_t FakePlayer::SetAudioInfo(uint32_t id, void*) {
  w_.log.add("P", "SetAudioInfo", id);
  return 0;
}
inline int32_t FakePlayer::SetPositionInfo(uint32_t id, void*) {
  w_.log.add("P", "SetPositionInfo", id);
  return 0;
}

inline FakeTuner::~FakeTuner() {
  ++w_.tunersDeleted;
  w_.log.add("T", "Delete", 0);
  if (w_.tuner == this) w_.tuner = nullptr;
}
inline int32_t FakeTuner::Park() {
  w_.log.add("T", "Park", 0);
  return 0;
}
inline int32_t FakeTuner::SetChannel(int32_t c) {
  w_.log.add("T", "SetChannel", static_cast<uint32_t>(c));
  // The channel is stored whatever result the test configured, so GetChannel reports it even after
  // a failed tune.
  channel_ = c;
  return w_.config.tunerChannelResult;
}
inline int32_t FakeTuner::SetSignalType(int32_t t) {
  w_.log.add("T", "SetSignalType", static_cast<uint32_t>(t));
  return 0;
}
inline int32_t FakeTuner::SetCountry(int32_t c) {
  w_.log.add("T", "SetCountry", static_cast<uint32_t>(c));
  return 0;
}
inline int32_t FakeTuner::SetMode(int32_t m) {
  w_.log.add("T", "SetMode", static_cast<uint32_t>(m));
  return 0;
}
// A match gives 0x1003C, the lock bit 0x10000 with a strength of 60; otherwise 12 without the bit.
// With lockDigitalOn at 3, the engine sees a lock only after setting the modulation to 3.
inline int32_t FakeTuner::Reading() const {
  return w_.config.lockDigitalOn == modulation_ ? (0x10000 | 60) : 12;
}
inline int32_t FakeTuner::GetScanSignalStrength(int32_t* s) {
  // Logs the modulation in force, not the strength, so a test can follow the order in which a scan
  // tries them.
  w_.log.add("T", "GetScanSignalStrength", static_cast<uint32_t>(modulation_));
  if (s) *s = Reading();
  return 0;
}
inline int32_t FakeTuner::IsChannelLocked(int32_t c, int32_t* r) {
  // Packs the modulation above the low 16 bits and the channel into them: modulation 4 on channel
  // 14 logs "T:IsChannelLocked 4000E".
  w_.log.add("T", "IsChannelLocked", static_cast<uint32_t>(modulation_ << 16 | c));
  if (r) *r = Reading();
  return 0;
}
inline int32_t FakeTuner::GetInfo(uint32_t id, void* v) {
  w_.log.add("T", "GetInfo", id);
  if (id == 0xA0000504 && v) std::memcpy(v, &modulation_, 4);
  // A tunerValues entry for 0xA0000504 overrides what the engine reads, while Reading() goes on
  // using modulation_.
  auto it = w_.config.tunerValues.find(id);
  if (it != w_.config.tunerValues.end() && v) std::memcpy(v, &it->second, 4);
  return 0;
}
inline int32_t FakeTuner::SetInfo(uint32_t id, void* v) {
  w_.log.add("T", "SetInfo", id);
  if (id == 0xA0000504 && v) std::memcpy(&modulation_, v, 4);
  return 0;
}
inline int32_t FakeTuner::SetTuneCallback(players::TuneCallback r, void*) {
  // Logs 1 for a routine and 0 for null. The routine is not kept, so this fake never calls it.
  w_.log.add("T", "SetTuneCallback", r != nullptr);
  return 0;
}

inline int32_t FakeXbar::ConnectTuner(IBaseFilter*) {
  w_.log.add("X", "ConnectTuner", 0);
  return 0;
}
inline int32_t FakeXbar::Route(int32_t input) {
  w_.log.add("X", "Route", static_cast<uint32_t>(input));
  return 0;
}
// Writes nothing through the pointer, so the caller's preset value survives the call.
inline int32_t FakeXbar::GetInfo(uint32_t id, void*) {
  w_.log.add("X", "GetInfo", id);
  return 0;
}
inline int32_t FakeXbar::SetInfo(uint32_t id, void*) {
  w_.log.add("X", "SetInfo", id);
  return 0;
}

// ---- calls through the handler ----

struct Engine {
  // Instance number used by the calls below; -1 until Create() succeeds and again after Destroy().
  int32_t index = -1;
  int32_t Call(int32_t command, intptr_t param = 0) { return Lib().handler(index, command, param); }
  // The create command goes through entry 0, whatever `index` holds. On success the entries are
  // asked in turn until one answers with the new instance's number; on failure `index` keeps its
  // old value.
  int32_t Create(uint32_t createWord = 0, int32_t channel = 2) {
    pvr::PvrCreateRecord r{createWord, channel};
    int32_t result = Lib().handler(0, pvr::PVR_CREATE, reinterpret_cast<intptr_t>(&r));
    // Any live entry answers the last index.
    for (int i = 0; result == 0 && i < pvr::kMaxInstances; ++i)
      if (Lib().handler(i, pvr::PVR_GET_INSTANCE, reinterpret_cast<intptr_t>(&index)) == 0) break;
    return result;
  }
  // May be called twice, as the second call finds -1 and does nothing. There is no destructor, so
  // an engine left open lasts until World's destructor.
  void Destroy() {
    if (index >= 0) Call(pvr::PVR_DESTROY);
    index = -1;
  }
  // Passes the address of the local copy, so anything the engine writes back is lost. Use SetPtr
  // when the engine needs the test's own memory.
  int32_t Set(uint32_t id, int32_t value) {
    pvr::PvrInfoArgs a{id, &value};
    return Call(pvr::PVR_SET_INFO, reinterpret_cast<intptr_t>(&a));
  }
  int32_t SetPtr(uint32_t id, void* value) {
    pvr::PvrInfoArgs a{id, value};
    return Call(pvr::PVR_SET_INFO, reinterpret_cast<intptr_t>(&a));
  }
  int32_t Get(uint32_t id, void* value) {
    pvr::PvrInfoArgs a{id, value};
    return Call(pvr::PVR_GET_INFO, reinterpret_cast<intptr_t>(&a));
  }
  // Ignores the result code. If the engine writes nothing, the preset comes back, so 0x5A5A5A5A
  // tells an untouched value from a real zero.
  int32_t GetInt(uint32_t id, int32_t preset = 0x5A5A5A5A) {
    int32_t v = preset;
    Get(id, &v);
    return v;
  }
  int32_t Motion() {
    // Stays -1 when the handler writes no motion value.
    int32_t m = -1;
    Call(pvr::PVR_GET_MOTION, reinterpret_cast<intptr_t>(&m));
    return m;
  }
};

}  // namespace harness
