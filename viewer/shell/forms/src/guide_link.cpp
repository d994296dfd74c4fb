/*
 * Stands between the programme guide and the rest of the viewer. It moves event blocks from the
 * engine into the guide's stores, answers the guide's questions about the tuned channel, programme
 * and devices, and passes its orders on to the core and the alarm link. The object hands itself to
 * the guide it owns, so calls run both ways. It also keeps a table of station names and channels
 * in two halves, one for air signal and one for the rest, which feeds the channel menu.
 */
#include "shell/guide_link.h"

#include <QAction>
#include <QMenu>
#include <QWidget>
#include <cstdio>

#include "settings/channel_codes.h"
#include "shell/viewer_rules.h"

#include "gui/message_box.h"
#include "shell/alarm_link.h"
#include "shell/control_files.h"
#include "shell/shell_core.h"
#include "shell/stream_events.h"
#include "win/messages.h"
#include "win/window.h"

namespace vantra::shell {

TGuideLink::TGuideLink(TPvr& pvr, TShellCore& core, TAlarmLink& alarm, QWidget* videoPanel)
    : pvr_(pvr), core_(core), alarm_(alarm), videoPanel_(videoPanel) {
  // The database has to exist first, because the guide is built with a reference to it.
  db_ = std::make_unique<schedule::ScheduleDb>();
  guide_ = std::make_unique<guide::TViewerGuide>(*this, alarm_, *db_, pvr_.CountryCode(), nullptr, videoPanel_);
}

TGuideLink::~TGuideLink() = default;

void TGuideLink::TakeStreamEvents() {
  // Bounded: the engine's queue is emptied block by block.
  auto block = std::make_unique<psi::DvbEventBlock>();
  // The count is tested before the fetch, so after 256 blocks no further one is taken and lost;
  // what remains waits for the next call.
  for (int i = 0; i < 256 && pvr_.GetPsiBlockB09(*block); ++i) guide_->dvb_epg().AddEvents(*block);
}

void TGuideLink::TakeEventBlocks() {
  auto block = std::make_unique<psi::EventBlock>();
  auto dvb = std::make_unique<psi::DvbEventBlock>();
  for (int i = 0; i < 256 && pvr_.GetEpgBlockC02(*block); ++i) {
    // Converted DVB blocks are known by their content and accepted from any source. Other blocks
    // count only while the tuner plays a digital channel; otherwise they are dropped, having
    // already left the queue.
    if (IsConvertedDvbBlock(*block)) {
      DvbBlockFromEventBlock(*block, *dvb);
      guide_->dvb_epg().AddEvents(*dvb);
    } else if (pvr_.Source() == sourceTuner && pvr_.IsDigitalMode()) {
      // The events are filed under the channel and programme current at this moment, not under
      // anything read here from the block.
      guide_->atsc_epg().UpdateEpgItem(*block, TunedChannelKey(), ProgramNumber());
    }
  }
}

void TGuideLink::EpgKey() {
  // The layout works from the panel's screen position, so its corner is mapped to global
  // coordinates on each key press.
  const QPoint at = videoPanel_->mapToGlobal(QPoint(0, 0));
  const guide::NowNextLayout layout =
      guide::LayoutNowNext(at.x(), at.y(), 0, 0, videoPanel_->width(), videoPanel_->height());
  guide_->EpgKey(pvr_.IsDigitalMode(), static_cast<uint32_t>(ProgramNumber()), layout);
}

void TGuideLink::InputSourceChanged() {
  // Only the grid and the ATSC events are emptied; the DVB store is left as it is.
  guide_->grid_form().ClearGuide();
  guide_->atsc_epg().Clear();
}

void TGuideLink::ShowRecordedList() {
  guide_->ShowGuideWindow();
  guide_->guide_form().RecListButtonClick();
}

bool TGuideLink::RecordedListShown() {
  const guide::TEpgForm& form = guide_->guide_form();
  return form.isVisible() && form.ListPage() == 5;
}

std::string TGuideLink::StripStateJson() { return guide_->StripStateJson(); }

bool TGuideLink::GetNowNextEvents(guide::TDvbEpgEvent& now, guide::TDvbEpgEvent& next) {
  const auto key = static_cast<uint32_t>(ProgramNumber());
  // The lookup by the present time comes first; the last two stored events serve only when it
  // finds nothing.
  return guide_->dvb_epg().GetNowNext(key, now, next, Now()) || guide_->dvb_epg().GetLastTwoEvents(key, now, next);
}

bool TGuideLink::GetNowEvent(guide::TDvbEpgEvent& now) {
  guide::TDvbEpgEvent next;
  return GetNowNextEvents(now, next);
}

bool TGuideLink::GetNextEvent(guide::TDvbEpgEvent& next) {
  guide::TDvbEpgEvent now;
  // A found pair may still lack its second event, so an empty title counts as no next event.
  return GetNowNextEvents(now, next) && !next.Title.empty();
}

std::vector<int> TGuideLink::DeviceIds() {
  // Device 0 is listed even when the count is 0; a count of 3 gives 0, 1, 2.
  std::vector<int> ids{0};
  for (int i = 1, n = alarm_.DeviceCount(); i < n; ++i) ids.push_back(i);
  return ids;
}

int TGuideLink::SecondDeviceId() { return alarm_.DeviceCount() >= 2 ? 1 : -1; }

std::string TGuideLink::GetDeviceModelName(int dev_id) { return DeviceModelName(dev_id != 0); }

int TGuideLink::ProgramNumber() {
  const int32_t p = pvr_.ProgramNumber();
  // While the engine reports no positive number, the core's own programme number stands in, so
  // event lookups still have a key.
  return p > 0 ? p : core_.PreProgramNumber2Go();
}

int TGuideLink::GetTunedDisplayChannel() { return core_.RfChannel2Go(); }

int TGuideLink::TunedChannelKey() { return core_.RfChannel2Go(); }

// The programme number is stored before the channel change is requested, so it is in place when
// the change is carried out. On the same channel only the number is stored, and a number of 0 or
// less leaves the stored one alone.
void TGuideLink::TuneTo(int channel_key, int program_number) {
  if (program_number > 0) core_.StoreProgramNumber(program_number);
  if (channel_key != core_.RfChannel2Go()) core_.RequestChannelChange(channel_key);
}

std::string TGuideLink::CleanProgramName(const std::string& title) { return shell::CleanProgramName(title); }

void TGuideLink::TimedMessageBox(const std::string& text, const std::string& caption, int seconds) {
  gui::TimedMessageBox(nullptr, text.c_str(), caption.c_str(), MB_OK, static_cast<DWORD>(seconds) * 1000, IDOK);
}

// The main window's own self-closing information box (the guide's reload of its marks may
// report from inside other work).
void TGuideLink::ShowInfoMessageFor(const std::string& text, const std::string& caption, int seconds) {
  alarm_.Message(text, caption, seconds);
}

void TGuideLink::PostTrayReserveChanged() { alarm_.GuideChangedReservations(); }

void TGuideLink::PostTrayListCommand(int command) { alarm_.PostTrayListCommand(command); }

// The guide window's manual reservation: the main window's reserved list, in entry mode.
void TGuideLink::OpenReservedList(bool entry_mode) { alarm_.ShowReservedList(!entry_mode); }

void TGuideLink::RepaintVideo() {
  if (videoPanel_) videoPanel_->update();
}

std::string TGuideLink::RecordFolder() { return alarm_.DeviceRecordPath(0).string(); }

bool TGuideLink::IsAlarmTimerIdle() { return alarm_.IsAlarmIdle(); }

// ---- The "Add Epg Channel" menu ----

namespace {
int RfNumber(int channel) {
  // ChannelToRf converts its argument in place, hence the local copy.
  int32_t rf = channel;
  settings::ChannelToRf(rf);
  return rf;
}
}  // namespace

TGuideLink::EpgStation* TGuideLink::FindEpgStation(size_t half, const std::string& name) {
  // The result points into the table itself, so use it at once and don't keep it across a later
  // insertion.
  for (EpgStation& e : epgStations_[half])
    if (e.name == name) return &e;
  return nullptr;
}

// A full table takes no further station (reported once per station).
void TGuideLink::StoreEpgStation(size_t half, const std::string& name, int channel) {
  // Looking up before testing the size lets a known station change its channel even when the table
  // is full.
  if (EpgStation* e = FindEpgStation(half, name)) {
    e->channel = channel;
    return;
  }
  if (epgStations_[half].size() >= kEpgStations) {
    std::fprintf(stderr, "VantraHDTV: the guide's station table is full; '%s' is not kept\n", name.c_str());
    return;
  }
  epgStations_[half].push_back({channel, name});
}

void TGuideLink::AddEpgChannelMenuItem(const std::string& station, int channel) {
  if (station.empty()) return;
  // Names are cut before they are compared, so stations that differ only beyond kEpgStationName
  // characters share one entry.
  const std::string name = station.substr(0, kEpgStationName);
  const size_t half = pvr_.IsAirSignal() ? 0 : 1;
  const std::string caption = EpgChannelCaption(RfNumber(channel), name);
  for (size_t i = 0; i < epgNames_.size(); ++i) {
    // A known name gets a new caption and channel in its old place. epgNames_ and epgCaptions_
    // must stay in step, since AssignEpgChannel uses one index for both.
    if (epgNames_[i] != name) continue;
    epgCaptions_[i] = caption;
    StoreEpgStation(half, name, channel);
    return;
  }
  if (epgNames_.size() >= kEpgStations) return;
  epgNames_.push_back(name);
  epgCaptions_.push_back(caption);
  StoreEpgStation(half, name, channel);
  // A new station with channel 0 is entered in both halves, so it is found under either signal;
  // any other channel belongs to the current half alone.
  if (channel == 0) StoreEpgStation(1 - half, name, channel);
}

void TGuideLink::AssignEpgChannel(int index) {
  if (index < 0 || static_cast<size_t>(index) >= epgNames_.size()) return;
  const size_t half = pvr_.IsAirSignal() ? 0 : 1;
  const std::string name = epgNames_[static_cast<size_t>(index)];
  const int channel = GetTunedDisplayChannel();
  StoreEpgStation(half, name, channel);
  epgCaptions_[static_cast<size_t>(index)] = EpgChannelCaption(RfNumber(channel), name);
  // The guide's stations take the channels of this table (their header strips are drawn
  // again and register themselves here once more).
  std::vector<guide::GuideStation> stations = guide_->guide_form().stations();
  for (guide::GuideStation& st : stations)
    if (const EpgStation* e = FindEpgStation(half, st.name)) st.channel = e->channel;
  // The channels must be copied in before this call: the stations register again with the channel
  // they carry, and an old one would overwrite the entry just stored. Stations without an entry
  // keep their channel.
  guide_->guide_form().SetStations(std::move(stations));
}

void TGuideLink::FillEpgChannelMenu(QMenu& menu) {
  menu.clear();
  for (size_t i = 0; i < epgCaptions_.size(); ++i) {
    QAction* a = menu.addAction(QString::fromStdString(epgCaptions_[i]));
    a->setObjectName(QString("ItemEpgChannel%1").arg(i));
    // The index is captured by value and checked again in AssignEpgChannel. With the menu as
    // context, the connection ends when the menu is destroyed. Captions are copied into the
    // actions, so a changed one shows only after the next fill.
    QObject::connect(a, &QAction::triggered, &menu, [this, i] { AssignEpgChannel(static_cast<int>(i)); });
  }
}

void TGuideLink::PlayRecordings(const std::vector<std::string>& paths) { alarm_.PlayRecordings(paths); }

}  // namespace vantra::shell
