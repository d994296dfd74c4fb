// Picture in picture on the display: with a second device a second, dependent engine binding
// tunes that device and renders into a panel inside the video panel (silent); with one digital
// device the engine's multiview shows a second programme of the multiplex. Start and stop,
// the panel's layout, position, size and aspect, and the swap of the main and PIP channels
// over watchdog ticks. The decisions are pip.h's; this holds the binding and the panel.
#pragma once

#include <QMenu>
#include <QRect>
#include <QImage>
#include <QSize>
#include <array>
#include <functional>
#include <memory>
#include <string>

#include "gui/window_widget.h"
#include "shell/channel_list.h"
#include "shell/pip.h"
#include "shell/pvr.h"
#include "shell/shell_core.h"

namespace vantra::shell {

// The PIP channel label's number: `digits` cut from `strip` (one 11-pixel row per digit, 0 at
// the top) right-aligned with a 4-pixel margin and centred in a transparent picture of `size`.
// Digits the strip lacks (a short or replaced pack) and other characters are left out.
QImage PipChannelDigits(const QImage& strip, const std::string& digits, QSize size);

class TPipLink {
 public:
  TPipLink(TPvr& main, TShellCore& core, TChManager& tv, QWidget* videoPanel);
  ~TPipLink();

  // The engine's devices (read again from the engine whenever it lists any) and the chosen
  // PIP device (-1: not chosen).
  int Devices = 1;
  int DeviceCount();
  int MainDevice = 0;
  int32_t SubDeviceIndex = -1;
  bool Dvb = false;
  int Position = kPipDefaultPosition, Size = kPipDefaultSize, Aspect = 2;

  PipKind Available();
  // The PIP key and menu item: multiview PIP with one digital device, else the second device.
  void ItemPipClick();
  // False when refused (the second device records, no other device, activation failed).
  bool StartPip();
  void StopPip();
  // Before an input change and file playback: with two or more devices the second device's
  // binding goes, the PIP with it (its recording, if any, stopped by the caller first).
  void ReleaseSubDevice();
  bool SetMultiviewPip(bool on);
  bool IsMultiviewPip() const { return multiview_; }
  void SetQuadView(bool on);
  bool IsQuadView() const { return quad_; }
  bool IsPipOn() const { return on_; }
  // The PIP channel menu's choice: the second device tunes (code, programme).
  void SetPipChannel(int32_t code, int32_t program) {
    if (sub_) TuneSub(code, program);
  }
  // The PIP's signal as the engine numbers it (0 cable, 1 air, 2 T-DMB; the settings'
  // choice), -1: the main signal's.
  int PipSignalType = -1;
  int PipSignal() const;
  // Fills the PIP device's channel table for a signal; without it the PIP uses the main table.
  std::function<void(int signal, TChManager&)> FillPipTable;
  TChManager& PipTable() { return FillPipTable ? pipTable_ : tv_; }
  // The PIP device's analog tuner and QAM (its device-list entry; without one, the second
  // binding's own capabilities, else assumed).
  bool PipHasAnalog();
  bool PipHasQam();
  // The PIP channel button's menu: under multiview the tuned channel's programmes (tag the
  // programme number), else the PIP table's channels (tag (code << 16) | programme).
  std::vector<TMenuItem> PipChannelMenu();
  // A choice from that menu: the multiview programme, or the second device tunes as the menu
  // rules say (another programme of its channel selected at once, another channel tuned).
  void ChoosePipMenuItem(int32_t tag);
  // The PIP channel label's frame.
  int PipLabelFrame() const;
  // The digits the label shows: the major number of a digital channel, the RF number of an
  // analog one; under multiview two digits at least, of the major number on DVB systems and
  // QAM channels, else of the programme number.
  std::string PipLabelDigits();
  // The strip's toggle button and the pop-up's toggle item: both pictures on one signal and
  // each device able to take the other's kind of channel.
  bool ToggleEnabled();
  // The pop-up on the PIP picture: off, toggle, tuner mode, aspect, position and size, as the
  // PIP stands; captions by string number through `Text`. `OnPanelMenu` is told of a right
  // click on the panel (screen position).
  void FillPopupMenu(QMenu& menu);
  std::function<std::string(int)> Text;
  std::function<void(QPoint)> OnPanelMenu;
  // The pop-up's items: PIP off (multiview PIP off when on), the PIP's signal (its table
  // refilled and its last channel there tuned), its aspect, corner and size.
  void ItemPipOffClick();
  void ItemPipTunerClick(int signal);
  void SetPipAspect(int aspect);
  void SetPipPosition(int position);
  void SetPipSize(int size);
  // The "Select Device" submenu: one item per device (captions by `DeviceName`), the main
  // device's and those another instance holds disabled; a choice becomes the PIP device (told
  // through `OnPipDeviceChosen`, for the settings) for the next start.
  void FillDeviceMenu(QMenu& menu);
  void ChoosePipDevice(int index);
  std::function<std::string(int)> DeviceName;
  std::function<void(int)> OnPipDeviceChosen;
  // Told when quad view or the multiview PIP goes on or off (the main window holds controls).
  std::function<void()> OnMultiviewChanged;
  // Swaps the main and PIP channels (second device) or programmes (multiview).
  void Toggle();
  // Lays the panel out for the video panel's size.
  void Layout();
  // The strip's position and size buttons: the next corner and the next size (2, 4, 6), for
  // the panel or the engine's multiview.
  void NextPosition();
  void NextSize();
  // Runs the swap's steps and the quad view's paging on the watchdog's ticks.
  void Pump();

