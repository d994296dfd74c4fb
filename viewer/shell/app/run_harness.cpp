/*
 * Lets other programs watch and steer the running viewer, and takes screenshots of it. Copy-data
 * messages reach the harness window, where small parsers turn their bytes into checked values, and
 * callbacks in a probe, bound to the main form by FromEnvironment, carry them out. A timer on the
 * same window waits for the picture and takes two shots unasked. A shot pairs a PNG of the screen
 * with a JSON record of windows, boxes and engine state, gathered just before the image. Whether a
 * picture shows is judged by sampling the window's pixels outside the on-screen boxes. The
 * callbacks refer to the main form, so it must outlive the harness.
 */
#include "run_harness.h"

#include <QApplication>
#include <QImage>
#include <QKeyEvent>
#include <QMouseEvent>
#include <QScreen>
#include <QWidget>
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>

#include "gui/application.h"
#include "gui/form.h"
#include "ipc/ipc.h"
#include "shell/forms.h"
#include "win/clock.h"
#include "win/files.h"
#include "win/window.h"

namespace vantra::shell {

std::optional<std::string> ParseShotRequest(uint32_t dwData, const void* data, uint32_t cbData) {
  // The length limit is checked before the terminator is dropped, so a name sent with its
  // terminator can have 63 characters, one sent without it 64.
  if (dwData != kShotRequest || !data || cbData == 0 || cbData > kMaxShotName) return std::nullopt;
  std::string name(static_cast<const char*>(data), cbData);
  // A sender may count the terminator.
  if (name.back() == '\0') name.pop_back();
  // A lone terminator passes the length check and ends up empty here.
  if (name.empty()) return std::nullopt;
  for (const char c : name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_';
    if (!ok) return std::nullopt;
  }
  return name;
}

std::optional<int32_t> ParseBarDragRequest(uint32_t dwData, const void* data, uint32_t cbData) {
  // Nine bytes leave room for eight digits and a terminator; nine digits without a terminator get
  // past this line and are refused by the size check below.
  if (dwData != kBarDragRequest || !data || cbData == 0 || cbData > 9) return std::nullopt;
  std::string text(static_cast<const char*>(data), cbData);
  if (text.back() == '\0') text.pop_back();
  if (text.empty() || text.size() > 8) return std::nullopt;
  // Eight digits give at most 99999999, which fits int32_t, so the sum cannot overflow before the
  // range check. Leading zeros are accepted: "0090" is 90.
  int32_t v = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 86400) return std::nullopt;
  return v;
}

std::optional<ChListRequest> ParseChListRequest(uint32_t dwData, const void* data, uint32_t cbData) {
  if (dwData != kChListRequest || !data || cbData == 0 || cbData > 16) return std::nullopt;
  std::string text(static_cast<const char*>(data), cbData);
  if (text.back() == '\0') text.pop_back();
  if (text == "selected") return ChListRequest{ChListRequest::kSelected, 0};
  if (text == "next") return ChListRequest{ChListRequest::kNext, 0};
  // Five to fourteen characters are "tag=" and one to ten digits, enough for the largest int32_t,
  // 2147483647.
  if (text.rfind("tag=", 0) != 0 || text.size() < 5 || text.size() > 14) return std::nullopt;
  // Ten digits can exceed int32_t, so the sum is kept in 64 bits and compared afterwards:
  // "tag=2147483648" is read correctly and then refused, not wrapped to a negative tag.
  int64_t v = 0;
  for (const char c : text.substr(4)) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v <= 0 || v > INT32_MAX) return std::nullopt;
  return ChListRequest{ChListRequest::kTag, static_cast<int32_t>(v)};
}

std::optional<char> ParseKeyRequest(uint32_t dwData, const void* data, uint32_t cbData) {
  if (dwData != kKeyRequest || !data || cbData == 0 || cbData > 2) return std::nullopt;
  const char* p = static_cast<const char*>(data);
  // A second byte may only be the terminator, so "AB" is refused and not read as "A".
  if (cbData == 2 && p[1] != '\0') return std::nullopt;
  char c = p[0];
  if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return c;
  return std::nullopt;
}

