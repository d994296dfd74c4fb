#include "forms/viewer_guide.h"

#include <cmath>
#include <cstdio>

namespace vantra::guide {

namespace {
std::string GuidePrefix(int country_code) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "G%.03d", country_code < 0 || country_code > 999 ? 0 : country_code);
  return buf;
}
}  // namespace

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
      table_(main, store_, options_),
      strip_form_(strip_, skin, owner),
      grid_form_(grid_, skin, owner),
      guide_form_(main, queries_, table_, WatchdogActions{}, owner) {}

TViewerGuide::Opened TViewerGuide::EpgKey(bool dvb_system, uint32_t service_key, const NowNextLayout& layout) {
  if (EpgKeyOpensNowNextStrip(dvb_system, dvb_epg_.GetEventCount(service_key))) {
    strip_form_.ShowStrip(layout);
    return Opened::kStrip;
  }
  guide_form_.show();
  guide_form_.ShowListPage(0, queries_.MakeDayQuery(std::floor(main_.Now())));
  return Opened::kGuideWindow;
}

std::string JsonString(const std::string& text) {
  std::string out = "\"";
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string TViewerGuide::StripStateJson() {
  TDvbEpgEvent now, next;
  const bool events = strip_.visible() && main_.GetNowNextEvents(now, next);
  return std::string("{\"visible\":") + (strip_.visible() ? "true" : "false") +
         ",\"present_label\":" + JsonString(strip_.PresentTitle()) +
         ",\"following_label\":" + JsonString(strip_.FollowTitle()) +
         ",\"present\":" + JsonString(events ? now.Title : "") + ",\"following\":" + JsonString(events ? next.Title : "") +
         "}";
}

}  // namespace vantra::guide
