/*
 * Builds, tunes and runs a DirectShow graph for T-DMB services. Capture feeds a tee: one branch
 * goes through the time-shift ring to a parser with video and audio decoders, or to a MUSICAM
 * decoder for service type 3, and the other goes to the dump filter that writes recordings. Render
 * joins the filters but leaves the graph stopped; Tune sets the frequency and runs it. Callers
 * mostly steer the player by numeric ids through SetInfo and GetInfo, which hold lock_ while they
 * work on the shared filters, service table and frequency. The channel groups must arrive before a
 * channel number, and a service table is loaded only for a channel set after Render.
 */
#include "players/dmb_player.h"

#include <algorithm>
#include <cstdio>
#include <atomic>
#include <cstring>

#include "dshow/guids.h"
#include "dshow/offscreen_renderers.h"
#include "dshow/video_renderers.h"
#include "graph/dshow_helper.h"
#include "players/factory.h"
#include "registry/registry.h"
#include "tdmb/dmbaudio.h"
#include "tdmb/tdmb_demux.h"
#include "tdmb/tdmb_vdec.h"
#include "timeshift/itimeshift.h"
#include "tsdump/oskadump.h"
#include "ks/tvtuner.h"
#include "win/clock.h"

namespace players {

namespace {

constexpr CLSID kDmbAudio = guid("A216F52B-FB92-4892-8217-27A1637DE7E5");
constexpr GUID kPropsetTuner = guid("6A2E0605-28E4-11D0-A18C-00A0C9118956");
constexpr char kDataKey[] = "Software\\velmo\\OskaHDTV\\data";
constexpr int32_t errNoTuner = 13;
constexpr int32_t errNoCapture = int32_t(0xC0000003);
// Compared with an id whose low byte is masked off, so it stands for 0xA0000500 to 0xA00005FF.
constexpr uint32_t kTunerClass = 0xA0000500;

// Shared by every instance: the last quality word the signal read gave.
std::atomic<int32_t> g_quality{0};

// Reads into a local block and copies it out only once it has passed the checks, so a failed read
// leaves the caller's table as it was.
bool ReadServiceTable(const char* name, vantra::psi::VirtualChannelBlock& out) {
  HKEY key = nullptr;
  if (RegOpenKeyEx(HKEY_CURRENT_USER, kDataKey, 0, KEY_READ, &key) != ERROR_SUCCESS) return false;
  vantra::psi::VirtualChannelBlock block{};
  // size goes in as the room in the block and comes back as the length of the stored value, which
  // is how a shorter table is recognised below.
  DWORD type = 0, size = sizeof block;
  const LONG r = RegQueryValueEx(key, name, nullptr, &type, reinterpret_cast<BYTE*>(&block), &size);
  RegCloseKey(key);
  // A table from the registry is outside input: the whole block and a count it can hold.
  if (r != ERROR_SUCCESS || type != REG_BINARY || size != sizeof block || block.count > 100) return false;
  out = block;
  return true;
}

}  // namespace

// Each set bit of the low seven adds three channels 1728 kHz apart, and bit k shifts them by k
// times 6000 kHz. Numbering starts at 1 and closes up over unset bits: mask 5 (bits 0 and 2) gives
// 175280, 177008 and 178736 as channels 1 to 3, then 187280, 189008 and 190736 as 4 to 6. All
// seven bits give 21 channels, which is why SetPsiInfo accepts indexes below 22. An empty mask
// gives the range 0 to 0.
DmbChannelTable BuildDmbChannelTable(uint32_t groupMask) {
  DmbChannelTable t;
  int n = 0;
  for (uint32_t k = 0; k < 7; ++k) {
    if (!(groupMask & (1u << k))) continue;
    for (uint32_t base : {175280u, 177008u, 178736u}) t.kHz[++n] = base + 6000 * k;
  }
  t.minimum = n ? 1 : 0;
  t.maximum = n;
  return t;
}

// Goes through the filter's kernel streaming property set. The error return means that the filter
// offers no such interface.
int32_t SetTunerFrequency(IBaseFilter* tuner, uint32_t value) {
  auto props = ComPtr<IBaseFilter>(tuner).as<IKsPropertySet>();
  if (!props) return errIntefaceCreationFailed;
  // The 56 bytes are laid out as the tuner's frequency property structure: a 24-byte KSPROPERTY
  // header, then the property's own fields with the frequency first. The instance data passed to
  // Set therefore starts at offset 24 and is 56 - 24 = 32 bytes long.
  uint8_t buffer[56] = {};
  std::memcpy(buffer + 24, &value, 4);
  props->Set(kPropsetTuner, 4, buffer + 24, 32, buffer, sizeof buffer);
  return 0;
}

CDmbPlayer::CDmbPlayer(int32_t dependent, int32_t adapter) : CTsStreamPlayer(adapter, 0), dependent_(dependent) {
  playerKind_ = 9;
  std::snprintf(name_, sizeof name_, "%s", "DmbPlayer");
}

CDmbPlayer::~CDmbPlayer() {
  // The parser may hold a listener that points at this object, so the filters are released here,
  // while the members that the listener uses still exist.
  std::lock_guard g(lock_);
  ReleaseDmbFilters();
}

// ---- the parser's interface ----

int32_t CDmbPlayer::ParserSet(uint32_t code, void* value) {
  // Without a parser in the graph the call does nothing and still gives 0, so callers may use it
  // at any stage of building or teardown.
  if (auto s = parser_.as<IDMBSystem>()) s->SetInfo(code, value);
  return 0;
}

// The result is 0 with or without a parser; without one, value keeps what the caller put there.
int32_t CDmbPlayer::ParserGet(uint32_t code, void* value) {
  if (auto s = parser_.as<IDMBSystem>()) s->GetInfo(code, value);
  return 0;
}

// ---- graph ----

bool CDmbPlayer::DmbFail(const char* text) {
  // Gives false so that a build step can report, clean up and leave in one return statement. All
  // of the player's filters go, including those that earlier steps added, so a failed build leaves
  // no half-joined chain behind.
  Report(text);
  ReleaseDmbFilters();
  return false;
}

void CDmbPlayer::ReleaseDmbFilters() {
  // Has to come before the loop: it reaches the parser through parser_, and the listener carries a
  // pointer to this player. The list below includes tuner_ and capture_, while source_ is a
  // separate reference and is kept.
  DropPcrListener();
  for (ComPtr<IBaseFilter>* f : {&tuner_, &capture_, &videoRenderer_, &overlayMixer_, &videoDecoder_, &audioRenderer_,
                                 &audioDecoder_, &tee_, &tsDump_, &timeShift_, &parser_, &null1_, &null2_})
    RemoveFilter(*f);
}

// The front half that the other Render4 methods build on; they expect timeShift_ and tsDump_ to be
// in place. The ring takes the tee's first output and the dump its second, the order that
// TellParserRecording relies on.
bool CDmbPlayer::Render4DmbCapture() {
  if (!graph_) {
    error_ = errDecoderRenderingFailed;
    return false;
  }
  graph::CDShowHelper h(graph_.get());
  if (!h.AddFilterEx(CLSID_VelmoInfTee, "Velmo InfTee", tee_.put(), 0)) return DmbFail("Adding InfTee failed");
  if (!h.AddFilterEx(CLSID_OskaTimeShift, "Velmo TimeShift", timeShift_.put(), 0))
    return DmbFail("Adding timeshift Filter failed");
  if (!h.AddFilterEx(CLSID_OskaDump, "Velmo Dump", tsDump_.put(), 0)) return DmbFail("Adding Dump failed");
  if (!h.ConnectByIndex(capture_.get(), 0, tee_.get(), 0)) return DmbFail("Connect caputer filter to infTee filter failed");
  if (!h.Connect(tee_.get(), "Output1", timeShift_.get(), "Input", 0))
    return DmbFail("Connect InfTee filter to timeshift filter failed");
  if (auto ts = timeShift_.as<ITimeShift>()) ts->SetBufferMode(3);
  if (!h.Connect(tee_.get(), "Output2", tsDump_.get(), "Input", 0))
    return DmbFail("Connect tee filter to File Dump filter failed");
  return true;
}

// The parser behind the time-shift ring. The ring paces its reads by the service's clock (a
// position behind live stays as far behind, and what it reports is what is shown); the parser
// reads the service's programme map and hands its clock PID on as it arrives.
bool CDmbPlayer::AddParserBehindRing() {
  graph::CDShowHelper h(graph_.get());
  if (!h.AddFilterEx(CLSID_OskaDmbSystemParser, "Oska DMB System Parser", parser_.put(), 0))
    return DmbFail("Adding DMB System Parser failed");
  if (!h.Connect(timeShift_.get(), "Output", parser_.get(), "DMB In", 0))
    return DmbFail("Connect timeshift filter to DMB system parser failed");
  DmbPcrListener listener{[](void* context, uint16_t pid) {
                            // The parser's input thread: the ring stores the PID, nothing waits.
                            auto* self = static_cast<CDmbPlayer*>(context);
                            // lock_ is not taken here: the player stops the graph while holding
                            // it, and a stop that waits for this thread would then never return.
                            if (auto ts = self->timeShift_.as<ITimeShift>()) ts->SetPcrPid(pid);
                          },
                          this};
  ParserSet(kDmbSetPcrListener, &listener);
  // A parser can be added while a recording is already on, for instance when the graph is rebuilt
  // for another service, so each new one is told the present state.
  TellParserRecording();
  return true;
}

// A recorder shares the capture's thread with the preview: the tee hands each sample to the
// preview first, so a parser holding that thread while its queues are full would hold the
// recording too. With one recording the parser's live input waits only a bounded time and
// lets the preview drop instead.
void CDmbPlayer::TellParserRecording() {
  uint32_t on = recording_ ? 1 : 0;
  ParserSet(kDmbSetRecording, &on);
}

int32_t CDmbPlayer::EnableFileRecord(bool on) {
  // Stop comes here with lock_ already held, so lock_ has to be a recursive mutex.
  std::lock_guard g(lock_);
  const int32_t r = CTsStreamPlayer::EnableFileRecord(on);
  // Follows the base call because it sends recording_ as it then stands, not the value that was
  // asked for.
  TellParserRecording();
  return r;
}

// A parser leaving the graph no longer calls into the player.
void CDmbPlayer::DropPcrListener() {
  DmbPcrListener none{nullptr, nullptr};
  ParserSet(kDmbSetPcrListener, &none);
}

// Joins two chains to the parser, video through the chosen renderer and audio to DirectSound.
// Render4DmbCapture must have run first, as the parser hangs on the ring's output. A failed
// connection takes out the front half too, through DmbFail.
bool CDmbPlayer::Render4DmbVideo() {
  if (!graph_ || !capture_) {
    error_ = errDecoderRenderingFailed;
    return false;
  }
  graph::CDShowHelper h(graph_.get());
  if (!AddParserBehindRing()) return false;
  // The DMB video decoder in every decoder mode: it takes the parser's H.264 access units.
  if (!h.AddFilterEx(CLSID_VelmoDmbVideo, "Velmo DMB Video", videoDecoder_.put(), 0))
    return DmbFail("Adding DMB video deocder failed");
  if (!h.Connect(parser_.get(), "Video Out", videoDecoder_.get(), "XForm In", 0))
    return DmbFail("Connect DMB system parser to video decoder failed.\n");
  if (!AddDmbRenderer("XForm Out")) return false;
  if (!h.AddFilterEx(kDmbAudio, "Velmo DMB Audio", audioDecoder_.put(), 0))
    return DmbFail("Adding DMB Audio Decoder failed");
  if (!h.AddFilterEx(CLSID_DSoundRender, "Default DirectSound Device", audioRenderer_.put(), 0))
    return DmbFail("Adding audio renderer failed");
  if (!h.Connect(parser_.get(), "Audio Out", audioDecoder_.get(), "XForm In", 0))
    return DmbFail("Connect DMB system parser to audio decoder failed.\n");
  if (!h.ConnectByIndex(audioDecoder_.get(), 0, audioRenderer_.get(), 0))
    return DmbFail("Connect audio decoder to audio renderer failed.\n");
  return true;
}

// Builds a graph that records without showing anything. Format 20 keeps the ring and parser; other
// formats write the captured stream straight to the dump filter.
bool CDmbPlayer::Render4DmbRecord() {
  if (!graph_ || !capture_) {
    error_ = errDecoderRenderingFailed;
    return false;
  }
  graph::CDShowHelper h(graph_.get());
  if (tvFormat_ != 20) {
    // Taking the tee out frees both the capture's output pin and the dump's input pin, which the
    // direct connection below needs.
    RemoveFilter(tee_);
    RemoveFilter(timeShift_);
    if (!h.ConnectByIndex(capture_.get(), 0, tsDump_.get(), 0))
      return DmbFail("Connect capture filter to dump filter failed");
    EnableFileRecord(true);
    return true;
  }
  if (!AddParserBehindRing()) return false;
  // The parser is kept because it hands the ring its clock PID. Its two outputs end in null
  // renderers, which discard the samples, so nothing is decoded.
  if (!h.AddFilterEx(CLSID_NullRenderer, "Null Renderer", null1_.put(), 0)) return DmbFail("Adding null renderer1 failed");
  if (!h.AddFilterEx(CLSID_NullRenderer, "Null Renderer 2", null2_.put(), 0))
    return DmbFail("Adding null renderer2 failed");
  if (!h.Connect(parser_.get(), "Video Out", null1_.get(), "In", 0))
    return DmbFail("Connect DMB system parser to video decoder failed.\n");
  if (!h.Connect(parser_.get(), "Audio Out", null2_.get(), "In", 0))
    return DmbFail("Connect DMB system parser to audio decoder failed.\n");
  return true;
}

// The renderer the VMR flag chooses: the mixing renderer, or the overlay mixer, followed by the
// old renderer when the mixer has an output (this system's mixer draws the picture itself
// when it has none, and then stays the renderer).
bool CDmbPlayer::AddDmbRenderer(const char* decoderOut) {
  // decoderOut matters only on the overlay mixer path; the other path takes the decoder's first
  // output by index.
  graph::CDShowHelper h(graph_.get());
  if (rendererFlag_) {
    if (!h.AddFilterEx(CLSID_VideoRendererDefault, "Video Renderer", videoRenderer_.put(), 0))
      return DmbFail("Adding vmr renderer failed");
    // By its first input: the class's pin is "VMR Input0" on some systems, "Input" on this one.
    if (!h.ConnectByIndex(videoDecoder_.get(), 0, videoRenderer_.get(), 0))
      return DmbFail("Connect video decoder to video renderer failed.\n");
    return true;
  }
  if (!h.AddFilterEx(CLSID_OverlayMixer, "Overlay Mixer", overlayMixer_.put(), 0))
    return DmbFail("Adding overlay mixer failed");
  if (!h.Connect(videoDecoder_.get(), decoderOut, overlayMixer_.get(), "Input0", 0))
    return DmbFail("Connect video decoder to overlay mixer failed.\n");
  ComPtr<IPin> out;
  if (!h.FindPin(overlayMixer_.get(), PINDIR_OUTPUT, "Output", out.put(), 0) || !out) {
    // The reference moves to videoRenderer_, which ChangeDmbRenderer requires before it will swap
    // anything, and overlayMixer_ is emptied so that one filter is not held under two names.
    videoRenderer_ = overlayMixer_;
    overlayMixer_.reset();
    return true;
  }
  if (!h.AddFilterEx(CLSID_VideoRenderer, "Video Renderer", videoRenderer_.put(), 0))
    return DmbFail("Adding video renderer failed");
  if (!h.Connect(overlayMixer_.get(), "Output", videoRenderer_.get(), "Input", 0))
    return DmbFail("Connect overlay mixer to renderer failed");
  return true;
}

// A new VMR flag: a rendered video path gets the other renderer, the graph running again as
// it ran.
int32_t CDmbPlayer::ChangeDmbRenderer(int32_t vmr) {
  if (vmr == rendererFlag_) return 0;
  // The flag is stored even when no video path exists yet; the next AddDmbRenderer then follows
  // it.
  rendererFlag_ = requestedRenderer_ = vmr;
  if (!graph_ || !videoDecoder_ || !videoRenderer_) return 0;
  const int32_t state = GraphState();
  // DirectShow filters are rejoined with the graph stopped, so the old state is noted first and
  // restored after the swap. If the new renderer fails, DmbFail has already removed the filters
  // and the graph is not started again.
  if (state != kGraphStopped) StopGraph();
  RemoveFilter(videoRenderer_);
  RemoveFilter(overlayMixer_);
  if (!AddDmbRenderer("XForm Out")) return error_ ? error_ : errDecoderRenderingFailed;
  if (state == kGraphRunning) RunGraph();
  if (state == kGraphPaused) PauseGraph();
  return 0;
}

// The audio service: the MUSICAM decoder straight behind the time-shift filter.
bool CDmbPlayer::Render4Dab() {
  graph::CDShowHelper h(graph_.get());
  if (!h.AddFilterEx(CLSID_OskaMusicamDecoder, "Oska Musicam Decoder Filter", audioDecoder_.put(), 0))
    return DmbFail("Adding DAB audio decoder failed");
  if (!h.AddFilterEx(CLSID_DSoundRender, "Default DirectSound Device", audioRenderer_.put(), 0))
    return DmbFail("Adding audio renderer failed");
  if (!h.Connect(timeShift_.get(), "Output", audioDecoder_.get(), "XForm In", 0))
    return DmbFail("Connect timeshift filter to DAB decoder filter failed");
  if (!h.ConnectByIndex(audioDecoder_.get(), 0, audioRenderer_.get(), 0))
    return DmbFail("Connect DAB decoder filter to audio renderer failed");
  // ChangeFilterGraph calls this method without going through Render, so the preview settings are
  // applied here as well as there.
  SetPreviewParams();
  return true;
}

// Gives 0 on success and otherwise an error code, which is also kept in error_. The graph is only
// built here, and Tune gives it its first run. A tuner or capture filter that is already held is
// reused.
int32_t CDmbPlayer::Render() {
  std::lock_guard g(lock_);
  if (!graph_) graph::CDShowHelper::CreateFilterGraph(graph_.put());
  if (!graph_) return error_ = errDecoderRenderingFailed;
  graph::CDShowHelper h(graph_.get());
  // With a tuner callback the caller does the tuning, so no tuner filter is added. The callback
  // therefore has to be set before this point.
  if (!callback_.function && !tuner_) {
    // The record was copied as it came through SetInfo, so the path is terminated here before it
    // is read as a string.
    tvTuner_.devicePath[sizeof tvTuner_.devicePath - 1] = 0;
    if (!h.AddKsFilter2(KSCATEGORY_TVTUNER, tvTuner_.devicePath, tuner_.put(), 1, 0) || !tuner_)
      return error_ = errNoTuner;
  }
  if (!capture_) {
    tsCapture_.devicePath[sizeof tsCapture_.devicePath - 1] = 0;
    if (!source_) {
      if (!tsCapture_.devicePath[0] ||
          !h.AddKsFilter2(KSCATEGORY_BDA_RECEIVER_COMPONENT, tsCapture_.devicePath, capture_.put(), 1, 0) || !capture_)
        return error_ = errNoCapture;
    } else {
      capture_ = source_;  // a source the caller placed (tests, recorded ensembles)
      AddToGraph(capture_.get());
    }
  }
  // With neither preview_ nor recordFile_ set, the front half alone counts as a finished graph.
  bool ok = Render4DmbCapture();
  if (ok) {
    if (preview_)
      ok = serviceType_ == 3 ? Render4Dab() : Render4DmbVideo();
    else if (recordFile_)
      ok = Render4DmbRecord();
  }
  rendered_ = ok ? 1 : 0;
  if (ok && preview_) SetPreviewParams();
  // A dependent player starts silent. ChangeFilterGraph later hands this same level to each new
  // audio renderer.
  if (dependent_) volumeLevel_ = 0;
  if (ok) error_ = errNone;
  return ok ? 0 : (error_ ? error_ : errDecoderRenderingFailed);
}

int32_t CDmbPlayer::Stop() {
  std::lock_guard g(lock_);
  // Recording ends first, while the dump filter is still in the graph. The filters then leave
  // before the graph is dropped, and the next Render creates a new one.
  EnableFileRecord(false);
  const int32_t state = GraphState();
  if (state != kGraphStopped) {
    PauseGraph();
    Sleep(50);
    StopGraph();
  }
  ReleaseDmbFilters();
  graph_.reset();
  rendered_ = 0;
  error_ = errNone;
  return 0;
}

// Moves a running or paused graph to another service type. 1 lets Tune go on and 0 makes it give
// up; with no graph, or a stopped one, nothing is rebuilt and the answer is 1.
int32_t CDmbPlayer::ChangeFilterGraph(int32_t type) {
  if (!graph_ || GraphState() == kGraphStopped) return 1;
  StopGraph();
  if (type == 3) {
    // parser_ must still be set for this to reach the parser, so it precedes the loop that removes
    // it.
    DropPcrListener();
    for (ComPtr<IBaseFilter>* f : {&videoRenderer_, &videoDecoder_, &audioRenderer_, &audioDecoder_, &parser_})
      RemoveFilter(*f);
    // The time-shift filter stays: its buffer plays on for the new service.
    if (!(preview_ ? Render4Dab() : Render4DmbRecord())) return 0;
  } else if (type == 2) {
    ReleaseDmbFilters();
    // Render chooses between the audio and the video chain by serviceType_, so the new type is
    // stored before the call.
    serviceType_ = 2;
    if (Render() != 0) return 0;
  }
  ApplyTimeShiftSettings();
  // The new audio renderer starts at full volume: silence it under the mute, else give it the
  // level back.
  if (graph_) graph::CDShowHelper(graph_.get()).SetVolume(muted_ ? 0 : volumeLevel_);
  RunGraph();
  return 1;
}

// ---- services ----

int32_t CDmbPlayer::SetFrequency(uint32_t value) {
  // A callback is called with code 0 and a pointer to the frequency; its outcome is not asked for,
  // and the method gives 0.
  if (callback_.function) {
    callback_.function(callback_.context, 0, &value);
    return 0;
  }
  return SetTunerFrequency(tuner_.get(), value);
}

int32_t CDmbPlayer::GetSignalStrength(int32_t* strength, int32_t* quality) {
  int32_t word = 0;
  if (callback_.function) {
    callback_.function(callback_.context, 1, &word);
  } else {
    // A read from the tuner filter takes at least 700 ms, and GetInfo holds lock_ for all of it.
    Sleep(700);
    LONG v = 0;
    auto tv = tuner_.as<IAMTVTuner>();
    if (!tv) return errIntefaceCreationFailed;
    tv->SignalPresent(&v);
    word = v;
  }
  // The word is split only when the caller asks for quality: 0x00500032 gives quality 80 and
  // strength 50. A caller that asks for strength alone gets the whole word, upper half included.
  if (quality) {
    *quality = word >> 16;
    if (strength) *strength = word & 0xFFFF;
  } else if (strength) {
    *strength = word;
  }
  return 0;
}

int32_t CDmbPlayer::Tune(int32_t type, uint32_t offset) {
  // Compares with the old serviceType_, so the new type is stored only afterwards. A failed
  // rebuild leaves type and frequency as they were. The result is 1 for success and 0 for failure,
  // the reverse of the error codes used elsewhere.
  if (type != serviceType_ && ChangeFilterGraph(type) == 0) return 0;
  serviceType_ = type;
  // The base is in Hz and the service offset is simply added to it: channel 175280 kHz with offset
  // 505 gives 175280505, so one number carries both carrier and service.
  frequency_ = baseFrequency_ + offset;
  StopGraph();
  const int32_t r = SetFrequency(frequency_);
  // The time-shift settings go to the ring only while the graph stands, and a tune is the
  // graph's first run (the player's run then finds it running): without them here the ring
  // asked for before the first tune never came on.
  if (graph_ && rendered_) {
    ApplyTimeShiftSettings();
    RunGraph();
  }
  // A player that only records has its recording switched on after every tune, with no separate
  // request needed.
  if (!preview_ && recordFile_) EnableFileRecord(true);
  return r == 0 ? 1 : 0;
}

int32_t CDmbPlayer::SelectProgram(uint32_t program) {
  // Without a service table the number cannot be looked up, so the last service code is tuned
  // instead. The answer is 0 even if that tune works.
  if (services_.count == 0) {
    SetDmbService(lastServiceCode_);
    return 0;
  }
  const uint32_t count = std::min<uint32_t>(services_.count, 100);
  // 0 and 65535 stand for no particular program. The loop runs to the end, so the last entry of
  // type 2 is taken, while the lookup below stops at the first match.
  if (program == 0 || program == 65535) {
    for (uint32_t i = 0; i < count; ++i)
      if (services_.entries[i].service_type == 2) program = services_.entries[i].program_number;
  }
  const vantra::psi::VirtualChannelEntry* e = nullptr;
  for (uint32_t i = 0; i < count && !e; ++i)
    if (services_.entries[i].program_number == program) e = &services_.entries[i];
  // An unknown program leaves the present tune untouched.
  if (!e) return 0;
  const int32_t type = e->service_type;
  uint32_t offset = 0;
  // tvFormat_ is set before Tune because a rebuild may reach Render4DmbRecord, which chooses its
  // graph by it. The 500 added for type 3 is the same shift that SetDmbService uses.
  if (type == 2) tvFormat_ = 20, offset = e->source_id;
  if (type == 3) tvFormat_ = 21, offset = e->source_id + 500u;
  const int32_t r = Tune(type, offset);
  program_ = program;
  return r;
}

// The upper 16 bits hold the service type and the lower 16 the id: 0x00020005 tunes type 2 at
// offset 5, 0x00030005 type 3 at offset 505. Code 0 means that no service has been set, and
// nothing is tuned.
int32_t CDmbPlayer::SetDmbService(uint32_t code) {
  if (code == 0) return 0;
  const int32_t type = int32_t(code >> 16);
  const uint32_t id = code & 0xFFFF;
  const uint32_t offset = type == 2 ? id : type == 3 ? id + 500 : 0;
  return Tune(type, offset);
}

// Channel 7 is looked up as DmbRf007SubChannels, then as AirRf007SubChannels. If neither holds a
// valid table, the old one stays and no message is posted.
int32_t CDmbPlayer::LoadSubChannels(uint16_t channel) {
  char name[32];
  std::snprintf(name, sizeof name, "DmbRf%03uSubChannels", unsigned(channel));
  vantra::psi::VirtualChannelBlock block{};
  if (!ReadServiceTable(name, block)) {
    std::snprintf(name, sizeof name, "AirRf%03uSubChannels", unsigned(channel));
    if (!ReadServiceTable(name, block)) return 0;
  }
  services_ = block;
  // The message carries an address, so it must point at the member; the local block is gone once
  // the method returns.
  PostNotifyMessage(kEvVirtualChannels, LPARAM(&services_));
  return 1;
}

int32_t CDmbPlayer::SetPsiInfo(uint32_t id, void* value) {
  const uint32_t v = *static_cast<uint32_t*>(value);
  switch (id) {
    case kPropProgramNumber:
      // Only the low 16 bits name the program. Repeating the current one does not tune again.
      if (v != 0 && (v & 0xFFFF) != program_) SelectProgram(v & 0xFFFF);
      break;
    // Only stored here and used at the next channel change, so it must be sent before the channel
    // number.
    case 0xA0000B0C: pending_ = v; break;
    case 0xA0000B0F:
      if (v != channel_) {
        const uint16_t rf = static_cast<uint16_t>(v);
        // Turns the table's kHz into Hz: channel 1 at 175280 kHz gives 175280000. Indexes from 22
        // up lie beyond the table and give 0. table_ is read at this moment, so channel groups set
        // later do not change the base.
        baseFrequency_ = rf < 22 ? table_.kHz[rf] * 1000 : 0;
        // Cleared so that GetInfo reports the new channel's base until a service on it has been
        // tuned.
        frequency_ = 0;
        if (rendered_ && rf < 22 && LoadSubChannels(rf)) SelectProgram(pending_);
        channel_ = rf;
      }
      break;
    default: break;
  }
  return error_;
}

int32_t CDmbPlayer::SetDmbInfo(uint32_t id, void* value) {
  switch (id) {
    case kDmbServiceCode:
      // Kept as well as tuned, since SelectProgram falls back on it while there is no service
      // table.
      lastServiceCode_ = *static_cast<uint32_t*>(value);
      SetDmbService(lastServiceCode_);
      break;
    case kDmbTunerCallback: callback_ = *static_cast<DmbTunerCallback*>(value); break;
    case kDmbChannelGroups: table_ = BuildDmbChannelTable(*static_cast<uint32_t*>(value)); break;
    case kDmbRestart:
      StopGraph();
      RunGraph();
      break;
    default: break;
  }
  return 0;
}

int32_t CDmbPlayer::SetInfo(uint32_t id, void* value) {
  // Every id needs a non-null value, even one such as kDmbRestart that does not read it.
  if (!value) return errParam;
  std::lock_guard g(lock_);
  // Ids are sorted by their upper bits, and whatever matches nothing here goes to the base class.
  const uint32_t cls = id & 0xFFFFFF00;
  if (cls == 0xA0000100) return ParserSet(257, value);
  if (cls == 0xA0000B00) return SetPsiInfo(id, value);
  if ((id & 0xFFFFF000) == 0xA0004000) return SetDmbInfo(id, value);
  if (id == 0xA0000207) return error_;
  // Brought down to 0 or 1 so that ChangeDmbRenderer's comparison with the current flag does not
  // take two non-zero values for a change.
  if (id == 0xA0000217) return ChangeDmbRenderer(*static_cast<int32_t*>(value) ? 1 : 0);
  if (id == 0xA0000219) {
    // The adapter's filter records: the capture, tuner and DAB capture devices.
    const auto* a = static_cast<const graph::AdapterRecord*>(value);
    // The count comes from the caller, so it is held to the size of the filters array. If two
    // records have the same type, the later one wins.
    const int n = std::clamp<int32_t>(a->filterCount, 0, graph::kMaxAdapterFilters);
    for (int i = 0; i < n; ++i) {
      const graph::FilterRecord& f = a->filters[i];
      if (f.type == graph::kFilterTsCapture) tsCapture_ = f;
      if (f.type == graph::kFilterTvTuner) tvTuner_ = f;
      if (f.type == graph::kFilterDabCapture) dabCapture_ = f;
    }
    return error_;
  }
  return CTsStreamPlayer::SetInfo(id, value);
}

int32_t CDmbPlayer::GetInfo(uint32_t id, void* value) {
  if (!value) return errParam;
  std::lock_guard g(lock_);
  if ((id & 0xFFFFFF00) == 0xA0000100) return ParserGet(256, value);
  if (id == kDmbParserStatus) return ParserGet(32, value);
  // An id of this class that the switch does not list still gives 0 and leaves value unwritten.
  if ((id & 0xFFFFFF00) == kTunerClass) {
    auto* out = static_cast<int32_t*>(value);
    switch (id) {
      case 0xA0000504: *out = 4; break;
      case 0xA0000505: *out = table_.minimum; break;
      case 0xA0000506: *out = table_.maximum; break;
      // Gives the quality from the last signal read by any player of this class, without a new
      // measurement; 0xA0000508 is what refreshes it.
      case 0xA0000507: *out = g_quality.load(); break;
      case 0xA0000508: {
        int32_t q = 0;
        GetSignalStrength(out, &q);
        g_quality = q;
        break;
      }
      case 0xA000050B: *out = 1; break;
      case 0xA000050C: *out = int32_t(frequency_ ? frequency_ : baseFrequency_); break;
      default: break;
    }
    return 0;
  }
  return CTsStreamPlayer::GetInfo(id, value);
}

int32_t CDmbPlayer::SetVideoInfo(uint32_t id, void* value) {
  // These three ids are accepted with 0 and go no further, so the base class does not act on them.
  if (id == 0xA000040B || id == 0xA000040D || id == 0xA0000413) return 0;
  return CTsStreamPlayer::SetVideoInfo(id, value);
}

void RegisterDmbPlayer() {
  // Only the dependent flag is taken from the arguments. The adapter index is 0, as the devices
  // are named later through id 0xA0000219.
  SetPlayerMaker(PlayerClass::DmbPlayer,
                 [](const PlayerArgs& a) -> CPlayer* { return new CDmbPlayer(a.dependent, 0); });
}

}  // namespace players
