/*
 * Runs picture in picture in one of two ways: a second engine binding, sub_, tuned on another
 * device and shown in panel_, or the main engine's multiview with another programme of the same
 * multiplex. multiview_ tells which, on_ covers both, and code_ and program_ hold the PIP's
 * channel. StartPip creates, tunes and plays the binding, and DestroyPip takes it down. Pump has
 * to be called regularly, as it follows the video panel's size, turns the quad view's pages and
 * carries out a channel swap. multi_ holds separate bindings, one per device, for the multi-card
 * calls.
 */
#include "shell/pip_link.h"

#include <algorithm>
#include <cstdio>

#include "settings/channel_codes.h"

namespace vantra::shell {

// Draws the digits right to left from a strip that holds 0 to 9 one below another, 11 pixels each,
// so digit 3 is taken from rows 33 to 43. The picture is centred in height, ends 4 pixels before
// the right edge and is transparent elsewhere.
QImage PipChannelDigits(const QImage& strip, const std::string& digits, QSize size) {
  constexpr int kRow = 11, kMargin = 4;
  QImage out(size.expandedTo(QSize(1, 1)), QImage::Format_ARGB32);
  out.fill(Qt::transparent);
  const int w = strip.width();
  if (w <= 0) return out;
  const int top = (out.height() - kRow) / 2;
  int right = out.width() - kMargin;
  const QImage src = strip.convertToFormat(QImage::Format_ARGB32);
  for (auto it = digits.rbegin(); it != digits.rend(); ++it) {
    const int d = *it - '0';
    right -= w;
    // A character that is not a digit, or is missing from the strip, still takes its width and
    // leaves a gap.
    if (d < 0 || d > 9 || (d + 1) * kRow > src.height()) continue;
    for (int y = 0; y < kRow; ++y)
      for (int x = 0; x < w; ++x)
        if (out.rect().contains(right + x, top + y)) out.setPixel(right + x, top + y, src.pixel(x, d * kRow + y));
  }
  return out;
}

TPipLink::TPipLink(TPvr& main, TShellCore& core, TChManager& tv, QWidget* videoPanel)
    : main_(main), core_(core), tv_(tv), videoPanel_(videoPanel) {
  watchdog_.SetEnabled(true);
}

TPipLink::~TPipLink() { DestroyAllPvrs(); }

// The engine lists the devices once a player has chosen its adapter: asked each time.
int TPipLink::DeviceCount() {
  // An engine that is not alive, or an empty answer, leaves the last list and count in place.
  if (main_.IsAlive())
    if (auto list = ReadDeviceList(main_.DevicePtr()); !list.empty()) {
      Devices = static_cast<int>(list.size());
      deviceList_ = std::move(list);
    }
  return Devices;
}

int TPipLink::PipSignal() const {
  // A value outside 0 to 2 means that no signal was chosen for the PIP, which then follows the
  // main picture.
  if (PipSignalType >= 0 && PipSignalType <= 2) return PipSignalType;
  return std::min<int>(main_.SignalType(), 2);
}

// From the list as last read (the menus and the start read it again).
const TPvrDevice* TPipLink::SubDeviceEntry() { return DeviceEntry(SubDeviceIndex); }

// Device-list capability bits: 2 analog TV, 16 QAM.
bool TPipLink::PipHasAnalog() {
  // Asks the device list first. Without an entry the binding answers, and with no binding either
  // the tuner is taken to be there, so the menus are not cut short for lack of knowledge.
  if (const TPvrDevice* d = SubDeviceEntry()) return d->capabilities >> 2 & 1;
  return !sub_ || sub_->HasPlay(cap2AtvTuner);
}

// Falls back in the same order as PipHasAnalog.
bool TPipLink::PipHasQam() {
  if (const TPvrDevice* d = SubDeviceEntry()) return d->capabilities >> 16 & 1;
  return !sub_ || sub_->HasPlay(cap2QAM);
}

std::vector<TMenuItem> TPipLink::PipChannelMenu() {
  // Refreshes the device list that PipHasQam and PipHasAnalog read below.
  DeviceCount();
  if (multiview_) {
    std::vector<TSubChannel> programmes;
    TSubChannel s;
    // Counts upwards until the table has no further programme for this code.
    for (int i = 0; tv_.GetRfSubChannel(code_, i, s); ++i) programmes.push_back(s);
    SubChannelMenuContext c;
    c.forPip = true;
    c.dvb = Dvb;
    c.pipProgram = program_;
    return BuildSubChannelMenu(programmes, c);
  }
  PipChannelMenuContext c;
  c.dvb = Dvb;
  c.pipQam = PipHasQam();
  c.pipAnalog = PipHasAnalog();
  c.tdmb = PipSignal() == 2;
  c.code = code_;
  c.program = program_;
  return BuildPipChannelMenu(PipTable(), c);
}

// The tag's meaning depends on the mode: a bare programme number in multiview, otherwise a code
// and a program packed together, as the two menus of PipChannelMenu supply them.
void TPipLink::ChoosePipMenuItem(int32_t tag) {
  if (multiview_) {
    // Another programme of the multiplex in the engine's PIP window.
    program_ = tag;
    main_.SetPipProgramNumber(tag);
    return;
  }
  if (!sub_) return;
  // The shift is done unsigned, so a code with its top bit set does not turn negative: 0x80010002
  // gives 0x8001 and 2.
  const int32_t code = static_cast<int32_t>(static_cast<uint32_t>(tag) >> 16), program = tag & 0xFFFF;
  if (settings::IsDigitalChannel(code)) {
    sub_->SetTunerMode(tmodeATSC);
    if (code == code_) {
      if (program == program_) return;
      // The same multiplex: only the programme changes.
      TChManager& table = PipTable();
      // The minor number is passed for modulation 4 alone; -1 stands for none.
      sub_->SetMinorCh(table.GetModulation(code, program) == 4 ? table.GetMinorNumber(code, program) : -1);
      int32_t rf = code;
      // Rewrites rf in place. The programme number below carries this value in its high half, not
      // the channel code.
      settings::ChannelToRf(rf);
      sub_->SetProgramNumber(static_cast<int32_t>(static_cast<uint32_t>(rf) << 16 | (program & 0xFFFF)));
      program_ = program;
      return;
    }
    TuneSub(code, program);
    return;
  }
  sub_->SetTunerMode(tmodeAnalogTv);
  // The same analog channel again needs no tuning.
  if (code == code_) return;
  code_ = code;
  program_ = 0;
  sub_->SetChannel(code);
}

bool TPipLink::ToggleEnabled() {
  const bool mainDigital = settings::IsDigitalChannel(core_.RfChannel2Go());
  const bool pipDigital = settings::IsDigitalChannel(code_);
  return PipToggleEnabled(std::min<int>(main_.SignalType(), 2), PipSignal(), mainDigital, pipDigital,
                          main_.HasPlay(cap2AtvTuner), PipHasAnalog());
}

// Builds the menu anew on each call, so the check marks and enabled states are taken from the
// present values and need no upkeep.
void TPipLink::FillPopupMenu(QMenu& menu) {
  menu.clear();
  DeviceCount();
  // Without a text source the number itself becomes the caption.
  const auto text = [this](int id) { return QString::fromStdString(Text ? Text(id) : std::to_string(id)); };
  const TPvrDevice* d = SubDeviceEntry();
  // An unknown device counts as one with no capabilities.
  const PipPopupShown shown = PipPopupRules(multiview_, d ? d->capabilities : 0);
  menu.addAction(text(60016), [this] { ItemPipOffClick(); });
  menu.addAction(text(60023), [this] { Toggle(); })->setEnabled(ToggleEnabled());
  // One radio group: caption, tag, checked, handler.
  const auto group = [&](int caption, std::initializer_list<std::pair<int, int>> items, int current,
                         void (TPipLink::*chosen)(int)) {
    QMenu* sub = menu.addMenu(text(caption));
    for (const auto& [id, tag] : items) {
      QAction* a = sub->addAction(text(id), [this, chosen, tag] { (this->*chosen)(tag); });
      a->setCheckable(true);
      a->setChecked(tag == current);
    }
    return sub;
  };
  if (shown.tunerMode) {
    QMenu* tuner = group(60018, {{55062, signalAir}, {55063, signalCatv}}, PipSignal(), &TPipLink::ItemPipTunerClick);
    if (shown.dmb) {
      QAction* a = tuner->addAction(text(60084), [this] { ItemPipTunerClick(signalTDmb); });
      a->setCheckable(true);
      a->setChecked(PipSignal() == signalTDmb);
    }
  }
  if (shown.aspect)
    group(60022, {{55016, 0}, {55017, 1}, {55018, 2}, {55019, 3}, {55535, 4}, {60093, 5}}, Aspect,
          &TPipLink::SetPipAspect);
  group(60019, {{55784, 0}, {55785, 1}, {55783, 3}, {55782, 2}}, Position, &TPipLink::SetPipPosition);
  group(60020, {{55787, 2}, {55788, 4}, {55789, 6}}, Size, &TPipLink::SetPipSize);
}

void TPipLink::ItemPipOffClick() {
  if (multiview_) SetMultiviewPip(false);
  else StopPip();
}

void TPipLink::ItemPipTunerClick(int signal) {
  PipSignalType = std::clamp(signal, 0, 2);
  // The table must be filled before tuning, which looks up the modulation in it.
  if (FillPipTable) FillPipTable(PipSignalType, pipTable_);
  // Without a running PIP the choice is only stored, and StartPip uses it through PipSignal.
  if (!sub_) return;
  sub_->Stop();
  sub_->SetSignalType(static_cast<TSignalType>(PipSignalType));
  sub_->Play();
  const int32_t last =
      PipSignalType == signalTDmb ? core_.GetLastChannelOfKind(true, signalTDmb) : core_.GetLastChannel(PipSignalType);
  code_ = program_ = -1;  // a new signal: the channel is tuned even when its code is the same
  ChoosePipMenuItem(last);
}

void TPipLink::SetPipAspect(int aspect) {
  Aspect = std::clamp(aspect, 0, 5);
  if (sub_) sub_->SetAspectRatio(static_cast<uint8_t>(Aspect));
  Layout();
}

void TPipLink::SetPipPosition(int position) {
  Position = std::clamp(position, 0, 3);
  // Position keeps this class's own numbering; PipArrangedPosition translates it for the engine.
  if (multiview_) main_.SetPipArrangedPos(static_cast<TPipArrangedPosition>(PipArrangedPosition(Position)));
  Layout();
}

void TPipLink::SetPipSize(int size) {
  // Snaps to one of three sizes: up to 2 gives 2, from 6 gives 6, and 3 to 5 give 4.
  Size = size <= 2 ? 2 : size >= 6 ? 6 : 4;
  if (multiview_) main_.SetPipArrangedSize(static_cast<TPipArrangedSize>(PipArrangedSize(Size)));
  Layout();
}

void TPipLink::FillDeviceMenu(QMenu& menu) {
  menu.clear();
  DeviceCount();
  for (const PipDeviceItem& d : PipDeviceItems(deviceList_, MainDevice, SubDeviceIndex)) {
    const std::string name = DeviceName ? DeviceName(d.index) : "Device " + std::to_string(d.index + 1);
    // The index is captured by value, since d is gone once the loop ends.
    QAction* a = menu.addAction(QString::fromStdString(name), [this, index = d.index] { ChoosePipDevice(index); });
    a->setCheckable(true);
    a->setChecked(d.checked);
    a->setEnabled(d.enabled);
  }
}

// Stores the device and reports it, but does not restart a running PIP; that is left to
// OnPipDeviceChosen.
void TPipLink::ChoosePipDevice(int index) {
  if (index < 0 || index == MainDevice || index >= DeviceCount()) return;
  SubDeviceIndex = index;
  if (OnPipDeviceChosen) OnPipDeviceChosen(index);
}

// An analog channel shows its RF number and a PIP on a second device the major number, or 0 if the
// table lacks the channel. Multiview shows the programme number, or the major for DVB and QAM,
// padded to two digits, so 5 becomes 05.
std::string TPipLink::PipLabelDigits() {
  if (!settings::IsDigitalChannel(code_)) {
    int32_t rf = code_;
    settings::ChannelToRf(rf);
    return std::to_string(rf);
  }
  TSubChannel s;
  const bool found = (multiview_ ? tv_ : PipTable()).FindSubChannel(code_, program_, s);
  if (!multiview_) return std::to_string(found ? s.major : 0);
  char text[16];
  const bool byMajor = Dvb || (found && IsQamModulation(s.modulation));
  std::snprintf(text, sizeof text, "%.2d", byMajor ? (found ? s.major : 0) : program_);
  return text;
}

int TPipLink::PipLabelFrame() const {
  const int signal = PipSignal();
  return PipSelectFrame(settings::IsDigitalChannel(code_), signal == signalAir, signal == signalTDmb);
}

PipKind TPipLink::Available() {
  DeviceCount();
  PipConditions c;
  c.devices = Devices;
  c.tuner = main_.Source() == sourceTuner;
  c.liveMain = main_.IsLive();
  c.multiUseable = main_.IsMultiUseable();
  c.digitalMode = main_.IsDigitalMode();
  c.quadView = quad_;
  c.fullScreen = videoPanel_ && videoPanel_->window()->isFullScreen();
  return PipAvailable(c);
}

// With a second device and a live tuner picture this toggles the two-device PIP. Otherwise it
// toggles multiview if the engine can do it now, and failing that only logs why nothing happened.
void TPipLink::ItemPipClick() {
  if (DeviceCount() < 2 || main_.Source() != sourceTuner || !main_.IsLive()) {
    if (main_.Source() == sourceTuner && main_.IsMultiUseable() && main_.IsDigitalMode()) SetMultiviewPip(!multiview_);
    else if (Log) Log("picture in picture needs a second device or a digital channel with multiview");
    return;
  }
  if (on_) StopPip();
  else StartPip();
}

// Creates and activates a binding, then copies the main engine's settings to it. Returns nullptr
// when activation gives an error code or throws, and the half-made binding is freed on the way
// out.
std::unique_ptr<TPvr> TPipLink::NewBinding(int device, int signal) {
  auto b = std::make_unique<TPvr>();
  b->Oem = oemUnspecified;
  b->IsDependent = true;
  try {
    if (const int32_t err = b->Activate()) {
      if (Log) Log("the engine binding of device " + std::to_string(device) + " refused to start (" + std::to_string(err) + ")");
      // The new binding has no OnError of its own until the end of this method, so a refusal is
      // reported through the main one's.
      if (main_.OnError) main_.OnError(*b);
      return nullptr;
    }
  } catch (const std::exception& e) {
    if (Log) Log("the engine binding of device " + std::to_string(device) + ": " + e.what());
    return nullptr;
  }
  b->SetTvFormat(static_cast<TTvFormat>(TvFormatForCountry(main_.CountryCode(), Dvb)));
  b->SetSource(sourceTuner);
  b->SetVideoResolution(main_.VideoResolution());
  b->SetMasterQuality(main_.MasterQuality);
  b->SetSignalType(static_cast<TSignalType>(signal));
  b->SetNotifyWindow(main_.NotifyWindow());
  b->SetDeviceIndex(device);
  // Device-list bit 18: the device carries its sound as PCM without a cable.
  if (const TPvrDevice* d = DeviceEntry(device)) b->SetSupport88xAudio(d->capabilities >> 18 & 1);
  b->OnError = main_.OnError;
  return b;
}

// Brings a binding, new or reused, to a stopped state with the present settings. Runs before each
// use, because the country, signal or record size may have changed since it was created.
void TPipLink::ReadyBinding(TPvr& b, int device, int signal) {
  b.Stop();
  b.SetSource(sourceTuner);
  b.SetCountryCode(main_.CountryCode());
  b.SetSignalType(static_cast<TSignalType>(signal));
  if (ConfigureBinding) ConfigureBinding(b, device);
  b.SetRecMbytesPerFile(main_.RecMbytesPerFile());
}

// Reuses an existing binding and creates one only when there is none; a false result means the
// engine refused.
bool TPipLink::CreateSub() {
  if (!sub_) {
    sub_ = NewBinding(SubDeviceIndex, PipSignal());
    if (!sub_) return false;
  }
  ReadyBinding(*sub_, SubDeviceIndex, PipSignal());
  return true;
}

// The pointer leads into deviceList_, which DeviceCount may replace, so it must not be kept across
// that call.
const TPvrDevice* TPipLink::DeviceEntry(int device) const {
  if (device < 0 || static_cast<size_t>(device) >= deviceList_.size()) return nullptr;
  return &deviceList_[static_cast<size_t>(device)];
}

TPvr* TPipLink::CreateMultiCard(int device) {
  if (device < 0 || static_cast<size_t>(device) >= multi_.size()) return nullptr;
  DeviceCount();
  MultiCardBinding& m = multi_[static_cast<size_t>(device)];
  int signal = DeviceSignal ? DeviceSignal(device) : -1;
  // A missing or unknown signal for the device falls back to the main one, capped at 2.
  if (signal < 0 || signal > 2) signal = std::min<int>(main_.SignalType(), 2);
  if (!m.pvr) {
    m.pvr = NewBinding(device, signal);
    if (!m.pvr) return nullptr;
  }
  // The device's table is refilled only when its signal changes.
  if (m.signal != signal) {
    m.signal = signal;
    m.table = std::make_unique<TChManager>();
    if (FillPipTable) FillPipTable(signal, *m.table);
  }
  ReadyBinding(*m.pvr, device, signal);
  return m.pvr.get();
}

TPvr* TPipLink::MultiCard(int device) const {
  if (device < 0 || static_cast<size_t>(device) >= multi_.size()) return nullptr;
  return multi_[static_cast<size_t>(device)].pvr.get();
}

void TPipLink::DestroyMultiCard(int device) {
  if (device < 0 || static_cast<size_t>(device) >= multi_.size()) return;
  MultiCardBinding& m = multi_[static_cast<size_t>(device)];
  if (!m.pvr) return;
  m.pvr->Stop();
  m.pvr->Deactivate();
  // Resets the binding, its table and its signal together, so the next CreateMultiCard begins from
  // a blank entry.
  m = MultiCardBinding();
}

void TPipLink::TuneMultiCard(int device, int32_t code, int32_t program) {
  TPvr* b = MultiCard(device);
  if (!b) return;
  MultiCardBinding& m = multi_[static_cast<size_t>(device)];
  // The device's own table counts only if FillPipTable is there to fill it; otherwise it would be
  // empty, and the main table is used.
  TuneBinding(*b, FillPipTable && m.table ? *m.table : tv_, code, program);
}

bool TPipLink::MultiCardQamChannel(int device, int32_t code, int32_t program) {
  if (!MultiCard(device) || !settings::IsDigitalChannel(code)) return false;
  MultiCardBinding& m = multi_[static_cast<size_t>(device)];
  return IsQamModulation((FillPipTable && m.table ? *m.table : tv_).GetModulation(code, program));
}

void TPipLink::DestroyAllPvrs() {
  for (size_t i = 0; i < multi_.size(); ++i) {
    // Ends a recording before DestroyMultiCard stops the binding.
    if (TPvr* b = multi_[i].pvr.get(); b && b->IsRecording()) b->StopRecord();
    DestroyMultiCard(static_cast<int>(i));
  }
  // With false the panel is left untouched and just the binding goes.
  DestroyPip(false);
}

// Needs an existing sub_. Records the channel as the PIP's, then tunes it.
void TPipLink::TuneSub(int32_t code, int32_t program) {
  code_ = code;
  program_ = program;
  TuneBinding(*sub_, PipTable(), code, program);
}

// Hands over the tuner mode, modulation, minor number and program before the channel, so they are
// in place when SetChannel is called.
void TPipLink::TuneBinding(TPvr& b, TChManager& table, int32_t code, int32_t program) {
  const bool digital = settings::IsDigitalChannel(code);
  b.SetTunerMode(digital ? tmodeATSC : tmodeAnalogTv);
  if (digital) {
    b.SetDtvModulation(table.GetModulation(code, program));
    b.SetMinorCh(table.GetModulation(code, program) == 4 ? table.GetMinorNumber(code, program) : -1);
  }
  b.SetPreProgramNumber(program);
  b.SetChannel(code);
}

// Starts the PIP on a second device. Returns false if the present one is recording, no free device
// is found or the engine refuses.
bool TPipLink::StartPip() {
  if (sub_ && sub_->IsRecording()) return false;
  DeviceCount();
  // The two kinds share on_ and the channel fields, so multiview is ended first.
  if (multiview_) SetMultiviewPip(false);
  if (SubDeviceIndex < 0 || SubDeviceIndex == MainDevice) {
    // The first other device no engine instance holds.
    SubDeviceIndex = -1;
    for (int i = 0, n = DeviceCount(); i < n && SubDeviceIndex < 0; ++i) {
      // A device missing from the list counts as free; one that is listed must be both present and
      // in use to be passed over.
      const bool held = static_cast<size_t>(i) < deviceList_.size() && deviceList_[static_cast<size_t>(i)].present &&
                        deviceList_[static_cast<size_t>(i)].inUse;
      if (i != MainDevice && !held) SubDeviceIndex = i;
    }
  }
  if (SubDeviceIndex < 0) return false;
  if (!panel_) {
    // Created once and kept: StopPip hides the panel and the next start shows it again.
    panel_ = new gui::PlatformWindowWidget(videoPanel_, "TPipPanel", "PIP");
    // A right click on the PIP picture opens its own menu.
    panel_->setContextMenuPolicy(Qt::CustomContextMenu);
    QObject::connect(panel_, &QWidget::customContextMenuRequested, panel_, [this](const QPoint& at) {
      if (OnPanelMenu) OnPanelMenu(panel_->mapToGlobal(at));
    });
    const int w = videoPanel_->width(), h = videoPanel_->height();
    // A quarter of the width and height, 10 pixels from the bottom right corner: in 800 by 600
    // that is 200 by 150 at (590, 440). Layout takes over from there.
    panel_->setGeometry(w - w / 4 - 10, h - h / 4 - 10, w / 4, h / 4);
  }
  if (!CreateSub()) return false;
  // Set before Layout below, which does nothing while the PIP is off.
  on_ = true;
  Position = kPipDefaultPosition;
  Size = kPipDefaultSize;
  Aspect = std::clamp<int>(main_.AspectRatio(), 0, 5);  // the main picture's aspect to start with
  sub_->SetAspectRatio(static_cast<uint8_t>(Aspect));
  // The PIP's own table for its signal, then its last channel there (a digital one when the
  // PIP device has no analog tuner); outside DVB a PIP device without QAM starts on a channel
  // it can take.
  const int signal = PipSignal();
  // Filled before the start channel is picked and tuned, as both steps read this table.
  if (FillPipTable) FillPipTable(signal, pipTable_);
  int32_t last = PipHasAnalog() ? core_.GetLastChannel(signal) : core_.GetLastChannelOfKind(true, signal);
  last = PipStartChannel(PipTable(), last, !Dvb && !PipHasQam());
  // 0 means no remembered channel, and the PIP then starts on the main picture's.
  const int32_t code = last != 0 ? static_cast<int32_t>(static_cast<uint32_t>(last) >> 16) : core_.RfChannel2Go();
  const int32_t program = last != 0 ? last & 0xFFFF : core_.PreProgramNumber2Go();
  sub_->SetSource(sourceTuner);
  TuneSub(code, program);
  // The binding gets its window before Play, so the picture has a place to appear.
  sub_->SetPreviewWindow(panel_->Handle());
  sub_->SetVideoWindowHandle(panel_->Handle());
  if (DeviceMixerIndex)
    if (const int mixer = DeviceMixerIndex(SubDeviceIndex); mixer >= 0) sub_->SetAudioMixerIndex(mixer);
  sub_->SetValue<int32_t>(prop::AudioMixerMute, 1);  // the PIP is silent
  panel_->show();
  panel_->raise();
  sub_->Play();
  Layout();
  if (Log) Log("picture in picture on device " + std::to_string(SubDeviceIndex) + ", channel " + std::to_string(code));
  return true;
}

// Leaves a recording PIP running. ReleaseSubDevice makes no such check, and there DestroyPip ends
// the recording.
void TPipLink::StopPip() {
  if (sub_ && sub_->IsRecording()) return;
  DestroyPip(true);
  on_ = false;
}

void TPipLink::ReleaseSubDevice() {
  if (DeviceCount() < 2 || !sub_) return;
  DestroyPip(true);
  on_ = false;
}

// Stops the recording, then playback, then the engine, before the binding is freed. The panel
// object stays for the next start.
void TPipLink::DestroyPip(bool clearPanel) {
  if (clearPanel && panel_) {
    panel_->hide();
    panel_->setGeometry(0, 0, 0, 0);
  }
  if (sub_) {
    if (sub_->IsRecording()) sub_->StopRecord();
    sub_->Stop();
    sub_->Deactivate();
    sub_.reset();
  }
}

bool TPipLink::SetMultiviewPip(bool on) {
  if (on) {
    Position = 2;
    Size = 6;
    main_.SetMultiviewType(pip);
    main_.SetPipArrangedPos(static_cast<TPipArrangedPosition>(PipArrangedPosition(Position)));
    main_.SetMultiviewOn(true);
    // Reads the state back, as the engine may refuse; on_ and multiview_ are set only after it
    // agreed.
    if (!main_.MultiviewOn()) return false;  // the engine did not take it: given up silently
    on_ = multiview_ = true;
    // The PIP shows a programme of the tuned multiplex.
    code_ = core_.RfChannel2Go();
    // With 0 from the engine the previous programme number stays.
    if (const int32_t p = main_.PipProgramNumber(); p != 0) program_ = p;
    main_.SetPipArrangedSize(static_cast<TPipArrangedSize>(PipArrangedSize(Size)));
    if (OnMultiviewChanged) OnMultiviewChanged();
    return true;
  }
  // The flags are cleared before OnMultiviewChanged, so a handler already sees the PIP as off.
  on_ = multiview_ = false;
  main_.SetMultiviewOn(false);
  if (OnMultiviewChanged) OnMultiviewChanged();
  return true;
}

void TPipLink::SetQuadView(bool on) {
  if (on) {
    main_.SetMultiviewType(windows4);
    main_.SetMultiviewOn(true);
    quadTicks_ = 0;
  } else {
    main_.SetMultiviewOn(false);
  }
  quad_ = on;
  if (OnMultiviewChanged) OnMultiviewChanged();
}

// Swaps the two pictures. In multiview it happens at once: with the main on programme 3 and the
// PIP on 5, they end on 5 and 3. With a second device this only starts toggle_, whose steps Pump
// carries out.
void TPipLink::Toggle() {
  if (multiview_) {
    const int32_t mainProgram = core_.PreProgramNumber2Go();
    if (program_ == mainProgram) return;
    main_.SetPipToggle(1);
    core_.StoreProgramNumber(program_);
    program_ = mainProgram;
    return;
  }
  // No swap while either side records, since it would change the recorded channel.
  if (!sub_ || main_.Source() != sourceTuner || main_.IsRecording() || sub_->IsRecording()) return;
  if (tv_.IsRadioSubChannel(core_.RfChannel2Go(), core_.PreProgramNumber2Go())) return;
  toggle_.Start();
}

void TPipLink::Pump() {
  // Checked on every call, ahead of the watchdog, so the panel follows a resize without waiting
  // for the next tick.
  if (videoPanel_->size() != laidOutFor_) {
    laidOutFor_ = videoPanel_->size();
    Layout();
  }
  if (!watchdog_.Due()) return;
  // Every tenth tick turns the quad view to its next page.
  if (quad_ && ++quadTicks_ >= 10) {
    quadTicks_ = 0;
    main_.SetMultiviewNextPage(1);
  }
  if (!toggle_.Running()) return;
  // toggle_ receives both present channels and answers with a step or with nothing. A step either
  // lets the main picture take a channel, packed again as a tag, or tunes the PIP.
  const auto a = toggle_.Tick({core_.RfChannel2Go(), core_.PreProgramNumber2Go()}, {code_, program_});
  if (!a) return;
  if (a->kind == TPipToggle::Action::kMainTakes) {
    core_.SelectChannelFromMenu(static_cast<int32_t>(static_cast<uint32_t>(a->channel.code) << 16 |
                                                     (a->channel.program & 0xFFFF)));
  } else if (sub_) {
    TuneSub(a->channel.code, a->channel.program);
  }
}

void TPipLink::NextPosition() { SetPipPosition(NextPipPosition(Position)); }

void TPipLink::NextSize() { SetPipSize(NextPipSize(Size)); }

// Places the panel of the two-device PIP; in multiview the engine arranges the picture, so this
// returns early.
void TPipLink::Layout() {
  if (!panel_ || !on_ || multiview_) return;
  const QRect g = panel_->geometry();
  // The present edges are passed as left plus width, because QRect::right() is one pixel less.
  const Rect r = PipPanelRect(videoPanel_->width(), videoPanel_->height(), Size, Position, Aspect,
                              {g.left(), g.top(), g.left() + g.width(), g.top() + g.height()});
  panel_->setGeometry(r.left, r.top, r.Width(), r.Height());
  if (!sub_) return;
  // In the panel's own coordinates, hence from 0, 0.
  sub_->SetVideoRect(0, 0, r.Width(), r.Height());
  // The picture settings are applied again after the move, but only while the PIP plays.
  if (PictureSettings && (sub_->Motion() == motionPlaying || sub_->Motion() == motionPlayingAndRecording))
    PictureSettings(*sub_);
}

}  // namespace vantra::shell
