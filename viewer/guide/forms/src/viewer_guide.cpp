/*
 * Builds the guide's stores, models and windows over one database and joins them for the main
 * window. EpgKey picks the now/next strip or the guide window. Changed reservations are read again
 * through a zero-length timer, and the marks follow at once if the guide window is visible, or
 * else when it is next opened through ShowGuideWindow. The repeating marks are handed on to the
 * import.
 */
#include "forms/viewer_guide.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <cmath>
#include <cstdio>
#include <exception>
#include <utility>

namespace vantra::guide {

namespace {
// Three digits with leading zeros: 82 gives "G082", while a code outside 0 to 999 gives "G000".
std::string GuidePrefix(int country_code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "G%.03d", country_code < 0 || country_code > 999 ? 0 : country_code);
  return buf;
}
}  // namespace

// Later members are built from earlier ones, such as queries_ from prefix_ and the forms from
// their models. C++ initialises in the order of declaration, so the class must declare them in
// this order.
TViewerGuide::TViewerGuide(IGuideMainWindow& main, schedule::IMainWindow& schedule_main, schedule::ScheduleDb& db,
                           int country_code, HMODULE skin, QWidget* owner)
    : main_(main),
      prefix_(GuidePrefix(country_code)),
      queries_(db, prefix_),
      store_(db, schedule_main, prefix_),
      recorded_(db),
      import_(db, queries_, prefix_),
      reserver_(store_, queries_, import_, main),
      strip_(main, reserver_),
      grid_(atsc_epg_, main, store_, recorded_),
      options_([&main] { return main.Now(); }, 6, owner),
      table_(main, store_, options_),
      strip_form_(strip_, skin ? skin : pack_.module(), owner),
      grid_form_(grid_, skin ? skin : pack_.module(), owner),
      guide_form_(main, queries_, table_, WatchdogActions{}, owner) {
  skin_ = skin;
  options_.SetAnchor(guide_form_.CellPopup);
  options_.SetSkin(skin_module());
  guide_form_.SetRecordedStore(recorded_);
  guide_form_.SetCountry(country_code);
  // Deferred: a change reported from inside the alarm's or a list's work must not reset the
  // guide (or ask about outdated recordings) in the middle of it.
  reload_.setSingleShot(true);
  // With a zero interval the reload runs on the return to the event loop, and several changes
  // before that end in a single reload.
  reload_.setInterval(0);
  QObject::connect(&reload_, &QTimer::timeout, &guide_form_, [this] {
    // An exception must not leave a slot for Qt's event loop, so a failed read is only reported.
    try {
      store_.LoadReservations();
      if (guide_form_.isVisible())
        LoadReservedMarks();
      else
        marks_stale_ = guide_form_.loaded();  // a guide never shown loads fresh marks anyway
    } catch (const std::exception& e) {
      std::fprintf(stderr, "VantraHDTV: the guide's reservations not read again: %s\n", e.what());
    }
  });
}

void TViewerGuide::ReservationsChanged() { reload_.start(); }

void TViewerGuide::ShowGuideWindow() {
  // The flag is cleared as it is read, so the marks missed while hidden are loaded once.
  if (std::exchange(marks_stale_, false)) LoadReservedMarks();
  guide_form_.ShowGuide();  // the first call loads today's table
  // The first call may load without showing, so a window still hidden is asked a second time.
  if (!guide_form_.isVisible()) guide_form_.ShowGuide();
}

TViewerGuide::Opened TViewerGuide::EpgKey(bool dvb_system, uint32_t service_key, const NowNextLayout& layout) {
  if (EpgKeyOpensNowNextStrip(dvb_system, dvb_epg_.GetEventCount(service_key))) {
    strip_form_.ShowStrip(layout);
    return Opened::kStrip;
  }
  ShowGuideWindow();
  return Opened::kGuideWindow;
}

// The form reads its marks first, as the repeat slots are copied from them. While the alarm is
// busy the import keeps its old slots; otherwise they are cleared before filling, so a reload adds
// no duplicates.
void TViewerGuide::LoadReservedMarks() {
  guide_form_.LoadReservedMarks();
  if (!main_.IsAlarmTimerIdle()) return;
  import_.ClearRepeatSlots();
  for (const auto& it : guide_form_.repeat_marks()) import_.AddRepeatSlot(it.code, it.title, it.attribute);
}

std::string TViewerGuide::StripStateJson() {
  TDvbEpgEvent now, next;
  // The events are asked for only while the strip is visible; without them both titles are empty,
  // though the labels are still filled from the strip.
  const bool events = strip_.visible() && main_.GetNowNextEvents(now, next);
  QJsonObject o;
  o["visible"] = strip_.visible();
  o["present_label"] = QString::fromStdString(strip_.PresentTitle());
  o["following_label"] = QString::fromStdString(strip_.FollowTitle());
  o["present"] = QString::fromStdString(events ? now.Title : "");
  o["following"] = QString::fromStdString(events ? next.Title : "");
  return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

}  // namespace vantra::guide
