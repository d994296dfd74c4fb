/*
 * Shows message boxes for callers on any thread and turns the outcome into an ID value. On the GUI
 * thread run_box executes the box at once; another thread leaves a Job in g_jobs, posts the work
 * and sleeps until its answer is set. Either finish or release_waiting_boxes supplies that answer,
 * whichever comes first, under g_jobs_m. The shown() stack belongs to the GUI thread and has no
 * lock; through it code can answer a box that is still open.
 */
#include "gui/message_box.h"

#include <QAbstractButton>
#include <QCoreApplication>
#include <QMessageBox>
#include <QPushButton>
#include <QPointer>
#include <algorithm>
#include <condition_variable>
#include <list>
#include <memory>
#include <mutex>
#include <vector>

#include "gui/application.h"
#include "gui/form.h"
#include "pump.h"
#include "win/clock.h"

namespace gui {

namespace {

struct ButtonSpec {
  QMessageBox::StandardButton qt;
  int id;
};

std::vector<ButtonSpec> buttons_of(UINT type) {
  using B = QMessageBox;
  // The order within each list counts, because default_answer picks by position.
  switch (type & 0xF) {
    case MB_OKCANCEL: return {{B::Ok, IDOK}, {B::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE: return {{B::Abort, IDABORT}, {B::Retry, IDRETRY}, {B::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL: return {{B::Yes, IDYES}, {B::No, IDNO}, {B::Cancel, IDCANCEL}};
    case MB_YESNO: return {{B::Yes, IDYES}, {B::No, IDNO}};
    case MB_RETRYCANCEL: return {{B::Retry, IDRETRY}, {B::Cancel, IDCANCEL}};
    default: return {{B::Ok, IDOK}};
  }
}

// What closing the box answers: Cancel where there is one, No for Yes/No, else the only button.
int escape_answer(const std::vector<ButtonSpec>& buttons) {
  for (const auto& b : buttons)
    if (b.id == IDCANCEL) return IDCANCEL;
  for (const auto& b : buttons)
    if (b.id == IDNO) return IDNO;
  // Abort/Retry/Ignore ends here with IDCANCEL, an id none of its buttons has, so run_box sets no
  // escape button for it.
  return buttons.size() == 1 ? buttons[0].id : IDCANCEL;
}

int default_answer(UINT type) {
  const auto buttons = buttons_of(type);
  // MB_YESNO with 0x100 set gives index 1, so IDNO; with MB_OK the same index is cut to 0 and
  // gives IDOK.
  const size_t index = (type >> 8) & 0xF;
  return buttons[std::min(index, buttons.size() - 1)].id;
}

// Boxes shown on the GUI thread, innermost last, each with the answer a test or the time-out
// forces on it.
struct Shown {
  QPointer<QMessageBox> box;
  std::string caption;
  // 0 means nothing is forced, -1 that time ran out, and a positive value is the button id to
  // return.
  int forced = 0;
};
std::vector<Shown*>& shown() {
  static std::vector<Shown*> s;
  return s;
}

QMessageBox::Icon icon_of(UINT type) {
  switch (type & 0xF0) {
    case MB_ICONERROR: return QMessageBox::Critical;
    case MB_ICONQUESTION: return QMessageBox::Question;
    case MB_ICONWARNING: return QMessageBox::Warning;
    case MB_ICONINFORMATION: return QMessageBox::Information;
    default: return QMessageBox::NoIcon;
  }
}

// On the GUI thread.
int run_box(const win::MessageBoxRequest& r, DWORD timeout_ms, int safe_default) {
  QMessageBox box(icon_of(r.type), QString::fromStdString(r.caption), QString::fromStdString(r.text));
  if (r.type & MB_TOPMOST) box.setWindowFlag(Qt::WindowStaysOnTopHint);
  const auto buttons = buttons_of(r.type);
  std::vector<std::pair<QPushButton*, int>> made;
  for (const auto& b : buttons) made.emplace_back(box.addButton(b.qt), b.id);
  const int def = default_answer(r.type);
  for (auto& [button, id] : made)
    if (id == def) box.setDefaultButton(button);
  const int escape = escape_answer(buttons);
  for (auto& [button, id] : made)
    if (id == escape) box.setEscapeButton(button);

  // shown() holds the address of this local, so the entry must be removed before the function
  // returns.
  Shown me{&box, r.caption, 0};
  shown().push_back(&me);
  std::unique_ptr<FormTimer> timer;
  if (timeout_ms != INFINITE) {
    timer = std::make_unique<FormTimer>();
    timer->SetInterval(timeout_ms);
    timer->OnTimer = [&me, t = timer.get()] {
      // Stopped before reject(), so the timer does not fire a second time.
      t->SetEnabled(false);
      if (me.box) {
        me.forced = -1;
        me.box->reject();
      }
    };
    timer->SetEnabled(true);
  }
  box.exec();
  shown().erase(std::find(shown().begin(), shown().end(), &me));
  // Checked before the clicked button, since a forced answer also ends the box through reject().
  if (me.forced == -1) return safe_default;
  if (me.forced > 0) return me.forced;
  for (auto& [button, id] : made)
    if (box.clickedButton() == button) return id;
  return escape;
}

// A box asked for by another thread, waiting for the GUI thread to answer it.
struct Job {
  win::MessageBoxRequest request;
  DWORD timeout_ms;
  int safe_default;
  int answer = 0;
  bool done = false;
};
std::mutex g_jobs_m;
std::condition_variable g_jobs_cv;
std::list<std::shared_ptr<Job>> g_jobs;

void finish(const std::shared_ptr<Job>& job, int answer) {
  std::lock_guard g(g_jobs_m);
  // release_waiting_boxes may have answered while the box was open; the waiting thread was given
  // that answer, so it is left alone.
  if (job->done) return;
  job->answer = answer;
  job->done = true;
  g_jobs.remove(job);
  g_jobs_cv.notify_all();
}

int show_anywhere(const win::MessageBoxRequest& r, DWORD timeout_ms, int safe_default) {
  if (on_gui_thread()) return run_box(r, timeout_ms, safe_default);
  auto* app = QCoreApplication::instance();
  // With no GUI to show anything, an untimed box answers with its default button and a timed one
  // with safe_default.
  if (!app || !Application::instance()) return timeout_ms == INFINITE ? default_answer(r.type) : safe_default;
  auto job = std::make_shared<Job>(Job{r, timeout_ms, safe_default});
  {
    std::lock_guard g(g_jobs_m);
    // Listed before it is posted, so release_waiting_boxes finds the job even if the posted call
    // never runs.
    g_jobs.push_back(job);
  }
  QMetaObject::invokeMethod(
      app, [job] { finish(job, run_box(job->request, job->timeout_ms, job->safe_default)); }, Qt::QueuedConnection);
  std::unique_lock lk(g_jobs_m);
  // The predicate keeps a thread waiting when notify_all was meant for another job.
  win::clock().wait_for_ms(g_jobs_cv, lk, INFINITE, [&] { return job->done; });
  return job->answer;
}

}  // namespace

void release_waiting_boxes() {
  std::lock_guard g(g_jobs_m);
  for (auto& job : g_jobs) {
    job->answer = job->timeout_ms == INFINITE ? default_answer(job->request.type) : job->safe_default;
    job->done = true;
  }
  g_jobs.clear();
  g_jobs_cv.notify_all();
}

int show_message_box(const win::MessageBoxRequest& request) { return show_anywhere(request, INFINITE, 0); }

// A null text becomes empty and a null caption becomes "Error". When time runs out the answer is
// safe_default, not the box's default button.
int TimedMessageBox(HWND owner, const char* text, const char* caption, UINT type, DWORD timeout_ms,
                    int safe_default) {
  return show_anywhere(win::MessageBoxRequest{owner, text ? text : "", caption ? caption : "Error", type},
                       timeout_ms, safe_default);
}

void ShowException(const std::exception& e) {
  const std::string caption = QCoreApplication::applicationName().toStdString();
  MessageBox(nullptr, e.what(), caption.empty() ? "Error" : caption.c_str(), MB_OK | MB_ICONERROR);
}

std::string shown_message_box_caption() { return shown().empty() ? std::string() : shown().back()->caption; }

// Answers the innermost box; false means none is open. button must be positive, because run_box
// reads 0 as nothing forced and -1 as a time-out.
bool answer_message_box(int button) {
  if (shown().empty() || !shown().back()->box) return false;
  Shown* s = shown().back();
  s->forced = button;
  s->box->reject();
  return true;
}

}  // namespace gui
