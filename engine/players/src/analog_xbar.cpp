/*
 * Switches an analog capture board's crossbar between the tuner, S-video and composite inputs, and
 * works the optional TV audio filter that sits between tuner and crossbar. Route remembers the
 * chosen input, which Mute and ConnectTuner read later to bring the right sound back. A mute
 * request through SetInfo raises silenced_, which holds back the picture route and the tuner's
 * sound until ConnectTuner lowers it at the next run. The adapter record has to arrive through
 * SetInfo before TV audio can work, because it names the filter that AddTvAudioFilter loads on
 * demand.
 */
#include "players/analog_xbar.h"

#include <cstring>

#include "dshow/controls.h"
#include "dshow/guids.h"
#include "graph/dshow_helper.h"
#include "graph/trace.h"

namespace players {
namespace {

constexpr uint32_t kIdAdapter = 0xA0000219, kIdCaps = 0xA0000201, kIdFilter = 0xA000021C;
constexpr uint32_t kIdMute = 0xA0000308, kIdTvAudioCaps = 0xA0000309, kIdTvAudioMode = 0xA000030A;
constexpr uint32_t kIdTvAudioAvailable = 0xA0000312;
constexpr int32_t kNoInterface = 15;
// Bit 18 (0x40000) of the caps word. SetInfo turns it into insertTvAudio_, without which
// ConnectTvAudio does nothing.
constexpr uint32_t kCapInsertTvAudio = 1u << 18;

// Copies with memcpy, so value needs no particular alignment; a null pointer reads as 0.
int32_t Word(const void* value) {
  if (!value) return 0;
  int32_t v = 0;
  std::memcpy(&v, value, sizeof v);
  return v;
}
void Put(void* value, int32_t v) {
  if (value) std::memcpy(value, &v, sizeof v);
}

}  // namespace

// Matches whole values, not single bits: 0x11 gives 0 while 0x10 alone gives 2, and a mix outside
// the table such as 0x3 gives -1.
int32_t TvAudioIndexOfMode(int32_t mode) {
  switch (mode) {
    case 0x1: case 0x11: return 0;
    case 0x2: case 0x12: return 1;
    case 0x10: return 2;
    case 0x20: case 0x21: return 3;
    case 0x40: case 0x42: return 4;
    default: return -1;
  }
}

CAnalogXbar::CAnalogXbar(IGraphBuilder* graph, const char* crossbarName) : graph_(graph) {
  if (!graph_ || !crossbarName) return;
  graph::CDShowHelper h(graph_);
  // A set crossbar_ has to mean a filter that was really added, since the other methods test
  // nothing else before using it.
  if (!h.AddKsFilter(KSCATEGORY_CROSSBAR, crossbarName, crossbar_.put(), 0, 0)) crossbar_.reset();
}

CAnalogXbar::~CAnalogXbar() {
  silenced_ = true;
  if (graph_) {
    if (crossbar_) graph_->RemoveFilter(crossbar_.get());
    if (tvAudio_) graph_->RemoveFilter(tvAudio_.get());
  }
}

// Stores the input before any check, so a choice made without a crossbar is still known to Mute
// and ConnectTuner. Values outside 0 to 2 are stored too, which is why Mute tests the range again.
int32_t CAnalogXbar::Route(int32_t input) {
  lastResult_ = 0;
  selectedInput_ = input;
  if (!crossbar_ || input < 0 || input >= 3) return lastResult_;
  ComPtr<IAMCrossbar> xbar;
  if (crossbar_->QueryInterface(iid_of<IAMCrossbar>, xbar.put_void()) != S_OK || !xbar) {
    lastResult_ = kNoInterface;
    return lastResult_;
  }
  using H = graph::CDShowHelper;
  IBaseFilter* f = crossbar_.get();
  int video = -1, audio = -1;
  switch (input) {
    case 1:
      video = H::GetPinIndexByName(f, PINDIR_INPUT, "SVideo");
      audio = H::GetPinIndexByName(f, PINDIR_INPUT, "Audio Line");
      break;
    case 2:
      video = H::GetPinIndexByName(f, PINDIR_INPUT, "Composite");
      audio = H::GetPinIndexByName(f, PINDIR_INPUT, "Audio Line");
      break;
    default:
      video = H::GetPinIndexByName(f, PINDIR_INPUT, "Video Tuner");
      // A source of -1 leaves the audio output with no input, which keeps the tuner's sound off
      // while silenced_ is set.
      audio = silenced_ ? -1 : H::GetPinIndexByName(f, PINDIR_INPUT, "Audio Tuner");
      break;
  }
  const int videoOut = H::GetPinIndexByName(f, PINDIR_OUTPUT, "Video");
  const int audioOut = H::GetPinIndexByName(f, PINDIR_OUTPUT, "Audio");
  // The device's answers are not examined: a route it cannot make leaves its last one.
  if (video >= 0 && videoOut >= 0 && !silenced_) xbar->Route(videoOut, video);
  if (audioOut >= 0) xbar->Route(audioOut, audio);
  return lastResult_;
}

// Works on the audio output alone: a nonzero flag routes -1 to it, and zero looks up the sound pin
// that belongs to selectedInput_. The remembered input stays as it was, so muting and unmuting can
// be repeated.
int32_t CAnalogXbar::Mute(int32_t flag) {
  if (!crossbar_ || selectedInput_ < 0 || selectedInput_ > 2) return lastResult_;
  ComPtr<IAMCrossbar> xbar;
  if (crossbar_->QueryInterface(iid_of<IAMCrossbar>, xbar.put_void()) != S_OK || !xbar) return kNoInterface;
  lastResult_ = 0;
  using H = graph::CDShowHelper;
  IBaseFilter* f = crossbar_.get();
  const int audioOut = H::GetPinIndexByName(f, PINDIR_OUTPUT, "Audio");
  if (audioOut < 0) return lastResult_;
  int source = -1;
  if (!flag) source = H::GetPinIndexByName(f, PINDIR_INPUT, selectedInput_ == 0 ? "Audio Tuner" : "Audio Line");
  xbar->Route(audioOut, source);
  return lastResult_;
}

int32_t CAnalogXbar::ConnectTuner(IBaseFilter* tunerFilter) {
  // The engine joins the tuner at the start of every analog run: a run after a stop routes
  // its source again, sound included.
  if (silenced_) {
    // Has to be lowered before Route, which would otherwise skip the picture and keep the tuner's
    // sound off.
    silenced_ = false;
    Route(selectedInput_);
  }
  if (tunerFilter) {
    graph::CDShowHelper h(graph_);
    if (!crossbar_ || !h.Connect(tunerFilter, "Video", crossbar_.get(), "Video Tuner", 1)) {
      graph::ErrorMessageBox("Connect TUNER to CROSSBAR filter failed");
      return static_cast<int32_t>(0xC0000002u);
    }
  }
  // The result is dropped, so trouble with the TV audio filter does not fail the tuner connection.
  ConnectTvAudio(insertTvAudio_, tunerFilter);
  return 0;
}

// Joins tuner, TV audio filter and crossbar in that order; a null tuner skips only the first join.
// A return of 0 covers both "not wanted" and "failed".
int32_t CAnalogXbar::ConnectTvAudio(bool insert, IBaseFilter* tunerFilter) {
  if (!graph_ || !insert) return 0;
  if (tvAudio_) return 1;
  if (!AddTvAudioFilter()) {
    graph::ErrorMessageBox("adding TvAudio filter failed");
    return 0;
  }
  graph::CDShowHelper h(graph_);
  if (tunerFilter && !h.Connect(tunerFilter, "Audio", tvAudio_.get(), "Audio", 1)) {
    graph::ErrorMessageBox("Connect TUNER to TVAUDIO filter failed");
    return 0;
  }
  if (!crossbar_ || !h.Connect(tvAudio_.get(), "Out", crossbar_.get(), "Audio Tuner", 1)) {
    graph::ErrorMessageBox("Connect TVAUDIO to CROSSBAR filter failed");
    return 0;
  }
  return 1;
}

bool CAnalogXbar::AddTvAudioFilter() {
  if (!graph_) return false;
  if (tvAudio_) return true;
  graph::CDShowHelper h(graph_);
  // The name is empty until SetInfo has found a TV audio record for the adapter, and without it
  // there is nothing to load.
  const char* name = tvAudioRecord_.friendlyName[0] ? tvAudioRecord_.friendlyName : nullptr;
  if (!name) return false;
  if (!h.AddKsFilter(KSCATEGORY_TVAUDIO, name, tvAudio_.put(), 0, 0)) {
    tvAudio_.reset();
    return false;
  }
  return true;
}

// Loads the filter when it is not there yet, so merely asking for capabilities or available modes
// can add it to the graph. GetTvAudioMode and SetTvAudioMode use only a filter already present and
// return 0 without one.
ComPtr<IAMTVAudio> CAnalogXbar::TvAudio() {
  ComPtr<IAMTVAudio> a;
  if (!tvAudio_) AddTvAudioFilter();
  if (tvAudio_) tvAudio_->QueryInterface(iid_of<IAMTVAudio>, a.put_void());
  return a;
}

int32_t CAnalogXbar::GetTvAudioCapabilities(int32_t* modes) {
  ComPtr<IAMTVAudio> a = TvAudio();
  LONG m = 0;
  if (!a || a->GetHardwareSupportedTVAudioModes(&m) != S_OK) return kNoInterface;
  if (modes) *modes = static_cast<int32_t>(m);
  return 0;
}

// With modeMask_ 0x03 and a device answer of 0x133, the bits cleared are 0xFC and the result is
// 0x103: bit 8 and above pass untouched.
int32_t CAnalogXbar::GetTvAudioAvailableModes(int32_t* modes) {
  ComPtr<IAMTVAudio> a = TvAudio();
  LONG m = 0;
  if (!a || a->GetAvailableTVAudioModes(&m) != S_OK) return kNoInterface;
  // The low eight bits count only where the hardware has them.
  const int32_t v = static_cast<int32_t>(m) & ~(0xFF & ~modeMask_);
  if (modes) *modes = v;
  return 0;
}

int32_t CAnalogXbar::GetTvAudioMode(int32_t* index) {
  if (!tvAudio_) return 0;
  ComPtr<IAMTVAudio> a;
  tvAudio_->QueryInterface(iid_of<IAMTVAudio>, a.put_void());
  LONG m = 0;
  if (!a || a->get_TVAudioMode(&m) != S_OK) return kNoInterface;
  const int32_t i = TvAudioIndexOfMode(static_cast<int32_t>(m));
  // A mode outside the table leaves the caller's index alone and still counts as success.
  if (i >= 0 && index) *index = i;
  return 0;
}

int32_t CAnalogXbar::SetTvAudioMode(int32_t index) {
  if (!tvAudio_) return 0;
  // Indexes outside the table change nothing.
  if (index < 0 || index >= kTvAudioModes) return 0;
  int32_t available = 0;
  if (GetTvAudioAvailableModes(&available) != 0) return kNoInterface;
  int32_t test = kTvAudioModeSet[size_t(index)];
  // Widens only the availability test, where one shared bit is enough; the value sent to the
  // device is the plain table entry.
  if (index == 4) test |= 0x40;
  if (!(available & test)) return 0;  // the mode is not available
  ComPtr<IAMTVAudio> a;
  tvAudio_->QueryInterface(iid_of<IAMTVAudio>, a.put_void());
  if (!a || a->put_TVAudioMode(kTvAudioModeSet[size_t(index)]) != S_OK) return kNoInterface;
  return 0;
}

// Returns 0 for known and unknown ids alike; how a TV audio query went is left in lastResult_.
int32_t CAnalogXbar::GetInfo(uint32_t id, void* value) {
  switch (id) {
    case kIdFilter:
      // Handed out without adding a reference, so the caller must not release it or keep it beyond
      // this object.
      if (value) *static_cast<IBaseFilter**>(value) = crossbar_.get();
      break;
    case kIdTvAudioCaps: {
      int32_t v = 0;
      lastResult_ = GetTvAudioCapabilities(&v);
      if (lastResult_ == 0) Put(value, v);
      break;
    }
    case kIdTvAudioMode: {
      // Starts from the caller's own value, so a mode that GetTvAudioMode cannot translate writes
      // the same number back.
      int32_t v = Word(value);
      lastResult_ = GetTvAudioMode(&v);
      Put(value, v);
      break;
    }
    case kIdTvAudioAvailable: {
      int32_t v = 0;
      lastResult_ = GetTvAudioAvailableModes(&v);
      if (lastResult_ == 0) Put(value, v);
      break;
    }
    default: break;
  }
  return 0;
}

int32_t CAnalogXbar::SetInfo(uint32_t id, void* value) {
  switch (id) {
    case kIdAdapter: {
      if (!value) break;
      auto* adapter = static_cast<graph::AdapterRecord*>(value);
      graph::CKsInformer informer;
      // A kind of filter the adapter lacks leaves the earlier record in place.
      if (const graph::FilterRecord* r = informer.FindFilter(adapter, graph::kFilterCrossbar)) crossbarRecord_ = *r;
      if (const graph::FilterRecord* r = informer.FindFilter(adapter, graph::kFilterTvAudio)) tvAudioRecord_ = *r;
      int32_t modes = 0;
      // Has to follow the record lookups, because the query may load the TV audio filter by its
      // recorded name. On failure the former mask stays.
      if (GetTvAudioCapabilities(&modes) == 0) modeMask_ = modes;
      break;
    }
    case kIdCaps:
      caps_ = static_cast<uint32_t>(Word(value));
      insertTvAudio_ = (caps_ & kCapInsertTvAudio) != 0;
      break;
    case kIdMute:
      // Set before Route, so that the call skips the picture and takes the sound off instead of
      // routing the tuner.
      silenced_ = true;
      Route(0);
      break;
    case kIdTvAudioMode:
      lastResult_ = SetTvAudioMode(Word(value));
      break;
    default: break;
  }
  return 0;
}

}  // namespace players
