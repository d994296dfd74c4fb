// The viewer's guide in one object: the stream guides the engine's blocks fill, the schedule
// library on the viewer's database, the now/next strip, the grid and the guide window, and
// the EPG key's choice between the strip and the window. The viewer's main window implements
// `IGuideMainWindow` (answering the strip's present and next from `dvb_epg()`) and the
// schedule library's `IMainWindow`, and makes one of these at start, on the heap (the stream
// guides hold large tables).
#pragma once

#include <QTimer>
#include <QWidget>
#include <string>

#include "forms/advanced_epg_form.h"
#include "forms/epg_form.h"
#include "forms/new_epg_form.h"
#include "forms/record_options_dialog.h"
#include "guide/grid.h"
#include "guide/now_next.h"
#include "guide/stream_reserve.h"
#include "guide/table_view.h"
#include "schedule/recorded.h"
#include "web/import.h"

namespace vantra::guide {

class TViewerGuide {
 public:
  // `skin`: the viewer's skin library for the strip's and the grid's pictures (null: those of
  // the guide's own skin pack).
  TViewerGuide(IGuideMainWindow& main, schedule::IMainWindow& schedule_main, schedule::ScheduleDb& db,
               int country_code, HMODULE skin = nullptr, QWidget* owner = nullptr);

  TDvbEpg& dvb_epg() { return dvb_epg_; }
  TEpgManager& atsc_epg() { return atsc_epg_; }
  schedule::ReservationStore& store() { return store_; }

  // The EPG key: on DVB systems the now/next strip while the stream guide holds two or more
  // events for the tuned service, else the guide window (today's whole table the first time).
  enum class Opened { kStrip, kGuideWindow };
  Opened EpgKey(bool dvb_system, uint32_t service_key, const NowNextLayout& layout);

  // The strip's state for the run harness: whether it shows, its two title labels as shown
  // ("present_label", "following_label") and the titles of the events they show ("present",
  // "following"; empty while the strip is hidden).
  std::string StripStateJson();

  // The marks reread after a change of reservations elsewhere (the guide window's
  // LoadReservedMarks); the repeating ones become the web guide import's repeat slots.
  void LoadReservedMarks();
  // Reservations changed outside the guide (the reserved list, the tray, the alarm windows, a
  // recording's end): once the current event is done, the guide's list is read again and an
  // open guide window reloads its marks; a hidden one reloads them when it is next shown.
  // Changes close together are taken as one.
  void ReservationsChanged();
  bool ReloadPending() const { return reload_.isActive(); }
  // Shows the guide window (today's whole table the first time), its marks read again first
  // when reservations changed while it was hidden.
  void ShowGuideWindow();
  web::TGuideImport& import() { return import_; }

  TAdvancedEpgForm& strip_form() { return strip_form_; }
  TNewEpgForm& grid_form() { return grid_form_; }
  TEpgForm& guide_form() { return guide_form_; }
  TNowNextStrip& strip() { return strip_; }
  TRecordOptionsDialog& record_options() { return options_; }
  // The skin the guide's windows take their pictures from: the viewer's, else the guide's own
  // pack (null when neither is there).
  HMODULE skin_module() const { return skin_ ? skin_ : pack_.module(); }
  schedule::RecordedStore& recorded() { return recorded_; }

 private:
  IGuideMainWindow& main_;
  std::string prefix_;
  // The guide's skin pack: the strip's and the grid's pictures when the viewer's skin has none.
  skin::Skin pack_;
  HMODULE skin_ = nullptr;
  TDvbEpg dvb_epg_;
  TEpgManager atsc_epg_;
  schedule::GuideQueries queries_;
  schedule::ReservationStore store_;
  schedule::RecordedStore recorded_;
  web::TGuideImport import_;
  TStreamReserver reserver_;
  TNowNextStrip strip_;
  TGridGuide grid_;
  TRecordOptionsDialog options_;
  TGuideTable table_;
  TAdvancedEpgForm strip_form_;
  TNewEpgForm grid_form_;
  TEpgForm guide_form_;
  QTimer reload_;
  bool marks_stale_ = false;
};

}  // namespace vantra::guide
