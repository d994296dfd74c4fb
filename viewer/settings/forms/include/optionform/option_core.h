// The settings window's logic: the holder of every viewer setting for the rest of the viewer,
// its start-up pass that hands the settings to the engine, each showing (the copies OK and
// Cancel compare with, the scan a first start asks for), OK (store, then apply only what
// changed) and Cancel (back to the copies). Plain class: the dialog and the tests drive it.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "optionform/channel_scan.h"
#include "optionform/decoder_choice.h"
#include "optionform/device_tabs.h"
#include "optionform/page_values.h"
#include "optionform/sleep_timer.h"
#include "settings/settings.h"
#include "shell/ch_manager.h"
#include "shell/pvr.h"

namespace vantra::optionform {

// What the settings window needs of the main window beyond the scan's needs.
struct OptionHost : ScanHost {
  // The first stored scan's current channel: the main window stores the programme and tunes.
  std::function<void(int32_t code, int32_t program)> tuneChannel;
  // The channel list changed or a scan ran: menus, device and channel lists are rebuilt.
  std::function<void()> channelsChanged;
  // The main window's signal type (0 cable, 1 air, 2 T-DMB).
  std::function<void(int signalType)> setSignalType;
  // The main window's signal monitor (its weak-signal re-tuning): off while the window is
  // shown, on again after OK and Cancel.
  std::function<void(bool on)> setSignalMonitor;
  // The main device's index in the engine's device list.
  std::function<int()> mainDevice;
  // The sleep timer's actions: end the viewer; stop every engine and power the computer off.
  std::function<void()> terminate;
  std::function<void()> powerOff;
  // With several devices: the restart question (closing itself with Yes), the tray's restart
  // request (false when no tray runs), a notice, the running PIP device and model names.
  std::function<bool(const std::string& text)> askYes;
  std::function<bool()> restartByTray;
  std::function<void(const std::string& text)> notice;
  std::function<int()> pipDevice;
  std::function<std::string(int device)> modelName;
  // Settings loaded from a file were applied: the main window takes them (tuning space,
  // start channel).
  std::function<void()> reloaded;
  // OK changed these page settings (stored names): the main window takes those it uses
  // (display, OSD, skin, guide).
  std::function<void(const std::vector<std::string>& names)> settingsChanged;
  // The encoder's settings changed while it ran: the main window restarts it (preset,
  // resolution).
  std::function<void(int quality, int resolution)> restartEncoder;
  // The main window's MPEG-type indicator (its quality code: 0 VCD, 4 MPEG-1, 1 SVCD,
  // 5 MPEG-2, 2 DVD), which shows the analog recording profile's type off digital mode.
  std::function<void(int32_t quality)> showMpegType;
  // The guide data's version, shown in the window's caption after "Configuration - Rev ".
  std::string guideVersion;
};

// The Store page's values: the three folders, the size of one recording file and the
// time-shift buffer's length.
struct StoreChoice {
  std::string recordPath, pausePath, snapshotPath;
  bool limitless = true;
  int32_t sizePerFile = 0;  // MB; 0 with limitless recording
  int32_t pauseMinutes = 30;
};

class TOptionCore {
 public:
  TOptionCore(shell::TPvr& pvr, settings::Settings& s, settings::SettingsEnvironment& env,
              shell::TChannelTables& tables, shell::TChManager& main, OptionHost host);

  // Whether a scan has been stored: the ChannelScanned flag, or found stations of the stored
  // signal type (a home from before the flag).
  static bool IsChannelScanned(const settings::Settings& s);

  void ReadCapabilities();
  // Hands the stored settings to the engine at start-up (country, formats, deinterlacing,
  // file size, pause buffer, picture, crop) and returns the channel to start on.
  // Off digital mode the main window's MPEG-type indicator shows the type the analog
  // recording profile records (nothing for WMV and AVI, which have no such type). The flag is
  // the callers' and changes nothing.
  void SetShowVideoQuality(bool on);
  void ApplyToEngine();
  // The encoding block to the engine: a running live encoder is stopped and handed to the main
  // window's restart; a stopped one takes the settings at once.
  void ApplyEncoding();

  // Every showing: the copies, the antenna of the stored signal type; true when the scan of a
  // first start is to begin at once (no stored scan, a device that scans, a tuner).
  bool FormShow();
  void StartAutoScan() { Scan.StartAutoScan(); }
  // OK: false while a scan runs (the window stays; OK is pressed once the scan has ended).
  bool Ok();
  void Cancel();
  // Stores every setting with the channel tables.
  void SaveInternals();

  // SAVE: the Data branch into the backup file. LOAD: the current settings are stored first,
  // then the file is checked whole and merged, and every setting is read again and applied.
  // False with the reason (nothing written by a refused file).
  bool SaveToFile(std::string* why);
  bool LoadFromFile(std::string* why);