// The stride counts pixels, not bytes, as it indexes a uint32_t array. In a 1920x1080 window the
// steps are 60 and 33, which gives 32 columns by 33 rows, 1056 samples; without boxes to skip, 22
// lit ones make a picture.
bool HoldsPicture(const uint32_t* pixels, int width, int height, int stride, const std::vector<QRect>& skip) {
  if (!pixels || width <= 0 || height <= 0) return false;
  // A grid of samples is enough: a picture covers the panel; text or a stray pixel is none.
  const int step_x = std::max(1, width / 32), step_y = std::max(1, height / 32);
  int lit = 0, seen = 0;
  // Starting half a step in keeps the samples off the window's top and left edges in larger
  // windows.
  for (int y = step_y / 2; y < height; y += step_y)
    for (int x = step_x / 2; x < width; x += step_x) {
      if (std::any_of(skip.begin(), skip.end(), [&](const QRect& r) { return r.contains(x, y); })) continue;
      ++seen;
      // The mask drops the top byte, so it cannot make a black pixel count as lit.
      const uint32_t p = pixels[static_cast<size_t>(y) * static_cast<size_t>(stride) + static_cast<size_t>(x)] & 0xFFFFFF;
      if (p != 0 && p != 0x100010) ++lit;
    }
  // When the boxes cover every sample, nothing was seen and the answer is no; without the first
  // test, 0 >= 0 would make it yes.
  return seen > 0 && lit * 50 >= seen;  // at least 2 % of what is not a box
}

