// The run harness: which requests it takes (by cbData, plain names only), what counts as a
// picture, and on Qt's offscreen platform the order of its shots: nothing before a picture,
// live.png, then live-clean.png only once no box is left, with the rectangles in its JSON.
#include "run_harness.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QCoreApplication>
#include <climits>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include "gui/application.h"
#include "gui/window_widget.h"
#include "shell/chlist_form.h"
#include "vantra/testing.h"
#include "win/clock.h"
#include "win/window.h"

namespace fs = std::filesystem;
using namespace vantra::shell;

namespace {

// A nullopt row means the request must be refused. Refusal comes from an empty name, a name past
// kMaxShotName, a character outside the plain set, a NUL inside the name, or a foreign dwData.
TEST(ShotRequest, OnlyPlainNamesWithinBoundsAndTheNumber) {
  struct Case {
    uint32_t dwData;
    std::string bytes;
    std::optional<std::string> name;
  };
  // Built from the constant, so the pair of rows at and just over the bound moves with
  // kMaxShotName.
  const std::string longest(kMaxShotName, 'a');
  // Rows with an embedded NUL give an explicit length, because std::string built from a plain
  // literal stops at the first NUL and the byte under test would be lost.
  const Case cases[] = {
      {kShotRequest, "after-up_2", "after-up_2"},
      {kShotRequest, std::string("shot\0", 5), "shot"},  // terminator counted
      {kShotRequest, longest, longest},
      {kShotRequest, longest + "a", std::nullopt},  // over the bound
      {kShotRequest, "", std::nullopt},
      {kShotRequest, std::string("\0", 1), std::nullopt},
      {kShotRequest, "../live", std::nullopt},
      {kShotRequest, "a/b", std::nullopt},
      {kShotRequest, "sh ot", std::nullopt},
      {kShotRequest, std::string("a\0b", 3), std::nullopt},
      {kShotRequest, "caf\xc3\xa9", std::nullopt},
      {kShotRequest + 1, "live", std::nullopt},
      {0, "live", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseShotRequest(c.dwData, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.name)
        << "request '" << c.bytes << "' dwData " << c.dwData;
  // Only cbData bytes are read: a name followed by more memory is cut there.
  const char buffer[] = "liveXXXXXXXX";
  // The array holds twelve letters and a terminator, but a length of 4 must yield just "live".
  EXPECT_EQ(ParseShotRequest(kShotRequest, buffer, 4), "live");
  // A null pointer with a non-zero length has to be refused before any byte is read.
  EXPECT_EQ(ParseShotRequest(kShotRequest, nullptr, 4), std::nullopt);
}

// Accepted values run from 0 to 86400 inclusive, with one trailing terminator tolerated. A sign, a
// stray letter, an empty request or another request's dwData gives nullopt, not a clamped or
// partial number.
TEST(ShotRequest, BarDragSecondsAreBoundedDigits) {
  struct Case {
    uint32_t dwData;
    std::string bytes;
    std::optional<int32_t> seconds;
  } cases[] = {
      {kBarDragRequest, "300", 300}, {kBarDragRequest, std::string("0\0", 2), 0}, {kBarDragRequest, "86400", 86400},
      {kBarDragRequest, "86401", std::nullopt}, {kBarDragRequest, "-5", std::nullopt}, {kBarDragRequest, "", std::nullopt},
      {kBarDragRequest, "12x", std::nullopt}, {kBarDragRequest, "123456789", std::nullopt}, {kShotRequest, "300", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseBarDragRequest(c.dwData, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.seconds) << c.bytes;
  EXPECT_EQ(ParseBarDragRequest(kBarDragRequest, nullptr, 3), std::nullopt);
}

// Lower case is folded, so "p" and "P" both come back as 'P'. A digit may carry a counted
// terminator, but two letters, a space or a non-ASCII byte are refused.
TEST(ShotRequest, KeyRequestsAreOneLetterOrDigit) {
  struct Case {
    uint32_t dwData;
    std::string bytes;
    std::optional<char> key;
  } cases[] = {
      {kKeyRequest, "P", 'P'},          {kKeyRequest, "p", 'P'},           {kKeyRequest, std::string("7\0", 2), '7'},
      {kKeyRequest, "PP", std::nullopt}, {kKeyRequest, " ", std::nullopt}, {kKeyRequest, "", std::nullopt},
      {kKeyRequest, "\xc3", std::nullopt}, {kShotRequest, "P", std::nullopt},
  };
  for (const auto& c : cases)
    EXPECT_EQ(ParseKeyRequest(c.dwData, c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), c.key) << c.bytes;
  EXPECT_EQ(ParseKeyRequest(kKeyRequest, nullptr, 1), std::nullopt);
}

// The words are case-sensitive and carry tag 0; "tag=" needs a value from 1 to INT32_MAX.
// 2147483648 is one past that range and must be refused, not wrapped to a negative tag.
TEST(ShotRequest, ChannelListRequestsAreNamedOrPositiveTags) {
  using K = ChListRequest::Kind;
  struct Case {
    uint32_t dwData;
    std::string bytes;
    std::optional<std::pair<K, int32_t>> want;
  } cases[] = {
      {kChListRequest, "selected", std::pair{K::kSelected, 0}},
      {kChListRequest, std::string("next\0", 5), std::pair{K::kNext, 0}},
      {kChListRequest, "tag=393281", std::pair{K::kTag, 393281}},
      {kChListRequest, "tag=2147483647", std::pair{K::kTag, INT32_MAX}},
      {kChListRequest, "tag=2147483648", std::nullopt}, {kChListRequest, "tag=0", std::nullopt},
      {kChListRequest, "tag=-999", std::nullopt},       {kChListRequest, "tag=", std::nullopt},
      {kChListRequest, "Next", std::nullopt},           {kChListRequest, "", std::nullopt},
      {kChListRequest, std::string(17, 'n'), std::nullopt}, {kShotRequest, "next", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto r = ParseChListRequest(c.dwData, c.bytes.data(), static_cast<uint32_t>(c.bytes.size()));
    // An assertion, not an expectation: the block below dereferences c.want, which is only valid
    // once both sides agree that a value exists.
    ASSERT_EQ(r.has_value(), c.want.has_value()) << c.bytes;
    if (r) {
      EXPECT_EQ(std::pair(r->kind, r->tag), *c.want) << c.bytes;
    }
  }
  EXPECT_EQ(ParseChListRequest(kChListRequest, nullptr, 4), std::nullopt);
}

// The checks share one buffer and build on each other, so their order matters: the stray white
// pixel is still there when the box is drawn and later excluded.
TEST(ShotRequest, PictureIsMoreThanBlackOrTheColourKey) {
  const int w = 64, h = 36;
  std::vector<uint32_t> px(w * h, 0xFF000000);
  EXPECT_FALSE(HoldsPicture(px.data(), w, h, w));
  std::fill(px.begin(), px.end(), 0xFF100010);  // overlay key only
  EXPECT_FALSE(HoldsPicture(px.data(), w, h, w));
  px[w * 10 + 10] = 0xFFFFFFFF;  // one stray pixel
  EXPECT_FALSE(HoldsPicture(px.data(), w, h, w));
  // A box of text drawn into the black panel is no picture once its rectangle is left out.
  const QRect box(40, 2, 20, 8);
  // QRect's right() and bottom() are inclusive, hence <=. The box covers columns 40 to 59 and rows
  // 2 to 9, 160 pixels alternating between green and the key colour.
  for (int y = box.top(); y <= box.bottom(); ++y)
    for (int x = box.left(); x <= box.right(); ++x) px[y * w + x] = (x + y) % 2 ? 0xFF00FF00 : 0xFF100010;
  EXPECT_TRUE(HoldsPicture(px.data(), w, h, w));
  EXPECT_FALSE(HoldsPicture(px.data(), w, h, w, {box}));
  EXPECT_FALSE(HoldsPicture(px.data(), w, h, w, {QRect(0, 0, w, h)}));  // nothing left to look at
  // Multiplying the index scatters the colours across the whole buffer, standing in for real
  // video; the OR keeps every pixel opaque.
  for (size_t i = 0; i < px.size(); ++i) px[i] = 0xFF000000 | static_cast<uint32_t>(i * 2654435761u >> 8);
  EXPECT_TRUE(HoldsPicture(px.data(), w, h, w));
  EXPECT_FALSE(HoldsPicture(nullptr, w, h, w));
  EXPECT_FALSE(HoldsPicture(px.data(), 0, h, w));
}

// Qt holds on to argc and argv for as long as the application object lives, so they sit at
// namespace scope, where both tests that create an application can use them.
int g_argc = 1;
char g_name[] = "run_harness_test";
char* g_argv[] = {g_name, nullptr};

// Pumps Qt events until pred holds or the time runs out, and returns whether it held. With a
// predicate that is always false it serves as a timed wait during which timers and messages still
// run.
bool Spin(const std::function<bool()>& pred, int seconds) {
  win::RealClock real;
  const int64_t end = win::clock().now() + int64_t(seconds) * 1000 * MILLISECONDS;
  while (win::clock().now() < end) {
    if (pred()) return true;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    real.sleep_ms(5);
  }
  // The last round of events may have made the predicate true just as the deadline passed, so it
  // is asked once more.
  return pred();
}

// A file that cannot be opened yields an empty string, so the searches in its text fail instead of
// the read itself.
std::string Slurp(const fs::path& p) {
  std::ifstream f(p);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

// Runs in stages that depend on each other: unpainted panel, painted panel with a box up, box
// gone, then shots by message. The probe's lambdas capture locals by reference, so changing
// boxShown is enough to change what the harness sees.
TEST(RunHarness, LiveAfterThePictureCleanOnceNoBoxIsLeftAndShotsOnRequest) {
  vantra::testing::TempHome home;
  const fs::path out = home.path() / "out";
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  QWidget top;
  top.setWindowTitle("Display");
  top.setGeometry(40, 30, 320, 200);
  // Parented to top, which deletes it. Its origin on screen is (40 + 10, 30 + 20) = (50, 50), the
  // base for the rectangles expected below.
  auto* panel = new gui::PlatformWindowWidget(&top, "TPanel", "VideoRenderer");
  panel->setGeometry(10, 20, 160, 90);
  top.show();

  bool boxShown = true;
  HarnessProbe probe;
  probe.videoPanel = [&]() -> QWidget* { return panel; };
  probe.videoWindow = [&] { return panel->Handle(); };
  probe.osd = [&] {
    std::vector<ShotRecord::Box> b;
    // Given relative to the panel; the JSON is expected to hold it shifted by the panel's origin,
    // so left 100 becomes 150 and top 10 becomes 60.
    if (boxShown) b.push_back({2, QRect(100, 10, 50, 20)});
    return b;
  };
  // The inner quotes check that strings are escaped on their way into the JSON.
  probe.decoder = [] { return std::string("test \"decoder\""); };
  probe.videoSource = [] { return QRect(20, 20, 1880, 1040); };
  probe.decoderFailures = [] { return std::vector<int32_t>{0xBAE5}; };
  probe.streamPosition = [] { return -9; };
  probe.streamLength = [] { return 31; };
  // Declared after everything the probe refers to, so it is destroyed first and never calls into a
  // dead panel or flag.
  RunHarness harness(probe, out);

  // A black panel is no picture: nothing is written.
  Spin([] { return false; }, 3);
  EXPECT_FALSE(fs::exists(out / "live.png"));

  HDC dc = GetDC(panel->Handle());
  ASSERT_NE(dc, nullptr);
  DC_PIXELS px{};
  ASSERT_TRUE(GetDCPixels(dc, &px));
  // Red follows x and green follows y, so a shifted grab shows up as a wrong colour. From x = 86
  // red passes 255 (86 * 3 = 258, stored as 2); the carry falls into alpha bits that are already
  // set.
  for (int y = 0; y < px.height; ++y)
    for (int x = 0; x < px.width; ++x) px.bits[y * px.stride + x] = 0xFF000000u | uint32_t(x * 3) << 16 | uint32_t(y * 2) << 8 | 0x40;
  ReleaseDC(panel->Handle(), dc);
  InvalidateRect(panel->Handle(), nullptr, FALSE);

  const int64_t drawn = win::clock().now();
  ASSERT_TRUE(Spin([&] { return fs::exists(out / "live.png"); }, 20));
  // The bound leaves 100 ms of slack below the full delay.
  EXPECT_GE(win::clock().now() - drawn, 1900 * MILLISECONDS);  // two seconds after the picture
  Spin([] { return false; }, 1);
  EXPECT_FALSE(fs::exists(out / "live-clean.png")) << "written while a box was up";
  boxShown = false;
  // Waits for the JSON and then demands the PNG with no further wait, so the picture must already
  // be in place when its JSON appears.
  ASSERT_TRUE(Spin([&] { return fs::exists(out / "live-clean.json"); }, 10));
  ASSERT_TRUE(fs::exists(out / "live-clean.png"));

  const std::string live = Slurp(out / "live.json"), clean = Slurp(out / "live-clean.json");
  EXPECT_NE(live.find("\"osd\": [{\"index\": 2, \"rect\": {\"left\": 150, \"top\": 60, \"width\": 50, \"height\": 20}}]"),
            std::string::npos)
      << live;
  EXPECT_NE(clean.find("\"osd\": []"), std::string::npos) << clean;
  EXPECT_NE(clean.find("\"videoPanel\": {\"left\": 50, \"top\": 50, \"width\": 160, \"height\": 90}"), std::string::npos)
      << clean;
  EXPECT_NE(clean.find("\"picture\": true"), std::string::npos);
  EXPECT_NE(clean.find("\"decoder\": \"test \\\"decoder\\\"\""), std::string::npos) << clean;
  EXPECT_NE(clean.find("\"decoderFailures\": [\"0xBAE5\"]"), std::string::npos) << clean;
  // The pattern spans a line break, so it also pins the order of these two keys and the two-space
  // indent.
  EXPECT_NE(clean.find("\"streamPosition\": -9,\n  \"streamLength\": 31,"), std::string::npos) << clean;
  // Unlike the box, this rectangle is expected exactly as the probe gave it, with no window offset
  // added.
  EXPECT_NE(clean.find("\"videoSource\": {\"left\": 20, \"top\": 20, \"width\": 1880, \"height\": 1040}"),
            std::string::npos)
      << clean;

  // The grab holds the panel's picture where the JSON says.
  const QImage shot(QString::fromStdString((out / "live-clean.png").string()));
  ASSERT_FALSE(shot.isNull());
  // Panel pixel (20, 10) was painted red 60, green 20, blue 64, and the panel starts at (50, 50)
  // in the shot. The mask drops alpha.
  EXPECT_EQ(shot.pixel(50 + 20, 50 + 10) & 0xFFFFFF, (uint32_t(20 * 3) << 16 | uint32_t(10 * 2) << 8 | 0x40));

  HWND h = FindWindow(kHarnessClass, kHarnessCaption);
  ASSERT_NE(h, nullptr);
  const auto request = [&](const std::string& name) {
    // cbData counts the letters without a terminator. SendMessage returns only after the window
    // has handled the request, so the files are checked straight away, without Spin.
    COPYDATASTRUCT cd{kShotRequest, static_cast<DWORD>(name.size()), const_cast<char*>(name.data())};
    return SendMessage(h, WM_COPYDATA, 0, reinterpret_cast<LPARAM>(&cd));
  };
  EXPECT_EQ(request("after-up"), 1);
  EXPECT_TRUE(fs::exists(out / "after-up.png"));
  EXPECT_TRUE(fs::exists(out / "after-up.json"));
  EXPECT_EQ(request("../escape"), 0);
  // Since out lies directly under home, a name that climbed one level would have landed here.
  EXPECT_FALSE(fs::exists(home.path() / "escape.png"));
  // No file with "part" in its extension may remain once the shots are done.
  for (const auto& e : fs::directory_iterator(out)) EXPECT_EQ(e.path().extension().string().find("part"), std::string::npos);
}

}  // namespace

// A tag packs the channel into the high 16 bits and the programme into the low ones, so a1 and a2
// share channel 5006 while b is on 5008. OnChoose records each choice that a request triggers.
TEST(RunHarness, ChannelListRequestsDoubleClickRowsOnAnotherChannel) {
  gui::Application app(g_argc, g_argv, gui::Platform::Offscreen);
  TChListForm list;
  std::vector<int32_t> tuned;
  list.OnChoose = [&](int32_t tag) { tuned.push_back(tag); };
  const int32_t a1 = (5006 << 16) | 1, a2 = (5006 << 16) | 2, b = (5008 << 16) | 1;
  list.SetMenu({{"Ch D6 (A1)", a1}, {"Ch D6 (A2)", a2}, {"-", kRadioSeparatorTag}, {"Ch D8 (B)", b}});
  list.Ctx.display = {0, 0, 720, 405};
  list.FormShow(5006, 1);
  EXPECT_EQ(ChannelListRequest(list, {ChListRequest::kNext, 0}), 0);  // hidden: nothing
  EXPECT_EQ(ChannelListRequest(list, {ChListRequest::kSelected, 0}), -1);
  list.show();
  QApplication::processEvents();
  // Asking for the selection reports the tag without choosing it, which is why this a1 is absent
  // from the final list.
  EXPECT_EQ(ChannelListRequest(list, {ChListRequest::kSelected, 0}), a1);
  // The next row on another channel: past the same channel's programme and the header.
  EXPECT_EQ(ChannelListRequest(list, {ChListRequest::kNext, 0}), b);
  EXPECT_EQ(ChannelListRequest(list, {ChListRequest::kTag, a1}), a1);
  // A tag that no row carries returns 0 and tunes nothing.
  EXPECT_EQ(ChannelListRequest(list, {ChListRequest::kTag, 12345}), 0);
  // Exactly the two successful choices, in order; the hidden, query and unknown-tag requests left
  // no trace.
  EXPECT_EQ(tuned, (std::vector<int32_t>{b, a1}));
}
