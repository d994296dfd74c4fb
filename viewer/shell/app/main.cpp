// VantraHDTV: the viewer. Starts as a single instance (a second start hands its file to the
// running one), binds the engine, shows the main and display windows and plays the last
// channel. With VANTRA_RUN_HARNESS=1 the run harness (run_harness.h) takes its shots.
#include <QApplication>
#include <QScreen>
#include <QTimer>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "gui/application.h"
#include "gui/message_box.h"
#include "ipc/ipc.h"
#include "optionform/option_form.h"
#include "optionform/screens.h"
#include "power/power.h"
#include "run_harness.h"
#include "settings/shared_values.h"
#include "shell/device_lists.h"
#include "shell/forms.h"
#include "shell/menu_link.h"
#include "shell/splash.h"
#include "shell/messages.h"
#include "shell/settings_link.h"
#include "shell/startup.h"
#include "shell/strings.h"
#include "shell/viewer_rules.h"
#include "schedule/database.h"
#include "win/debug.h"
#include "win/files.h"
#include "win/messages.h"
#include "win/shell.h"

using namespace vantra::shell;

namespace {

gui::Platform PlatformFromArgs(int argc, char** argv, std::string& firstArg, std::string& secondArg) {
  gui::Platform p = gui::Platform::Auto;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--offscreen") p = gui::Platform::Offscreen;
    else if (a == "--window") p = gui::Platform::Display;
    else if (firstArg.empty()) firstArg = a;
    else if (secondArg.empty()) secondArg = a;
  }
  return p;
}

}  // namespace