  // The tuning signal type shown (antenna choice); changing it lists that type's channels.
  int SignalType() const { return Scan.SignalType; }
  void ChangeSignalType(int signalType);

  const settings::Settings& Settings() const { return s_; }
  shell::TPvr& Pvr() { return pvr_; }

  Capabilities Caps;
  TChannelScan Scan;
  TSleepTimer Sleep;
  // The values of the General, Video, Audio, EPG and PIP pages.
  TPageValues Pages;
  // One record per device and the roles of the Device tabs (two or more devices); Cancel puts
  // back those of the showing.
  std::vector<OneDeviceOptionVariable> Devices;
  TDeviceRoles Roles{1, 0, -1};
  bool NeedChannelScan = false;
  // Typed file size (MB per file) after the range rule: T-DMB 1..1024 else 100..8192, 0 when
  // recording without limit.
  static int32_t CorrectFileSize(int32_t typed, bool limitless, bool dmbMode);

  // The Store page's values as stored, and the page's choice taken into the settings (file
  // size after its range rule, pause minutes clamped to 1..1440). OK stores them and hands a
  // changed size or buffer length to the engine; Cancel goes back to the values of the showing.
  StoreChoice StoreValues() const;
  void SetStoreValues(const StoreChoice& c);
  // The Decoder tab's choice as stored (an index outside the offered ones forced into them)
  // and the tab's choice taken into the settings. OK hands a changed choice to the engine and
  // rebuilds the video; Cancel goes back to the choice of the showing.
  DecoderChoice DecoderValues() const;
  void SetDecoderValues(const DecoderChoice& c);
  // The deinterlacing of the decoder in use to the engine: the DxVA decoder's, or the software
  // decoder's mode and 1080i quality.
  void ApplyDeinterlace(const DecoderChoice& c);
  // The main window's calls: the stored picture values to the engine (brightness, contrast,
  // hue, saturation, sharpness, gamma, in this order); the DxVA decoder rebuilt after a
  // monitor change.
  void ApplyPictureSettings();
  void RefreshDxvaDecoder();
  // An extra engine binding (the PIP's or a recording device's): analog deinterlacing, native
  // MPEG capture and, with a software encoder, the analog recording profile and parameters for
  // the binding's TV format. The PIP's picture: the crop and the picture values but gamma.
  void ApplyBindingSettings(shell::TPvr& b) const;
  void ApplyPipPictureSettings(shell::TPvr& pip) const;
  // A device's stored signal type (-1 when none is stored for it) and sound-card input (the
  // main choice when none is stored).
  int DeviceSignalType(int device) const;
  int DeviceMixerIndex(int device) const;
  // The engine's capability words of the seven decoder entries.
  std::array<CodecCaps, 7> ReadCodecCapabilities();
  // The video stream type the Decoder tab follows (1 MPEG-1, 2 MPEG-2, 3 H.264; 0 none): the
  // engine's at each showing and on its picture events, MPEG-2 until the first of them.
  int VideoStreamType() const { return streamType_; }
  void ReadVideoStreamType();
  // The engine's report that it rebuilt its video for a new stream type. The type is kept; an
  // H.264 stream without an H.264 decoder of the user's to use takes the unified decoder
  // without DxVA on VMR. The video is rebuilt again only when the decoder kind so chosen is not
  // the one the engine built; the decoder choice is handed to the engine in every case.
  // True when the choice fell back (a shown Decoder tab follows). Types outside 0..3 are
  // refused.
  bool OnVideoStreamType(int32_t type);
  // The unified decoder without DxVA on VMR becomes the choice.
  void UseUnifiedDecoderOnVmr();
  // The engine's report that its picture's aspect or crop changed: the settings' aspect ratio
  // is brought into the items the Display tab offers (4:3 Pan & Scan only on an engine that
  // has it, else 4:3) and the crop values into their edits' ranges; both go to the engine.
  void ReapplyAspectAndCrop();

 private:
  void SelectFirstStoredChannel();

  void Reapply();
  void ApplyFolders();
  // The engine takes the decoder choice and rebuilds its video with it.
  void RecomposeVideo(const DecoderChoice& c);
  void LoadDevices();

  shell::TPvr& pvr_;
  settings::Settings& s_;
  settings::SettingsEnvironment& env_;
  shell::TChannelTables& tables_;
  shell::TChManager& main_;
  OptionHost host_;
  int signalAtShow_ = 1;
  int32_t scannedAtShow_ = 0;
  std::string recordAtShow_, pauseAtShow_, snapshotAtShow_;
  StoreChoice storeAtShow_;
  DecoderChoice decoderAtShow_;
  std::vector<OneDeviceOptionVariable> devicesAtShow_;
  TDeviceRoles rolesAtShow_{1, 0, -1};
  int streamType_ = 2;
};

}  // namespace vantra::optionform
