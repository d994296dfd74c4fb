// The engine object: construction, adapter selection and release, tuner creation and the
// player factory.
#include "hdpvr2.h"

#include <cstring>

#include "graph/trace.h"
#include "win/clock.h"
#include "win/seams.h"

namespace pvr {

using graph::AdapterArray;
using graph::AdapterRecord;
using players::PlayerClass;

// Copied into each new object by the constructor, so a change reaches objects built later and
// leaves existing ones as they are.
int32_t g_defaultSource = 0;
int32_t g_defaultChannel = 2;
// Recomputed by CreatePlayer after each successful adapter selection, so it reflects the latest
// player creation in the process, not one particular object.
int32_t g_systemPsi = 0;

namespace {

// Product ids for which CreatePlayer insists on the high-speed USB capability bit. An id missing
// here skips that check entirely.
bool IsUsbProduct(uint32_t id) {
  switch (id) {
    case 10482: case 10483: case 10484: case 10485: case 10487: case 10588: case 10590: case 10591: return true;
    default: return false;
  }
}

// Enumerates the hardware afresh on each call, so a caller sees the devices present at that
// moment. The array is built on the heap and handed over to the caller.
std::unique_ptr<AdapterArray> Adapters() {
  auto array = std::make_unique<AdapterArray>();
  *array = AdapterArray{};
  graph::CKsInformer informer;
  informer.GetAdapterArray(3, array.get());
  return array;
}

// T has to be a plain data block: the memset overwrites whatever its constructor set, and would
// corrupt a type with virtual functions or owning members.
template <class T>
std::unique_ptr<T> Zeroed() {
  auto p = std::make_unique<T>();
  std::memset(p.get(), 0, sizeof(T));
  return p;
}

}  // namespace

CHdPvr2::CHdPvr2(int32_t oemCode, int32_t dependent) {
  // The unsigned cast folds negative codes into the unspecified kind as well: -1 becomes
  // 4294967295, which is above 3, so oem_ is 3. Codes 0 to 3 pass unchanged.
  oem_ = static_cast<uint32_t>(oemCode) > 3 ? 3 : oemCode;
  deviceIndex_ = 0;
  channel_ = g_defaultChannel;
  modulation_ = 4;
  adapter_ = Zeroed<AdapterRecord>();
  decoderList_ = Zeroed<FilterList>();
  h264List_ = Zeroed<FilterList>();
  videoCompressors_ = Zeroed<FilterList>();
  audioCompressors_ = Zeroed<FilterList>();
  profiles_ = Zeroed<ProfileList>();

  // Capability words and product id of the first adapter of this OEM kind; an unspecified
  // kind (3) takes the first adapter of any kind, the one its first run selects. Callers read
  // the capabilities before any run (whether a tuner exists, analog or digital): zero words
  // there left a viewer that records without playing first unable to tune.
  osCode_ = static_cast<int32_t>(graph::CDShowHelper::GetOsVersion());
  {
    auto array = Adapters();
    for (int i = 0; i < array->count && i < graph::kMaxAdapters; ++i)
      if (oem_ == 3 || array->adapters[i].family == oem_) {
        // Needs osCode_, set just above, because TakeCapabilities compares it when it derives
        // dvhs_. Nothing is selected here: adapter_ stays zeroed with filterCount 0 until
        // SelectAdapter fills it.
        TakeCapabilities(array->adapters[i].capabilities, array->adapters[i].capabilities2,
                         array->adapters[i].productId);
        break;
      }
  }
  screenSaver_ = std::make_unique<graph::CScreenSaverGuard>();
  wallpaper_ = std::make_unique<players::CVideoWallpaper>();

  // Defaults.
  source_ = g_defaultSource;
  playerType_ = 3;
  recordTarget_ = 1;
  country_ = 82;
  skipOverlayCheck_ = 1;
  const uint32_t os = static_cast<uint32_t>(osCode_);
  // For these two codes the stream buffer depends on an installed service pack. From 0x200501 up
  // it is on regardless, and servicePack_ is a fixed flag: 0x200501 gives 0, 0x200600 gives 1.
  // Other codes leave both at 0. MakeTpCapturePlayer reads streamBuffer_ to choose the player.
  if (os == 8194 || os == 0x200264) {
    servicePack_ = graph::CDShowHelper::GetServicePackNumber();
    streamBuffer_ = servicePack_ != 0;
  } else if (os >= 0x200501) {
    streamBuffer_ = 1;
    servicePack_ = os > 0x200501 ? 1 : 0;
  }
  // The lists the viewer offers: what is installed, once per instance.
  graph::CDShowHelper::GetWmProfileInfo(profiles_.get());
  graph::CDShowHelper::GetVideoCompressorList(videoCompressors_.get(), 0);
  graph::CDShowHelper::GetVideoCompressorList(audioCompressors_.get(), 1);
  graph::CDShowHelper::GetDShowFilterList(decoderList_.get());
  graph::CDShowHelper::GetH264DecFilterList(h264List_.get());

  dependent_ = dependent;
  channelKept_ = (caps_ >> 20) & 1;
  pause_ = 0;
  const bool coreAudio = os >= 0x200501 || graph::CDShowHelper::IsXpSp2CompatMode() || graph::CDShowHelper::IsWindows7();
  mixer_ = players::MakeMixer(coreAudio ? 1 : 0);
  // Takes over the current system mute state, so mute_ starts from what the user hears. MakeMixer
  // may yield null, and mixer_ is tested before use for that reason.
  if (mixer_) mixer_->GetMute(&mute_);
  lastResult_ = 0;
}

// The order matters. The player can hold the raw mixer_ pointer it got through Callback, so it
// goes before the mixer, and the devices go before the adapter is given back to the shared block
// for other instances.
CHdPvr2::~CHdPvr2() {
  DeleteDevices();
  ReleaseAdapter();
  screenSaver_.reset();
  wallpaper_.reset();  // puts the desktop back when the wallpaper is still shown
  delete mixer_;
  mixer_ = nullptr;
}

// Spreads the capability word into the flags the factory tests. With caps 0x42 (bits 1 and 6),
// digital_, tunerFlag_ and filePlay_ become 1 and analogCapture_ stays 0; dvhs_ also needs an OS
// code of at least 8194. It runs once in the constructor and again in CreatePlayer with the
// adapter really selected.
void CHdPvr2::TakeCapabilities(uint32_t caps, uint32_t caps2, uint32_t productId) {
  caps_ = caps;
  caps2_ = caps2;
  productId_ = productId;
  analogCapture_ = caps & 1;
  digital_ = (caps >> 1) & 1;
  tunerFlag_ = (caps & 6) ? 1 : 0;
  tdmb_ = (caps >> 30) & 1;
  filePlay_ = (caps >> 6) & 1;
  mpegFile_ = (caps >> 7) & 1;
  channelKept_ = (caps >> 20) & 1;
  dvhs_ = filePlay_ && static_cast<uint32_t>(osCode_) >= 8194 ? 1 : 0;
  mtsCap_ = (caps & graph::kCapMts) ? 51 : 1;
}

// The crossbar and tuner were built on the player's graph, so they go first. Nulling each pointer
// makes a repeated call harmless and lets the setup methods see that a new device is needed.
void CHdPvr2::DeleteDevices() {
  delete xbar_;
  xbar_ = nullptr;
  delete tuner_;
  tuner_ = nullptr;
  delete player_;
  player_ = nullptr;
}

// ---- adapter ----

int32_t CHdPvr2::SelectAdapter(int32_t kind, int32_t deviceIndex, AdapterRecord* out, int32_t keepFree) {
  graph::DeviceUseBlock* block = DeviceUse();
  if (!block) return 0;
  auto array = Adapters();
  // Select works on a copy of the index, which is stored only on success. A failed selection
  // therefore keeps the previous deviceIndex_ for the next attempt.
  int32_t index = deviceIndex;
  int32_t r = block->Select(*array, kind, &index, out, keepFree);
  if (r) deviceIndex_ = index;
  return r;
}

int32_t CHdPvr2::ReleaseAdapter() {
  int32_t r = 0;
  graph::DeviceUseBlock* block = DeviceUse();
  // A filterCount of 0 means no adapter is held, so the shared block is left alone. The record is
  // zeroed in either case, which makes a second call return 0 without releasing twice.
  if (block && adapter_->filterCount != 0) r = block->Release(adapter_->uiNumber);
  std::memset(adapter_.get(), 0, sizeof(AdapterRecord));
  return r;
}

// ---- tuner ----

int32_t CHdPvr2::CreateTuner(int32_t digital, IGraphBuilder* graph, players::CTuner** out) {
  // Returns 1 only when a tuner was made, and the caller then owns it. When the needed filter is
  // missing, *out is not written, so callers start with a null pointer.
  if (!out) return 0;
  graph::CKsInformer informer;
  graph::FilterRecord* tunerFilter = informer.FindFilter(adapter_.get(), graph::kFilterTvTuner);
  players::TunerArgs args;
  args.graph = graph;
  players::TunerKind kind = players::TunerKind::Analog;
  // On adapters limited to BDA, a digital request uses the BDA tuner filter and passes no device
  // path. The other two kinds share the TV tuner filter and need both its name and its path.
  if (digital && (caps2_ & graph::kCap2BdaOnly)) {
    graph::FilterRecord* bda = informer.FindFilter(adapter_.get(), graph::kFilterBdaTuner);
    if (!bda) return 0;
    args.filterName = bda->friendlyName;
    args.flag1 = 1;
    kind = players::TunerKind::Bda;
  } else {
    if (!tunerFilter) return 0;
    args.filterName = tunerFilter->friendlyName;
    args.devicePath = tunerFilter->devicePath;
    if (digital) {
      kind = players::TunerKind::Digital;
    } else {
      args.flag1 = 1;
      args.flag2 = 1;
    }
  }
  *out = players::MakeTuner(kind, args);
  return *out ? 1 : 0;
}

// Serves tuner properties while no tuner exists: it takes an adapter if none is held, builds an
// analog tuner on a scratch graph, makes one call and undoes it all. Returns the tuner's result,
// or 1 when no tuner could be made.
int32_t CHdPvr2::HandleByTunerCreation(int32_t set, uint32_t id, void* value) {
  bool selected = false;
  if (adapter_->filterCount == 0) selected = SelectAdapter(oem_, deviceIndex_, adapter_.get(), 0) != 0;
  int32_t result = 1;
  IGraphBuilder* graph = nullptr;
  graph::CDShowHelper::CreateFilterGraph(&graph);
  players::CTuner* tuner = nullptr;
  if (graph && CreateTuner(0, graph, &tuner) && tuner) {
    result = set ? tuner->SetInfo(id, value) : tuner->GetInfo(id, value);
    // Tear-down runs against the build order: tuner, graph, then adapter. The adapter is given
    // back only if this call took it, so one already held by the object stays held.
    delete tuner;
  }
  if (graph) graph->Release();
  if (selected) ReleaseAdapter();
  return result;
}

// ---- player factory ----

players::CPlayer* CHdPvr2::Make(PlayerClass c) {
  return players::MakePlayer(c, players::PlayerArgs{dependent_, oem_});
}

int32_t CHdPvr2::CreatePlayer(int32_t type) {
  if (static_cast<uint32_t>(osCode_) < 8192 && dependent_) {
    lastResult_ = errHardwareNotFound;
    return 0;
  }
  // An existing player is torn down with its tuner and crossbar before the adapter is released and
  // selected again; otherwise the new graph would compete with the old one for the same device.
  if (player_) {
    DeleteDevices();
    ReleaseAdapter();
  }
  if (!SelectAdapter(oem_, deviceIndex_, adapter_.get(), 0)) {
    lastResult_ = errDevice;
    return 0;
  }
  g_systemPsi = (static_cast<uint32_t>(osCode_) >= 0x200600 && (adapter_->capabilities2 & graph::kCap2BdaOnly)) ? 1 : 0;
  players::SectionsAndTablesFlag() = g_systemPsi;
  TakeCapabilities(adapter_->capabilities, adapter_->capabilities2, adapter_->productId);
  // On a T-DMB adapter with source 0, broadcast types move to their T-DMB counterparts: 3 becomes
  // 9 and 7 becomes 11. File type 4 is kept, and another type such as 0 becomes 11 while scanning,
  // else 9.
  if (tdmb_ && (signalType_ == 2 || !digital_) && source_ == 0) {
    if (type == 3) type = 9;
    else if (type == 7) type = 11;
    else if (type != 4) type = scanning_ ? 11 : 9;
  }
  // Stored before the switch because the setup methods below compare playerType_ with 11, and they
  // must see the remapped type rather than the requested one.
  playerType_ = type;
  if (IsUsbProduct(productId_) && !(caps_ & graph::kCapHighSpeedUsb)) {
    graph::ErrorMessageBox("Sorry, VantraHDTV requires USB 2.0 for playback!");
    lastResult_ = errDevice;
    return 0;
  }
  int32_t made = 0;
  switch (type) {
    case 0:
      if (analogCapture_) made = MakeAnalogCapturePlayer();
      break;
    case 2:
      if (mpegFile_) made = (player_ = Make(PlayerClass::MpegFilePlayer)) != nullptr;
      break;
    case 3:
      if (digital_) made = MakeTpCapturePlayer();
      break;
    case 4:
      if (filePlay_) {
        player_ = Make(PlayerClass::TsFilePlayer);
        made = 1;
      }
      break;
    case 5:
      if (filePlay_) {
        player_ = Make(PlayerClass::DvhsPlayer);
        made = 1;
      }
      break;
    case 7:
      if (digital_) {
        player_ = Make((caps2_ & graph::kCap2BdaOnly) ? PlayerClass::BdaScanner : PlayerClass::DtvScanner);
        if (player_) DigitalTunerSetup(7);
        made = player_ != nullptr;
      }
      break;
    case 8:
      if (mpegFile_) made = (player_ = Make(PlayerClass::DivxFilePlayer)) != nullptr;
      break;
    case 9:
      if (tdmb_) {
        player_ = Make(PlayerClass::DmbPlayer);
        if (player_) {
          DigitalTunerSetup(9);
          DmbCallbackRecord record{&CHdPvr2::DmbTunerCallback, this};
          player_->SetInfo(0xA0004002, &record);
        }
        made = player_ != nullptr;
      }
      break;
    case 10: made = player_ != nullptr; break;
    case 11:
      if (tdmb_) {
        player_ = Make(PlayerClass::DmbScanner);
        if (player_) {
          // Runs although the tuner is deleted right after: DigitalTunerSetup returns early
          // without a tuner, and its last step is what passes country and signal type to the
          // scanner.
          DigitalTunerSetup(11);
          delete tuner_;  // the scanner tunes by itself
          tuner_ = nullptr;
        }
        made = player_ != nullptr;
      }
      break;
    case 12:
      if (filePlay_) made = (player_ = Make(PlayerClass::PsDvrmsPlayer)) != nullptr;
      break;
    case 13: made = (player_ = Make(PlayerClass::WmvFilePlayer)) != nullptr; break;
    default: break;
  }
  // From here the player can fetch the decoder lists and the mixer through Callback.
  if (player_) player_->SetCallbackInterface(this);
  return made;
}

// Chooses among three players. A BDA-only adapter leaves no choice; otherwise BdaPlayer needs the
// stream buffer, modulation 4 and an independent instance, and TsStreamPlayer covers the rest.
// When SetTimeShiftInfo clears streamBuffer_, the next creation on an ordinary adapter lands on
// TsStreamPlayer.
int32_t CHdPvr2::MakeTpCapturePlayer() {
  bdaPlayer_ = 0;
  if (caps2_ & graph::kCap2BdaOnly) {
    player_ = Make(PlayerClass::BdaOnlyPlayer);
    bdaPlayer_ = 1;
  } else if (streamBuffer_ && modulation_ == 4 && !dependent_) {
    player_ = Make(PlayerClass::BdaPlayer);
    bdaPlayer_ = 1;
  } else {
    player_ = Make(PlayerClass::TsStreamPlayer);
  }
  if (!player_) {
    bdaPlayer_ = 0;
    return 0;
  }
  DigitalTunerSetup(3);
  IGraphBuilder* graph = nullptr;
  player_->GetGraph(&graph);
  // Success means that the player has a graph. A player without one stays in player_ and is
  // deleted by the next CreatePlayer or by the destructor.
  return graph ? 1 : 0;
}

// Requires player_ to be set, since its graph hosts the tuner. An existing tuner_ is reused.
// lastResult_ ends up with the result of the last tuner call, so an earlier failure in the
// sequence is overwritten.
void CHdPvr2::DigitalTunerSetup(int32_t type) {
  IGraphBuilder* graph = nullptr;
  player_->GetGraph(&graph);
  if ((digital_ || type == 9 || type == 11) && !tuner_) CreateTuner(1, graph, &tuner_);
  if (!tuner_) return;
  int32_t caps = static_cast<int32_t>(caps_);
  int32_t product = static_cast<int32_t>(productId_);
  if (type == 7) lastResult_ = tuner_->SetInfo(0xA0000515, &product);
  lastResult_ = tuner_->SetCountry(country_);
  lastResult_ = tuner_->SetSignalType(signalType_);
  lastResult_ = tuner_->SetMode(1);
  if (type == 3) {
    lastResult_ = tuner_->SetInfo(0xA0000512, &caps);
    lastResult_ = tuner_->SetInfo(0xA0000515, &product);
  }
  if (playerType_ == 11 && player_) {
    player_->SetInfo(0xA0000503, &country_);
    player_->SetInfo(0xA0000501, &signalType_);
    int32_t one = 1;
    player_->SetInfo(0xA000050B, &one);
  }
}

// Returns 1 as soon as the player exists: a missing tuner or crossbar filter does not fail the
// creation.
int32_t CHdPvr2::MakeAnalogCapturePlayer() {
  player_ = Make(PlayerClass::AtvPlayer);
  if (!player_) return 0;
  IGraphBuilder* graph = nullptr;
  player_->GetGraph(&graph);
  if (tunerFlag_) {
    if (!tuner_) {
      CreateTuner(0, graph, &tuner_);
    }
    if (tuner_) {
      tuner_->SetSignalType(signalType_);
      tuner_->SetInfo(0xA000051D, &scanning_);
      tuner_->SetMode(0);
      tuner_->SetCountry(country_);
      int32_t caps = static_cast<int32_t>(caps_);
      int32_t product = static_cast<int32_t>(productId_);
      tuner_->SetInfo(0xA0000512, &caps);
      tuner_->SetInfo(0xA0000515, &product);
      if (playerType_ == 11) {
        player_->SetInfo(0xA0000501, &signalType_);
        player_->SetInfo(0xA000051D, &scanning_);
        player_->SetInfo(0xA0000503, &country_);
      }
    }
  }
  if (crossbarFlag_ && !xbar_) {
    graph::CKsInformer informer;
    graph::FilterRecord* xbar = informer.FindFilter(adapter_.get(), graph::kFilterCrossbar);
    if (xbar) xbar_ = players::MakeXbar(graph, xbar->friendlyName);
    if (xbar_) {
      xbar_->SetInfo(0xA0000219, adapter_.get());
      xbar_->Route(source_);
    }
  }
  return 1;
}

// The return value is 1 in every case; the answer is in *available. Without the shortcut, it is
// found by trying to add the overlay mixer to a scratch graph that is dropped afterwards.
int32_t CHdPvr2::CheckOverlay(int32_t* available) {
  if (!available) return 1;
  if (skipOverlayCheck_) {
    *available = 1;
    return 1;
  }
  IGraphBuilder* graph = nullptr;
  graph::CDShowHelper::CreateFilterGraph(&graph);
  *available = 0;
  if (graph) {
    graph::CDShowHelper helper(graph);
    IBaseFilter* mixer = nullptr;
    static constexpr CLSID kOverlayMixer2 = guid("A0025E90-E45B-11D1-ABE9-00A0C905F375");
    *available = helper.AddFilterEx(kOverlayMixer2, "Overlay Mixer2", &mixer, 0) ? 1 : 0;
    if (mixer) mixer->Release();
    graph->Release();
  }
  return 1;
}

// An unknown codec leaves *bits as the caller set it. Only codec 3 looks at sub: 0 gives 82,
// anything else 65.
void CHdPvr2::GetCodecCapabilities(int32_t codec, int32_t sub, int32_t* bits) {
  if (!bits) return;
  switch (codec) {
    case 0: *bits = 14; break;
    case 1: *bits = 5; break;
    case 2: *bits = 30; break;
    case 3: *bits = sub ? 65 : 82; break;
    case 6: *bits = 17; break;
    default: break;
  }
}

// ---- callback ----

int32_t CHdPvr2::Callback(int32_t command, int32_t item, void* out) {
  // Hands out borrowed pointers: the lists and the mixer still belong to the engine and must not
  // be freed by the player. The return value is 0 whether or not the item was known, and an
  // unknown item leaves *out untouched.
  if (command != players::CB_CMD_GET || !out) return 0;
  switch (item) {
    case players::kCallbackDecoderList: *static_cast<void**>(out) = decoderList_.get(); break;
    case players::kCallbackH264DecoderList: *static_cast<void**>(out) = h264List_.get(); break;
    case players::kCallbackAudioMixer: *static_cast<players::IAudioMixer**>(out) = mixer_; break;
    default: break;
  }
  return 0;
}

}  // namespace pvr