  // The settings' part of an extra binding (the PIP's or a multi-card one), given each time the
  // binding is readied: analog deinterlacing and the analog recording profile and parameters
  // for its TV format. `PictureSettings` gives the PIP the settings' crop and picture values
  // while it plays; `DeviceSignal` and `DeviceMixerIndex` answer a device's stored signal type
  // (0 cable, 1 air, 2 T-DMB; -1 none stored) and sound-card input (-1 none).
  std::function<void(TPvr&, int device)> ConfigureBinding;
  std::function<void(TPvr&)> PictureSettings;
  std::function<int(int device)> DeviceSignal;
  std::function<int(int device)> DeviceMixerIndex;

  // Bindings of the devices that neither show the main picture nor the PIP (they only record):
  // made on first use (nullptr when the engine refuses it) and readied again on every call.
  TPvr* CreateMultiCard(int device);
  TPvr* MultiCard(int device) const;
  void DestroyMultiCard(int device);
  // Tunes a multi-card binding to (code, programme) from its device's signal's table; whether
  // that table has the channel as a QAM one (its recording then takes the sub-channel).
  void TuneMultiCard(int device, int32_t code, int32_t program);
  bool MultiCardQamChannel(int device, int32_t code, int32_t program);
  // At the end of the program: recordings of the extra bindings stop, they and the PIP's go.
  void DestroyAllPvrs();

  TPvr* Sub() const { return sub_.get(); }
  gui::PlatformWindowWidget* Panel() const { return panel_; }
  TPipToggle::Channel PipChannel() const { return {code_, program_}; }
  std::function<void(const std::string&)> Log;

 private:
  bool CreateSub();
  const TPvrDevice* SubDeviceEntry();
  const TPvrDevice* DeviceEntry(int device) const;
  // A new dependent binding on `device` for `signal`, or nullptr when the engine refuses it.
  std::unique_ptr<TPvr> NewBinding(int device, int signal);
  // What every extra binding is given again before use: stopped, on the tuner, the main
  // binding's country, its signal, the settings' part and the main file size.
  void ReadyBinding(TPvr& b, int device, int signal);
  void TuneSub(int32_t code, int32_t program);
  static void TuneBinding(TPvr& b, TChManager& table, int32_t code, int32_t program);
  void DestroyPip(bool clearPanel);

  TPvr& main_;
  TShellCore& core_;
  TChManager& tv_;
  TChManager pipTable_;
  QWidget* videoPanel_;
  gui::PlatformWindowWidget* panel_ = nullptr;
  std::unique_ptr<TPvr> sub_;
  bool on_ = false, multiview_ = false, quad_ = false;
  int32_t code_ = 0, program_ = 0;
  TPipToggle toggle_;
  ClockTimer watchdog_{200};
  int quadTicks_ = 0;
  QSize laidOutFor_;
  std::vector<TPvrDevice> deviceList_;
  struct MultiCardBinding {
    std::unique_ptr<TPvr> pvr;
    std::unique_ptr<TChManager> table;
    int signal = -1;
  };
  std::array<MultiCardBinding, 16> multi_;
};

}  // namespace vantra::shell