namespace {

std::string JsonText(const std::string& s) {
  std::string out = "\"";
  // The bytes are taken as unsigned: as a signed char, a byte of a UTF-8 sequence would be
  // negative and fall into the control-character branch. Bytes from 0x80 up are copied as they
  // are.
  for (const unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

std::string JsonRect(const QRect& r) {
  std::ostringstream o;
  o << "{\"left\": " << r.left() << ", \"top\": " << r.top() << ", \"width\": " << r.width()
    << ", \"height\": " << r.height() << "}";
  return o.str();
}

// Where a widget sits in the screenshot: the top-level window's place on the desktop (as the
// screenshot draws it) plus the widget's place in that window.
QRect InShot(const QWidget* w, const QRect& desktop) {
  // With the window at (100, 50), the widget at (10, 20) in it and a desktop that begins at
  // (-1920, 0), the result is (2030, 70). Subtracting the desktop's corner matters when a screen
  // lies left of or above the primary one.
  const QWidget* top = w->window();
  const QPoint at = top->geometry().topLeft() + w->mapTo(top, QPoint(0, 0)) - desktop.topLeft();
  return QRect(at, w->size());
}

}  // namespace

std::string ShotJson(const ShotRecord& r) {
  std::ostringstream o;
  o << "{\n  \"desktop\": " << JsonRect(r.desktop) << ",\n  \"windows\": [";
  for (size_t i = 0; i < r.windows.size(); ++i)
    o << (i ? ",\n" : "\n") << "    {\"class\": " << JsonText(r.windows[i].className)
      << ", \"caption\": " << JsonText(r.windows[i].caption) << ", \"rect\": " << JsonRect(r.windows[i].rect) << "}";
  o << (r.windows.empty() ? "],\n" : "\n  ],\n");
  o << "  \"videoPanel\": " << JsonRect(r.videoPanel) << ",\n  \"osd\": [";
  for (size_t i = 0; i < r.osd.size(); ++i)
    o << (i ? ", " : "") << "{\"index\": " << r.osd[i].index << ", \"rect\": " << JsonRect(r.osd[i].rect) << "}";
  o << "],\n  \"picture\": " << (r.picture ? "true" : "false") << ",\n  \"decoder\": " << JsonText(r.decoder)
    << ",\n  \"renderer\": " << JsonText(r.renderer) << ",\n  \"decoderFailures\": [";
  for (size_t i = 0; i < r.decoderFailures.size(); ++i) {
    char code[16];
    // JSON has no hexadecimal numbers, so the codes are written as strings. The cast to unsigned
    // prints a negative code as its bit pattern: -1 becomes "0xFFFFFFFF".
    std::snprintf(code, sizeof code, "\"0x%X\"", static_cast<unsigned>(r.decoderFailures[i]));
    o << (i ? ", " : "") << code;
  }
  // guideStrip goes in unquoted and unescaped, so it must already be valid JSON; an empty one
  // becomes null to keep the document well formed.
  o << "],\n  \"videoSource\": " << JsonRect(r.videoSource)
    << ",\n  \"positionLed\": " << JsonText(r.positionLed)
    << ",\n  \"streamPosition\": " << r.streamPosition << ",\n  \"streamLength\": " << r.streamLength
    << ",\n  \"nextReservation\": " << JsonText(r.nextReservation)
    << ",\n  \"guideStrip\": " << (r.guideStrip.empty() ? std::string("null") : r.guideStrip)
    << ",\n  \"pipPanel\": " << JsonRect(r.pipPanel) << ",\n  \"pipPicture\": " << (r.pipPicture ? "true" : "false")
    << "\n}\n";
  return o.str();
}

namespace {
// Counted from the harness's creation, not from the start of playback.
constexpr int kNoPictureMs = 10000;
}  // namespace

// A row's tag holds the channel in its upper 16 bits, so rows that differ only in the lower 16 are
// on the same channel. kSelected only reports; the other two kinds end in a double-click and
// return the tag of the row clicked.
int32_t ChannelListRequest(TChListForm& list, const ChListRequest& r) {
  const auto& rows = list.Model().Rows();
  const auto selected = list.Model().ChosenTag();
  const int n = static_cast<int>(rows.size());
  if (r.kind == ChListRequest::kSelected) {
    std::string tags;
    // Tags are logged as upper half, slash, lower half: 0x00070003 appears as 7/3.
    for (const auto& row : rows) tags += " " + std::to_string(row.tag >> 16) + "/" + std::to_string(row.tag & 0xFFFF);
    std::fprintf(stderr, "VantraHDTV: run harness: channel list of %d rows (%s), row %d selected\n", n, tags.c_str(),
                 list.Model().Selected());
    return selected && list.isVisible() ? *selected : -1;
  }
  int target = -1;
  if (r.kind == ChListRequest::kTag) {
    // The search stops at the first match, so of rows with equal tags the topmost is clicked.
    for (int i = 0; i < n && target < 0; ++i)
      if (rows[static_cast<size_t>(i)].tag == r.tag) target = i;
  } else {
    // The first row after the selected one (round the end) on another channel.
    const int from = std::max(0, list.Model().Selected());
    const int32_t code = selected ? *selected >> 16 : 0;
    // k runs up to n so that the search wraps round: with 5 rows and row 3 selected it tries 4, 0,
    // 1, 2, 3. An empty list never enters the loop, so there is no division by zero.
    for (int k = 1; k <= n && target < 0; ++k) {
      const int i = (from + k) % n;
      const int32_t tag = rows[static_cast<size_t>(i)].tag;
      // The radio separator is a row in the list but not a channel, so it is passed over.
      if (tag != kRadioSeparatorTag && (tag >> 16) != code) target = i;
    }
  }
  std::fprintf(stderr, "VantraHDTV: run harness: channel list of %d rows, row %d selected, row %d requested\n", n,
               list.Model().Selected(), target);
  if (target < 0 || !list.isVisible()) return 0;
  // The row into view, then a double-click on it as a user's.
  list.SelectIndex(target);
  // The row's rectangle is asked for after SelectIndex, since bringing the row into view can move
  // it.
  const QPoint at = list.RowRect(target).center();
  const QPoint global = list.ListBox()->mapToGlobal(at);
  QMouseEvent press(QEvent::MouseButtonPress, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QMouseEvent release(QEvent::MouseButtonRelease, at, global, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QMouseEvent dbl(QEvent::MouseButtonDblClick, at, global, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  // Press, release, double-click, release is the sequence Qt gives a widget for a real
  // double-click. sendEvent is synchronous, so the list has handled the events before the reply
  // goes out.
  QApplication::sendEvent(list.ListBox(), &press);
  QApplication::sendEvent(list.ListBox(), &release);
  QApplication::sendEvent(list.ListBox(), &dbl);
  QApplication::sendEvent(list.ListBox(), &release);
  return rows[static_cast<size_t>(target)].tag;
}

// The window a renderer draws into under a panel: the newest visible one it made (a renderer
// made again leaves its old window behind for a moment), else the panel's own.
HWND RendererWindow(HWND panel) {
  HWND video = nullptr;
  // Each visible match replaces the one before, so the walk goes on to the end and the last one
  // found is used.
  for (HWND c = FindWindowEx(panel, nullptr, "VideoRenderer", "ActiveMovie Window"); c;
       c = FindWindowEx(panel, c, "VideoRenderer", "ActiveMovie Window"))
    if (IsWindowVisible(c)) video = c;
  return video ? video : panel;
}

// Whether the window shows a picture outside the `skip` rectangles.
bool WindowHoldsPicture(HWND window, const std::vector<QRect>& skip) {
  if (!window) return false;
  HDC dc = GetDC(window);
  if (!dc) return false;
  DC_PIXELS px{};
  // The pixels are examined while the device context is still held; the release comes after.
  const bool shown = GetDCPixels(dc, &px) && HoldsPicture(px.bits, px.width, px.height, px.stride, skip);
  ReleaseDC(window, dc);
  return shown;
}

struct RunHarness::Impl {
  HarnessProbe probe;
  std::function<bool()> settingsOk;
  std::filesystem::path out;
  HWND window = nullptr;
  int64_t started = 0;       // clock time
  int64_t firstPicture = 0;  // clock time, 0 before
  // Each flag lets its automatic shot be taken once. Shots asked for by message neither read nor
  // set them.
  bool liveWritten = false, cleanWritten = false, fallbackWritten = false;

  // The on-screen boxes are left out of the sampling, as a bright box over a black panel would
  // otherwise pass for a picture.
  bool PictureNow() const {
    std::vector<QRect> boxes;
    if (probe.osd)
      for (const auto& b : probe.osd()) boxes.push_back(b.rect);
    return WindowHoldsPicture(probe.videoWindow ? probe.videoWindow() : nullptr, boxes);
  }
};

RunHarness::RunHarness(HarnessProbe probe, std::filesystem::path out) : impl_(std::make_unique<Impl>()) {
  impl_->probe = std::move(probe);
  impl_->out = std::move(out);
  // The window procedure keeps this pointer and `this`. The probe and folder are stored before the
  // window exists, so a message handled early finds them set.
  Impl* s = impl_.get();
  s->started = win::clock().now();
  s->window = CreateWindow(kHarnessClass, kHarnessCaption, [this, s](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_COPYDATA) {
      const auto* cd = reinterpret_cast<const COPYDATASTRUCT*>(l);
      // The two requests without data are recognised by dwData alone. The parsers after them each
      // accept just their own dwData, so their order does not matter. A callback that is not set
      // answers 0.
      if (cd && cd->dwData == kSettingsOkRequest) return s->settingsOk && s->settingsOk() ? 1 : 0;
      if (cd && cd->dwData == kShowControllerRequest)
        return s->probe.showController && s->probe.showController() ? 1 : 0;
      if (const auto seconds = cd ? ParseBarDragRequest(static_cast<uint32_t>(cd->dwData), cd->lpData, cd->cbData)
                                  : std::nullopt) {
        return s->probe.barDrag && s->probe.barDrag(*seconds) ? 1 : 0;
      }
      if (const auto key = cd ? ParseKeyRequest(static_cast<uint32_t>(cd->dwData), cd->lpData, cd->cbData)
                              : std::nullopt) {
        return s->probe.key && s->probe.key(*key) ? 1 : 0;
      }
      if (const auto list = cd ? ParseChListRequest(static_cast<uint32_t>(cd->dwData), cd->lpData, cd->cbData)
                               : std::nullopt) {
        // Here the reply is a row's tag, 0 or -1, passed through as it is rather than reduced to 0
        // or 1.
        return s->probe.channelList ? s->probe.channelList(*list) : 0;
      }
      // This parser comes last, so unknown requests and malformed ones of the other data-carrying
      // kinds end up here and are logged as refused.
      const auto name = cd ? ParseShotRequest(static_cast<uint32_t>(cd->dwData), cd->lpData, cd->cbData) : std::nullopt;
      if (!name) {
        std::fprintf(stderr, "VantraHDTV: run harness: refused a request (%s)\n",
                     cd ? "not a shot request with a plain name" : "no data");
        return 0;
      }
      // The shot is taken inside the message, so a sender that gets 1 finds both files already in
      // place.
      return Shot(*name) ? 1 : 0;
    }
    if (msg == WM_TIMER) {
      const int64_t now = win::clock().now();
      // The timer's path: poll until a picture shows, take "live" two seconds later, then
      // "live-clean" on a later tick without on-screen boxes. A picture first seen at 3 s gives
      // "live" at about 5 s. After the no-picture shot the polling goes on, and a later "live"
      // replaces those files.
      if (!s->firstPicture) {
        if (s->PictureNow()) {
          s->firstPicture = now;
        } else if (!s->fallbackWritten && now - s->started >= kNoPictureMs * MILLISECONDS) {
          // What the viewer shows all the same, marked as no picture in its JSON; a picture
          // that comes later still gets its shots.
          s->fallbackWritten = true;
          std::fprintf(stderr, "VantraHDTV: run harness: no picture after %d s\n", kNoPictureMs / 1000);
          Shot("live");
        }
      } else if (!s->liveWritten && now - s->firstPicture >= 2000 * MILLISECONDS) {
        // The flag is set before the shot, so a failed one is not tried again on the next tick.
        s->liveWritten = true;
        Shot("live");
      } else if (s->liveWritten && !s->cleanWritten && s->probe.osd().empty()) {
        s->cleanWritten = true;
        Shot("live-clean");
        // Nothing is left to wait for; the window stays and keeps taking requests.
        KillTimer(h, 1);
      }
      return 0;
    }
    return DefWindowProc(h, msg, w, l);
  });
  // A failure here is only logged: the timer's own shots need no other program.
  if (!ipc::Publish(s->window))
    std::fprintf(stderr, "VantraHDTV: run harness: its window cannot be reached by other programs\n");
  SetTimer(s->window, 1, 100, nullptr);
}

RunHarness::~RunHarness() {
  // The window goes first, because its procedure uses impl_, which is freed after this body.
  if (impl_->window) DestroyWindow(impl_->window);
}

ShotRecord RunHarness::Record() const {
  ShotRecord r;
  // The union of the screens' rectangles; its corner can be negative, which is why positions go
  // through InShot.
  for (QScreen* sc : QGuiApplication::screens()) r.desktop |= sc->geometry();
  if (r.desktop.isEmpty()) r.desktop = QRect(0, 0, 1920, 1080);
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (!w->isVisible()) continue;
    const auto* form = dynamic_cast<const gui::Form*>(w);
    ShotRecord::Window win;
    // A gui::Form reports its window class name, the one other programs search by; a plain Qt
    // widget has only its C++ class name.
    win.className = form ? GetWindowClassName(form->Handle()) : w->metaObject()->className();
    win.caption = w->windowTitle().toStdString();
    win.rect = InShot(w, r.desktop);
    r.windows.push_back(std::move(win));
  }
  if (QWidget* panel = impl_->probe.videoPanel ? impl_->probe.videoPanel() : nullptr) {
    r.videoPanel = InShot(panel, r.desktop);
    if (impl_->probe.osd)
      for (auto b : impl_->probe.osd()) {
        // The boxes come in the panel's coordinates; the shift puts them in the screenshot's, like
        // the other rectangles.
        b.rect.translate(r.videoPanel.topLeft());
        r.osd.push_back(b);
      }
  }
  r.picture = impl_->PictureNow();
  if (auto* pip = impl_->probe.pipPanel ? impl_->probe.pipPanel() : nullptr) {
    r.pipPanel = InShot(pip, r.desktop);
    r.pipPicture = WindowHoldsPicture(RendererWindow(pip->Handle()), {});
  }
  // A callback that is not set leaves its field empty or zero, so a record can be made from a
  // partly filled probe.
  r.decoder = impl_->probe.decoder ? impl_->probe.decoder() : "";
  r.renderer = impl_->probe.renderer ? impl_->probe.renderer() : "";
  if (impl_->probe.decoderFailures) r.decoderFailures = impl_->probe.decoderFailures();
  if (impl_->probe.videoSource) r.videoSource = impl_->probe.videoSource();
  r.positionLed = impl_->probe.positionLed ? impl_->probe.positionLed() : "";
  r.streamPosition = impl_->probe.streamPosition ? impl_->probe.streamPosition() : 0;
  r.streamLength = impl_->probe.streamLength ? impl_->probe.streamLength() : 0;
  r.nextReservation = impl_->probe.nextReservation ? impl_->probe.nextReservation() : "";
  r.guideStrip = impl_->probe.guideStrip ? impl_->probe.guideStrip() : "";
  return r;
}

// Set after construction because the settings window is made later than the harness; until then a
// settings-OK request is answered 0.
void RunHarness::SetSettingsOk(std::function<bool()> press) { impl_->settingsOk = std::move(press); }

// Both files are written under .part names and then renamed, so a reader never meets a
// half-written file under its final name. A result from an earlier shot of the same name is
// replaced.
bool RunHarness::Shot(const std::string& name) {
  std::error_code ec;
  std::filesystem::create_directories(impl_->out, ec);
  const auto png = impl_->out / (name + ".png"), json = impl_->out / (name + ".json");
  const auto part = impl_->out / (name + ".png.part"), jpart = impl_->out / (name + ".json.part");
  const ShotRecord rec = Record();
  // The format is named because the .part ending tells Qt nothing about it.
  bool ok = gui::screenshot().save(QString::fromStdString(part.string()), "PNG");
  if (ok) {
    std::ofstream f(jpart, std::ios::binary | std::ios::trunc);
    f << ShotJson(rec);
    // The flush brings out write errors, such as a full disk, before the rename.
    ok = static_cast<bool>(f.flush());
  }
  // The JSON gets its final name first and the PNG last, so whoever waits for the PNG finds its
  // record beside it.
  if (ok) std::filesystem::rename(jpart, json, ec);
  if (ok && !ec) std::filesystem::rename(part, png, ec);
  ok = ok && !ec;
  if (!ok) {
    // ec is reused here; the result was settled in ok above, so a failed removal does not change
    // it.
    std::filesystem::remove(part, ec);
    std::filesystem::remove(jpart, ec);
  }
  std::printf("%s %s\n", ok ? "wrote" : "could not write", png.string().c_str());
  std::fflush(stdout);
  return ok;
}

std::unique_ptr<RunHarness> RunHarness::FromEnvironment(TMainForm& main) {
  const char* on = std::getenv("VANTRA_RUN_HARNESS");
  if (!on || std::string(on) != "1") return nullptr;
  std::filesystem::path out = win::vantra_home() / "run-output";
  // An empty VANTRA_RUN_OUT counts as not set and keeps the default folder.
  if (const char* o = std::getenv("VANTRA_RUN_OUT"); o && *o) out = o;
  HarnessProbe probe;
  TDisplayForm& display = main.Display();
  probe.videoPanel = [&display]() -> QWidget* { return display.VideoPanel(); };
  // The renderer draws into its own window under the panel's; the panel's until it has one.
  probe.videoWindow = [&display] { return RendererWindow(display.VideoPanel()->Handle()); };
  // Null while PIP is off or its panel hidden; the record then keeps its default PIP rectangle and
  // picture flag.
  probe.pipPanel = [&main]() -> gui::PlatformWindowWidget* {
    auto* p = main.Pip().Panel();
    return p && main.Pip().IsPipOn() && p->isVisible() ? p : nullptr;
  };
  probe.key = [&main](char c) {
    // ParseKeyRequest hands over only A-Z and 0-9, and Qt's key codes run on in the same order:
    // 'C' is Key_A + 2, '7' is Key_0 + 7.
    const int key = c >= 'A' && c <= 'Z' ? Qt::Key_A + (c - 'A') : Qt::Key_0 + (c - '0');
    QKeyEvent press(QEvent::KeyPress, key, Qt::NoModifier, QString(QChar(c)));
    QKeyEvent release(QEvent::KeyRelease, key, Qt::NoModifier, QString(QChar(c)));
    QApplication::sendEvent(&main, &press);
    QApplication::sendEvent(&main, &release);
    return true;
  };
  probe.showController = [&main] {
    if (!main.isVisible()) main.SetControllerVisible(true);
    // The window's state is read back, so the answer is true only if the controller really shows,
    // also when it already did.
    return main.isVisible();
  };
  probe.osd = [&display] {
    std::vector<ShotRecord::Box> boxes;
    for (int i = 0; i < 4; ++i)
      if (display.OsdShown(i)) {
        const Rect r = display.OsdRect(i);
        boxes.push_back({i, QRect(r.left, r.top, r.Width(), r.Height())});
      }
    return boxes;
  };
  // The video filters in use, as the engine names them.
  TPvr& pvr = main.Pvr();
  // An empty name becomes "none", which the JSON can tell from a probe without the callback, where
  // the field stays empty.
  auto named = [](std::string name) { return name.empty() ? std::string("none") : name; };
  probe.decoder = [&pvr, named] { return named(pvr.VideoFiltersInUse().first); };
  probe.renderer = [&pvr, named] { return named(pvr.VideoFiltersInUse().second); };
  probe.decoderFailures = [&main] { return main.Core().DecoderFailures(); };
  probe.videoSource = [&pvr] {
    int32_t s[4] = {};
    pvr.GetSourceRect(s);
    // Nonsense from the engine reads as "not said".
    return s[0] >= 0 && s[1] >= 0 && s[2] > 0 && s[3] > 0 ? QRect(s[0], s[1], s[2], s[3]) : QRect();
  };
  TControllerPanel& controller = main.Controller();
  probe.positionLed = [&controller] { return controller.Controls().PositionLedText(); };
  probe.streamPosition = [&controller] { return controller.StreamPosition(); };
  probe.streamLength = [&pvr] { return pvr.StreamLength(); };
  probe.barDrag = [&controller](int32_t seconds) { return controller.BarDrag(seconds); };
  probe.nextReservation = [&main] { return main.AlarmLink().Alarm().NextRec().GCode; };
  probe.guideStrip = [&main] { return main.Guide().StripStateJson(); };
  probe.channelList = [&main](const ChListRequest& r) { return ChannelListRequest(main.ChannelList(), r); };
  return std::make_unique<RunHarness>(std::move(probe), out);
}

}  // namespace vantra::shell