int main(int argc, char** argv) {
  std::string first, second;
  const gui::Platform platform = PlatformFromArgs(argc, argv, first, second);

  // The platform's notes (a peer refused by the same-user check, a window that could not be
  // published) go to the viewer's log.
  win::set_debug_sink([](std::string_view text) {
    std::fprintf(stderr, "VantraHDTV: %.*s\n", static_cast<int>(text.size()), text.data());
  });
  if (const std::string refused = ApplyTaskPriority(); !refused.empty())
    std::fprintf(stderr, "VantraHDTV: %s\n", refused.c_str());
  const bool checker = FindWindow(kSignalCheckerWindow.class_name, kSignalCheckerWindow.caption) != nullptr;
  // The first viewer is the one that creates the mapping; a later one hands its file over.
  const bool firstViewer = ViewerInstance::ClaimMapping();
  switch (DecideStart(checker, !firstViewer, first)) {
    case StartDecision::kSignalCheckerRunning:
      std::fprintf(stderr, "%s\n", Text(str::kSignalCheckerRunning).c_str());
      return 1;
    case StartDecision::kAlreadyRunning:
      std::fprintf(stderr, "%s\n", Text(str::kAlreadyRunning).c_str());
      return 1;
    case StartDecision::kHandOver: {
      if (auto why = CheckCommandFile(first)) {
        std::fprintf(stderr, "VantraHDTV: %s: %s\n", first.c_str(), why->c_str());
        return 1;
      }
      HWND running = FindWindow(kViewerMainWindow.class_name, kViewerMainWindow.caption);
      if (!running) {
        std::fprintf(stderr, "VantraHDTV: the running viewer has no window yet; %s was not handed over\n", first.c_str());
        return 1;
      }
      const ATOM atom = GlobalAddAtom(first.c_str());
      SendMessage(running, WM_HDTV_OPEN_FILE, atom, 512);
      return 0;
    }
    case StartDecision::kRun:
      break;
  }
  // Two viewers started at the same moment: the mutex decides.
  ViewerInstance instance;
  if (instance.AlreadyRunning()) {
    std::fprintf(stderr, "%s\n", Text(str::kAlreadyRunning).c_str());
    return 1;
  }

  try {
    gui::Application app(argc, argv, platform);
    // The viewer ends only through its own exit (which stores the last channel and closes the
    // graph): the controller can be hidden while the picture's window (its child) shows, and
    // Qt would otherwise end the program when some other window closes.
    app.qt().setQuitOnLastWindowClosed(false);
    // Boxes the engine and its filters raise close themselves after 12 s with their safe
    // answer, as the viewer's own error boxes do: an unattended viewer never waits on one.
    win::set_message_box_handler([](const win::MessageBoxRequest& r) {
      std::fprintf(stderr, "VantraHDTV: %s: %s\n", r.caption.c_str(), r.text.c_str());
      return gui::TimedMessageBox(r.owner, r.text.c_str(), r.caption.c_str(), r.type, 12000, SafeDefaultAnswer(r.type));
    });
    gui::set_window_publisher({[](HWND h, const std::string&, const std::string&) { ipc::Publish(h); },
                               [](HWND h) { ipc::Unpublish(h); }});
    vantra::settings::SettingsEnvironment env;
    env.program_folder = win::program_folder().string();
    // Stored window positions are checked against the monitors attached now.
    vantra::optionform::ReadScreens(env);
    vantra::settings::Settings settings;
    TChannelTables tables;
    settings.ReadRegistry(env, &tables);

    // The splash window stands while the windows are made.
    auto splash = std::make_unique<TSplashForm>();
    splash->move(splash->screen()->geometry().center() - splash->rect().center());
    splash->show();
    QCoreApplication::processEvents();
    TPvr pvr;
    try {
      if (const int32_t err = pvr.Activate()) {
        const std::string text = ActivationErrorText(err);
        std::fprintf(stderr, "VantraHDTV: the engine refused to start (%d) %s\n", err, text.c_str());
        return 1;
      }
    } catch (const EDLLLoadError& e) {
      std::fprintf(stderr, "VantraHDTV: %s\n", e.what());
      return 1;
    }
    TMainForm main(pvr);
    const auto devices = ReadDeviceList(pvr.DevicePtr());
    // With several devices the stored one is the main device.
    if (devices.size() > 1) {
      const auto [pid, uid] = StoredDevice("DeviceMainPID", "DeviceMainUID");
      main.Core().MainDeviceIndex = FindDevice(devices, pid, uid);
      pvr.SetDeviceIndex(main.Core().MainDeviceIndex);
      // The stored PIP device, never the main one.
      const auto [subPid, subUid] = StoredDevice("DeviceSubPID", "DeviceSubUID");
      std::vector<DeviceEntry> entries;
      for (const TPvrDevice& d : devices) entries.push_back({d.productId, d.uiNumber, d.capabilities});
      main.Pip().SubDeviceIndex = PipDeviceIndex(entries, main.Core().MainDeviceIndex, subPid, subUid);
    }
    bool dmbFirstRun = false;
    {
      // Devices that receive T-DMB only start on the T-DMB signal, which the engine takes too.
      // The engine lists its devices once one is in use; before that its own capabilities are
      // those of its one device.
      std::vector<DeviceEntry> entries;
      for (const TPvrDevice& d : devices) entries.push_back({d.productId, d.uiNumber, d.capabilities});
      const size_t m = static_cast<size_t>(main.Core().MainDeviceIndex);
      const bool mainDmb = entries.empty() ? pvr.HasPlay2(cap2TDmb) : m < entries.size() && (entries[m].caps >> 30 & 1);
      const bool allDmb = entries.empty() ? mainDmb && !pvr.HasPlay(cap2DtvTuner) : AllDevicesAreDmb(entries);
      ApplyDeviceSignal(settings, allDmb, mainDmb);
      if (allDmb && !vantra::optionform::TOptionCore::IsChannelScanned(settings)) {
        ApplyDmbFirstRunDefaults(settings);
        settings.WriteQuickSettings();
        dmbFirstRun = true;
      }
      const auto signal = static_cast<TSignalType>(SettingsSpace(settings));
      if (pvr.SignalType() != signal) pvr.SetSignalType(signal);
    }
    main.Pip().MainDevice = main.Core().MainDeviceIndex;
    main.Pip().Dvb = settings.IsDvb;
    main.VersionText = splash->VersionText();
    splash.reset();
    const StartChannel start = ApplyTuningSpace(settings, tables, main.Channels(), pvr);
    // The device and channel tables the tray and the other programs map reservations with.
    const auto writeDeviceLists = [&] {
      // An engine that lists no device still plays from its one device.
      auto devices = ReadDeviceList(pvr.DevicePtr());
      if (devices.empty()) devices.emplace_back();
      const auto rows = MakeDeviceAndChannelRows(devices, main.Core().MainDeviceIndex, -1,
                                                 main.Channels(), settings.Int("AirSignal") ? 1 : 0, pvr.CountryCode());
      std::string why;
      if (!WriteDeviceAndChannelLists(rows, &why))
        std::fprintf(stderr, "VantraHDTV: the device and channel lists were not written: %s\n", why.c_str());
    };
    writeDeviceLists();
    if (start.code != 0) pvr.SetChannel2Go(start.code);
    main.IsDvb = settings.IsDvb;
    main.SetTDmbMode(main.TDmbModeFor(pvr.SignalType()));
    main.ReadDeviceFacts();
    main.CountryCode = settings.CountryCode;
    main.OnChannelListShow = [&settings](bool on) { settings.ints["IsCHListShow"] = on ? 1 : 0; };
    main.OnAspectChosen = [&settings](int ratio) { settings.ints["AspectRatio"] = ratio; };
    main.ApplicationWindow().hide();
    main.show();
    // A T-DMB device's first start shows its small picture.
    if (dmbFirstRun) main.Display().resize(settings.Int("VideoWindowWidth"), settings.Int("VideoWindowHeight"));
    main.Display().show();
    pvr.SetNotifyWindow(main.Handle());
    pvr.SetPreviewWindow(main.Display().VideoPanel()->Handle());
    pvr.SetVideoWindowHandle(main.Display().VideoPanel()->Handle());
    // Before the engine starts, so its shots are taken also while a box of the start waits.
    const auto harness = RunHarness::FromEnvironment(main);

    const StartCommand cmd = ParseStartCommand(first, second, false);
    main.Core().SetStartChannel(pvr.Channel2Go(), start.program);
    // The stored skin (the default skin is the controller's own at creation).
    if (const int skin = settings.Int("SkinInfo"); skin != 0) main.ChangeSkin(skin);
    main.Controller().SetMotionState(settings.Int("CtrlHideMotion") ? 1 : 0);
    main.FileRepeat = settings.Int("FileRepeat") != 0;
    main.SubtitleDelay = settings.Int("SubTitleDelay");
    main.VistaConfig = settings.VistaConfig;
    if (const auto link = settings.strings.find("LinkURL"); link != settings.strings.end()) main.LinkUrl = link->second;
    main.SetSecondLanguageChoice(settings.Int("DigitalAudioLangauge") != 0);
    main.SetControllerChoice(settings.Int("IsCtrlShow") != 0);
    main.SetAnalogDeinterlaceChoice(settings.Int("AnalogWeaveMode"));
    if (settings.Int("ResizeBorder") != 0) main.SetBorderStyle(true);
    main.StoreSetting = [&settings](const std::string& name, int32_t v) { settings.ints[name] = v; };
    // The PIP tunes from its own signal's table.
    main.Pip().FillPipTable = [&settings, &tables](int signal, TChManager& t) {
      FillSpaceTable(settings, tables, signal, t);
    };
    main.RefreshChannelMenus();
    if (settings.Int("IsCHListShow")) main.SetChannelListVisible(true);
    // The settings window holds every setting from here on: its start-up pass hands them to
    // the engine, its Channel page scans, and what it stores on OK is what the viewer tunes.
    int32_t pendingCode = 0, pendingProgram = 0;
    bool firstStartScan = false;
    std::unique_ptr<vantra::optionform::TOptionForm> options;
    vantra::optionform::OptionHost host;
    // The guide's version text is the viewer's after its "Ver." prefix.
    if (main.VersionText.size() > 4) host.guideVersion = QString::fromStdString(main.VersionText.substr(4)).trimmed().toStdString();
    host.startChannelScan = [&](bool digital, int signal) {
      main.Core().StartChannelScan(digital ? tmodeATSC : tmodeAnalogTv,
                                   signal == 0 ? signalCatv : signal == 2 ? signalTDmb : signalAir,
                                   [&](TPvr&) { options->Core().Scan.HandleScanEvent(); });
    };
    host.liveTv = [&] {
      // The engine keeps the scanner as its player after a scan: the tuner source again.
      pvr.SetSource(sourceTuner);
      if (pendingCode) {
        main.Core().SetStartChannel(0, pendingProgram);
        main.Core().ChangeToChannel(pendingCode);
        pendingCode = 0;
      }
      if (main.Core().RfChannel() != 0 || pvr.Channel2Go() != 0) pvr.Play();
    };
    host.timedMessage = [&](const std::string& text, const std::string& caption) {
      QTimer::singleShot(0, &main, [&main, text, caption] {
        gui::TimedMessageBox(main.Handle(), text.c_str(), caption.c_str(), MB_OK | MB_ICONINFORMATION, 10000, IDOK);
      });
    };
    host.dvbCapability = [&] { return pvr.HasPlay(cap2DvbT) || pvr.HasPlay(cap2DvbS); };
    host.tuneChannel = [&](int32_t code, int32_t program) { pendingCode = code, pendingProgram = program; };
    host.channelsChanged = [&] {
      ApplyTuningSpace(settings, tables, main.Channels(), pvr);
      writeDeviceLists();
      main.RefreshChannelMenus();
      // The table may now be another signal's: its own favourites are pruned, never the
      // other signal's.
      main.ReloadFavorites(SettingsSpace(settings) != vantra::settings::kCatv);
      main.PruneFavoriteChannels();
    };
    host.mainDevice = [&] { return main.Core().MainDeviceIndex; };
    host.pipDevice = [&] { return main.Pip().SubDeviceIndex; };
    // Another signal chosen as the input: its tuning space becomes the main table.
    main.OnTuningSpaceChanged = [&](TSignalType signal) {
      settings.ints["AirSignal"] = signal == signalCatv ? 0 : signal == signalTDmb ? 2 : 1;
      ApplyTuningSpace(settings, tables, main.Channels(), pvr);
      writeDeviceLists();
    };
    host.setSignalMonitor = [&](bool on) { main.Core().SignalMonitor = on; };
    // A new main device: asked (unanswered after 5 s: yes, the user has just chosen it), then
    // the tray starts the viewer again once it has ended.
    host.askYes = [&](const std::string& text) {
      return gui::TimedMessageBox(main.Handle(), text.c_str(), "VantraHDTV", MB_YESNO | MB_ICONQUESTION, 5000, IDYES) ==
             IDYES;
    };
    host.restartByTray = [] {
      HWND tray = FindWindow(kTrayWindow.class_name, kTrayWindow.caption);
      return tray && PostMessage(tray, WM_TRAY_RESERVE_DELETE, 0, 0);
    };
    host.notice = [&](const std::string& text) {
      gui::TimedMessageBox(main.Handle(), text.c_str(), "VantraHDTV", MB_OK | MB_ICONINFORMATION, 5000, IDOK);
    };
    // The sleep timer: the viewer ends as on its exit; for a power-off it then asks logind for
    // an ordinary power-off (other programs are asked, nothing is forced).
    host.terminate = [&] { main.TerminateApp(); };
    host.powerOff = [&] {
      main.TerminateApp();
      if (!power::Logind().PowerOff()) std::fprintf(stderr, "VantraHDTV: logind refused the power-off\n");
    };
    host.reloaded = [&] {
      const StartChannel sc = ApplyTuningSpace(settings, tables, main.Channels(), pvr);
      writeDeviceLists();
      if (sc.code) {
        main.Core().SetStartChannel(0, sc.program);
        main.Core().ChangeToChannel(sc.code);
      }
    };
    host.ended = [&](bool aborted, int rows) {
      if (!firstStartScan || aborted) return;
      firstStartScan = false;
      std::printf("first-start scan found %d channel(s)\n", rows);
      std::fflush(stdout);
    };
    // OK changed settings the main window uses; a changed encoding block restarts the running
    // encoder: the engine was stopped for it, takes the new block and plays again.
    host.settingsChanged = [&](const std::vector<std::string>& names) { main.SettingsChanged(names, settings); };
    host.showMpegType = [&](int32_t quality) { main.ShowMpegType(quality); };
    host.restartEncoder = [&](int, int) {
      options->Core().ApplyEncoding();
      pvr.Play();
    };
    options = std::make_unique<vantra::optionform::TOptionForm>(pvr, settings, env, tables, main.Channels(), host, &main);
    // The settings key: the on-screen menu with the advanced OSD, else the settings window.
    vantra::shell::TMenuLink menu(*options, settings, main);
    main.OnDecoderFallback = [&] { options->DecoderFallback(); };
    main.OnPictureSettings = [&] { options->Core().ApplyPictureSettings(); };
    main.OnShowVideoQuality = [&](bool on) { options->Core().SetShowVideoQuality(on); };
    // The PIP's and the recording devices' bindings take their part of the settings.
    main.Pip().ConfigureBinding = [&](TPvr& b, int) { options->Core().ApplyBindingSettings(b); };
    main.Pip().PictureSettings = [&](TPvr& b) { options->Core().ApplyPipPictureSettings(b); };
    main.Pip().DeviceSignal = [&](int device) { return options->Core().DeviceSignalType(device); };
    main.Pip().DeviceMixerIndex = [&](int device) { return options->Core().DeviceMixerIndex(device); };
    // Keys Insert and Delete: the settings window's channel list and stations with the main
    // table, which goes into the stored tables; the zapping order and the lists follow.
    const auto keyPadEdited = [&] {
      main.Channels().AssignTo(tables.Space(SettingsSpace(settings)));
      host.channelsChanged();
    };
    main.OnInsertAnalogChannel = [&](int32_t code) {
      if (!options->Core().Scan.InsertAnalogChannel(code)) return false;
      keyPadEdited();
      return true;
    };
    main.OnDeleteAnalogChannel = [&](int32_t code, int32_t program, int32_t next) {
      if (!options->Core().Scan.DeleteAnalogChannel(code, program)) return false;
      StoreLastChannel(settings, next, 0);
      keyPadEdited();
      return true;
    };
    // The master menu's sleep items and Alt+K set the settings window's sleep timer.
    main.SleepChoice = [&] { return options->Core().Sleep.GetChangeSleepTime(); };
    main.SetSleepChoice = [&](int choice) {
      options->Core().Sleep.SetChangeSleepTime(choice, vantra::optionform::SleepClockNow());
    };
    main.SleepMinutesLeft = [&] { return options->Core().Sleep.RemainSleepTime(vantra::optionform::SleepClockNow()); };
    // The engine's picture events: its aspect or crop changed (the settings' ones again), the
    // decoder could not connect (the unified decoder on VMR); the decoder page follows. A new
    // video stream type: the settings' decoder choice for it.
    main.OnDecoderPageEvent = [&](int32_t code) {
      if (code == 0x83EA) options->Core().ReapplyAspectAndCrop();
      if (code == 0x83EB) options->DecoderConnectionFailed();
      options->RefreshDecoderPage();
    };
    main.OnVideoStreamType = [&](int32_t type) { options->VideoStreamTypeChanged(type); };
    main.UsesDxvaDecoder = [&] { return options->Core().DecoderValues().UseDxva; };
    main.OnMonitorRefresh = [&](bool digital) {
      if (digital) options->Core().RefreshDxvaDecoder();
      else options->Core().ReapplyAspectAndCrop();
    };
    if (harness) harness->SetSettingsOk([&] { return options->PressOkWhenScanEnds(); });
    // Start-up completion: the settings to the engine, the scan range other programs read, the tray.
    options->Core().ApplyToEngine();
    vantra::settings::shared::SetChannelScanMax(pvr.MaxChannel());
    main.Core().CompleteStartup();
    // The stored reservations, so that one the tray started the viewer for is recorded.
    main.ReloadReservations();
    StartTrayAgent();
    const auto& caps = options->Core().Caps;
    if (cmd.kind == StartCommand::kPlayFile && !CheckCommandFile(cmd.text)) {
      pvr.PlayFile(cmd.text);
    } else if (cmd.kind == StartCommand::kPlay && !vantra::optionform::TOptionCore::IsChannelScanned(settings) &&
               caps.autoTune && caps.tunerExists) {
      // A home without channels asks for a scan (unanswered: yes); the settings window opens on
      // its Channel page and scans; OK stores the channels and plays the first one.
      // No weak-signal re-tuning while nothing is tuned yet: the scan drives the tuner.
      main.Core().SignalMonitor = false;
      QTimer::singleShot(0, &main, [&] {
        const int answer = gui::TimedMessageBox(main.Handle(), Text(59600).c_str(), "CHANNEL SCANNING",
                                                MB_YESNO | MB_ICONQUESTION, 5000, IDYES);
        if (answer == IDYES) {
          firstStartScan = true;
          std::printf("first-start scan\n");
          std::fflush(stdout);
          options->Core().NeedChannelScan = true;
          options->ShowSettings();
        } else {
          main.Core().SignalMonitor = true;
          settings.ints["ChannelScanned"] = 1;
          pvr.Play();
        }
      });
    } else if (cmd.kind == StartCommand::kPlay) {
      pvr.Play();
    }

    main.OnStoreExit = [&](const ExitState& x) {
      StoreExitState(settings, env, x);
      settings.WriteRegistry(env, &tables);
    };
    main.OnCompactGuide = [] {
      if (!std::filesystem::exists(vantra::schedule::ScheduleDatabasePath())) return;
      std::string error;
      vantra::schedule::ScheduleDb db;
      if (!db.Compact(&error)) std::fprintf(stderr, "VantraHDTV: the guide database was not compacted: %s\n", error.c_str());
    };
    const int rc = main.ExitBegun() ? 0 : app.exec();
    if (!main.ExitBegun()) main.TerminateApp();
    return rc;
  } catch (const gui::NoDisplayError& e) {
    std::fprintf(stderr, "VantraHDTV: %s\n", e.what());
    return 1;
  }
}
