#include "shell/menu_link.h"

#include <filesystem>

#include "optionform/screens.h"
#include "shell/strings.h"


namespace vantra::shell {

TMenuLink::TMenuLink(optionform::TOptionForm& options, settings::Settings& s, TMainForm& main)
    : options_(options), s_(s), main_(main) {
  main_.OnSettingsKey = [this] { SettingsKey(); };
  // The remote's menu key leaves the on-screen menu with its choices (not while a scan runs).
  main_.OnOsdMenuRemoteKey = [this] {
    if (menu_ && menu_->Menu().Visible()) menu_->Menu().ApplyAndReturn();
  };
}

TMenuLink::~TMenuLink() {
  main_.OnSettingsKey = nullptr;
  main_.OnOsdMenuRemoteKey = nullptr;
}

void TMenuLink::SettingsKey() {
  if (s_.Int("AdvancedOSD") != 0) ShowMenu();
  else options_.ShowSettings();
}

void TMenuLink::ShowMenu() {
  optionform::TOptionCore& core = options_.Core();
  TPvr& pvr = main_.Pvr();
  optionform::TAdvancedOptionMenu::Context ctx;
  ctx.digitalTuner = pvr.HasPlay(cap2DtvTuner);
  ctx.analogTuner = pvr.HasPlay(cap2AtvTuner);
  ctx.xbarOrAnalogTuner = pvr.HasPlay(cap2Xbar) || ctx.analogTuner;
  ctx.dvb = main_.IsDvb;
  ctx.countryCode = main_.CountryCode;
  // The analog page's lists are the settings window's, read from the engine.
  ctx.wmvNames = options_.StreamNames(optionform::TOptionForm::kWmvList).names;
  ctx.aviVideoNames = options_.StreamNames(optionform::TOptionForm::kAviVideoList).names;
  ctx.aviAudioNames = options_.StreamNames(optionform::TOptionForm::kAviAudioList).names;
  ctx.wmvProfiles = static_cast<int>(ctx.wmvNames.size());
  ctx.aviVideo = static_cast<int>(ctx.aviVideoNames.size());
  ctx.aviAudio = static_cast<int>(ctx.aviAudioNames.size());
  // The File page lists the recordings of the record folder.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(RecordFolderOf(main_.Controller().Controls().Options()), ec))
    if (e.is_regular_file(ec) && e.path().extension() == main_.Controller().Controls().DefaultRecordExt)
      ctx.files.push_back(e.path().string());
  if (!menu_) {
    optionform::TAdvancedOptionMenu::Actions act;
    act.scan = [this, &core](bool start) {
      if (start) {
        core.StartAutoScan();
        return;
      }
      core.Scan.StopAutoScan(true, false);
      main_.Pvr().SetSource(sourceTuner);
      main_.Pvr().Play();
    };
    act.scanning = [&core] { return core.Scan.ScanningNow(); };
    act.play = [this](const std::string& file) { main_.Pvr().PlayFile(file); };
    // The video goes back to its own window.
    act.hide = [this] {
      if (displayBefore_.isValid()) main_.Display().setGeometry(displayBefore_);
    };
    act.applied = [this, &core] {
      const std::vector<std::string> names = core.Pages.ApplyChanged();
      if (core.Pages.EncodingChanged && core.Caps.hwEncoder) core.ApplyEncoding();
      main_.SettingsChanged(names, s_);
    };
    menu_ = std::make_unique<optionform::TAdvancedOptionForm>(core.Pages, ctx, std::move(act));
    menu_->LoadSkin(LoadLibrary(Text(str::kImageLibrary).c_str()));
    // The video window is laid over the menu's frame for the video.
    menu_->placeVideo = [this](const QRect& r) {
      TDisplayForm& d = main_.Display();
      const QPoint at = menu_->mapToGlobal(r.topLeft());
      d.setGeometry(at.x(), at.y(), r.width(), r.height());
      d.raise();
    };
  } else {
    menu_->Menu().Ctx() = ctx;
  }
  displayBefore_ = main_.Display().geometry();
  // On the video's monitor; in full screen over the whole of it.
  menu_->PlaceOn(optionform::MonitorAt(main_.Display().geometry().center()), main_.WindowState().FullScreen());
  core.Pages.TakeCopies();
  menu_->show();
  menu_->raise();
  menu_->activateWindow();
}

}  // namespace vantra::shell
