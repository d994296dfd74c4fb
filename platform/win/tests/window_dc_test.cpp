#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "win/sync.h"
#include "win/window.h"

namespace {

// A window on the test thread that records the sizes WM_SIZE reports.
class GeometryWindow : public ::testing::Test {
 protected:
  void SetUp() override {
    hwnd_ = CreateWindow("TGeometry", "Geometry", [this](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
      if (msg == WM_SIZE) sizes_.push_back(l);
      return DefWindowProc(h, msg, w, l);
    });
  }
  void TearDown() override { DestroyWindow(hwnd_); }

  RECT window_rect() {
    RECT r{-1, -1, -1, -1};
    EXPECT_TRUE(GetWindowRect(hwnd_, &r));
    return r;
  }
  // Takes every message waiting; the messages taken, in order.
  std::vector<UINT> drain() {
    std::vector<UINT> got;
    MSG msg;
    while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
      got.push_back(msg.message);
      DispatchMessage(&msg);
    }
    return got;
  }
  static uint32_t& at(const DC_PIXELS& p, LONG x, LONG y) { return p.bits[y * p.stride + x]; }

  HWND hwnd_ = nullptr;
  std::vector<LPARAM> sizes_;
};

}  // namespace

TEST_F(GeometryWindow, MoveAndSetWindowPosPlaceAndSizeTheWindow) {
  EXPECT_EQ(window_rect(), (RECT{0, 0, 0, 0}));
  EXPECT_FALSE(IsWindowVisible(hwnd_));

  ASSERT_TRUE(MoveWindow(hwnd_, 10, 20, 300, 200, FALSE));
  EXPECT_EQ(window_rect(), (RECT{10, 20, 310, 220}));
  RECT client{};
  ASSERT_TRUE(GetClientRect(hwnd_, &client));
  EXPECT_EQ(client, (RECT{0, 0, 300, 200}));

  struct Case {
    UINT flags;
    RECT expect;
  };
  const Case cases[] = {
      {SWP_NOSIZE | SWP_NOZORDER, RECT{5, 6, 305, 206}},  // moved only
      {SWP_NOMOVE, RECT{10, 20, 17, 28}},                 // sized only
      {SWP_NOMOVE | SWP_NOSIZE, RECT{10, 20, 310, 220}},  // neither
      {0, RECT{5, 6, 12, 14}},
  };
  for (const Case& c : cases) {
    MoveWindow(hwnd_, 10, 20, 300, 200, FALSE);
    ASSERT_TRUE(SetWindowPos(hwnd_, nullptr, 5, 6, 7, 8, c.flags));
    EXPECT_EQ(window_rect(), c.expect) << "flags " << c.flags;
  }
  MoveWindow(hwnd_, 0, 0, -5, 40000, FALSE);  // sizes are clamped
  EXPECT_EQ(window_rect(), (RECT{0, 0, 0, 32767}));

  // WM_SIZE comes only when the size changed, with height << 16 | width.
  sizes_.clear();
  MoveWindow(hwnd_, 0, 0, 640, 480, FALSE);
  MoveWindow(hwnd_, 50, 50, 640, 480, FALSE);
  ASSERT_EQ(sizes_.size(), 1u);
  EXPECT_EQ(sizes_[0], (480 << 16) | 640);

  EXPECT_FALSE(ShowWindow(hwnd_, SW_SHOWNA));
  EXPECT_TRUE(IsWindowVisible(hwnd_));
  EXPECT_TRUE(SetWindowPos(hwnd_, nullptr, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_HIDEWINDOW));
  EXPECT_FALSE(IsWindowVisible(hwnd_));
}

// Another thread resizing the window with SWP_ASYNCWINDOWPOS does not wait for this thread,
// which takes no messages meanwhile: the place is set at once and WM_SIZE comes posted. On
// the window's own thread the flag changes nothing (WM_SIZE comes at once).
TEST_F(GeometryWindow, AsyncWindowPosFromAnotherThreadNeverWaitsOnTheOwner) {
  std::mutex m;
  std::condition_variable cv;
  std::atomic<bool> placed{false};
  std::thread mover([&] {
    SetWindowPos(hwnd_, nullptr, 3, 4, 320, 240, SWP_NOZORDER | SWP_ASYNCWINDOWPOS);
    {
      std::lock_guard g(m);
      placed = true;
    }
    cv.notify_all();
  });
  {
    std::unique_lock lk(m);
    EXPECT_TRUE(cv.wait_for(lk, std::chrono::seconds(60), [&] { return placed.load(); }))
        << "the mover waited on a thread that takes no messages";
  }
  while (!placed) drain();  // a sent WM_SIZE let through, so the mover ends
  mover.join();
  EXPECT_EQ(window_rect(), (RECT{3, 4, 323, 244}));
  drain();
  ASSERT_EQ(sizes_.size(), 1u);
  EXPECT_EQ(sizes_[0], (240 << 16) | 320);

  SetWindowPos(hwnd_, nullptr, 0, 0, 64, 48, SWP_NOZORDER | SWP_ASYNCWINDOWPOS);
  ASSERT_EQ(sizes_.size(), 2u);
  EXPECT_EQ(sizes_[1], (48 << 16) | 64);
}

TEST_F(GeometryWindow, GeometryOfADeadWindowFails) {
  HWND dead = CreateWindow("TGeometry", "Dead", nullptr);
  DestroyWindow(dead);
  RECT r{};
  EXPECT_FALSE(GetWindowRect(dead, &r));
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_FALSE(GetClientRect(dead, &r));
  EXPECT_FALSE(MoveWindow(dead, 0, 0, 10, 10, TRUE));
  EXPECT_FALSE(InvalidateRect(dead, nullptr, FALSE));
  EXPECT_FALSE(IsWindowVisible(dead));
  EXPECT_EQ(GetDC(dead), nullptr);
  EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_INVALID_WINDOW_HANDLE));
  EXPECT_EQ(GetDC(nullptr), nullptr);
}

TEST_F(GeometryWindow, InvalidationsCoalesceIntoOnePaintAfterThePostedMessages) {
  MoveWindow(hwnd_, 0, 0, 100, 80, FALSE);
  ShowWindow(hwnd_, SW_SHOW);
  drain();  // the paint of being shown

  const RECT a{10, 10, 20, 20}, b{50, 5, 60, 15};
  InvalidateRect(hwnd_, &a, FALSE);
  PostMessage(hwnd_, WM_USER, 0, 0);
  InvalidateRect(hwnd_, &b, TRUE);
  RECT update{};
  ASSERT_TRUE(GetUpdateRect(hwnd_, &update, FALSE));
  EXPECT_EQ(update, (RECT{10, 5, 60, 20}));
  EXPECT_EQ(drain(), (std::vector<UINT>{WM_USER, WM_PAINT}));
  EXPECT_FALSE(GetUpdateRect(hwnd_, &update, FALSE));  // taking the paint made it valid

  // An area outside the client area asks for nothing; a hidden window paints once shown.
  const RECT outside{200, 200, 300, 300};
  InvalidateRect(hwnd_, &outside, FALSE);
  EXPECT_TRUE(drain().empty());
  ShowWindow(hwnd_, SW_HIDE);
  InvalidateRect(hwnd_, nullptr, FALSE);
  EXPECT_TRUE(drain().empty());
  ShowWindow(hwnd_, SW_SHOW);
  EXPECT_EQ(drain(), (std::vector<UINT>{WM_PAINT}));

  // MoveWindow repaints only when asked; SetWindowPos unless SWP_NOREDRAW.
  MoveWindow(hwnd_, 0, 0, 90, 80, FALSE);
  EXPECT_TRUE(drain().empty());
  MoveWindow(hwnd_, 0, 0, 90, 80, TRUE);
  EXPECT_EQ(drain(), (std::vector<UINT>{WM_PAINT}));
  SetWindowPos(hwnd_, nullptr, 0, 0, 70, 70, SWP_NOREDRAW);
  EXPECT_TRUE(drain().empty());
  SetWindowPos(hwnd_, nullptr, 0, 0, 60, 60, 0);
  EXPECT_EQ(drain(), (std::vector<UINT>{WM_PAINT}));
}

TEST(WindowPaint, InvalidationFromAnotherThreadWakesTheOwnerLoop) {
  std::atomic<int> paints{0};
  HWND hwnd = CreateWindow("TPaint", "Paint", [&](HWND h, UINT msg, WPARAM w, LPARAM l) -> LRESULT {
    if (msg == WM_PAINT && ++paints == 1) PostQuitMessage(0);
    return DefWindowProc(h, msg, w, l);
  });
  MoveWindow(hwnd, 0, 0, 16, 16, FALSE);
  ShowWindow(hwnd, SW_SHOW);
  MSG msg;
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) {
  }
  win::Thread other([hwnd] {
    for (int i = 0; i < 5; ++i) InvalidateRect(hwnd, nullptr, FALSE);
    return DWORD{0};
  });
  while (GetMessage(&msg, nullptr, 0, 0)) DispatchMessage(&msg);
  other.join();
  while (PeekMessage(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessage(&msg);
  // The loop may take a paint between two invalidations, never one per call beyond that.
  EXPECT_GE(paints.load(), 1);
  EXPECT_LE(paints.load(), 5);
  DestroyWindow(hwnd);
}

TEST_F(GeometryWindow, DeviceContextPixelsFollowTheClientSize) {
  MoveWindow(hwnd_, 100, 100, 40, 30, FALSE);
  HDC dc = GetDC(hwnd_);
  ASSERT_NE(dc, nullptr);
  EXPECT_EQ(WindowFromDC(dc), hwnd_);
  DC_PIXELS p{};
  ASSERT_TRUE(GetDCPixels(dc, &p));
  EXPECT_EQ(p.width, 40);
  EXPECT_EQ(p.height, 30);
  EXPECT_EQ(at(p, 39, 29), 0u);
  for (LONG y = 0; y < p.height; ++y)
    for (LONG x = 0; x < p.width; ++x) at(p, x, y) = 0xFF000000u | static_cast<uint32_t>(y << 8 | x);
  EXPECT_EQ(ReleaseDC(hwnd_, dc), 1);
  EXPECT_FALSE(GetDCPixels(dc, &p));

  // Resized: what fits is kept, the new area is clear.
  MoveWindow(hwnd_, 0, 0, 20, 50, FALSE);
  dc = GetDC(hwnd_);
  ASSERT_TRUE(GetDCPixels(dc, &p));
  EXPECT_EQ(p.width, 20);
  EXPECT_EQ(p.height, 50);
  EXPECT_EQ(at(p, 19, 29), 0xFF000000u | (29 << 8 | 19));
  EXPECT_EQ(at(p, 0, 30), 0u);

  // A second context of the same thread is not resized under the first one.
  MoveWindow(hwnd_, 0, 0, 8, 8, FALSE);
  HDC inner = GetDC(hwnd_);
  DC_PIXELS q{};
  ASSERT_TRUE(GetDCPixels(inner, &q));
  EXPECT_EQ(q.bits, p.bits);
  EXPECT_EQ(q.width, 20);
  EXPECT_EQ(ReleaseDC(hwnd_, inner), 1);
  EXPECT_EQ(ReleaseDC(hwnd_, dc), 1);
  dc = GetDC(hwnd_);
  ASSERT_TRUE(GetDCPixels(dc, &p));
  EXPECT_EQ(p.width, 8);
  EXPECT_EQ(at(p, 7, 7), 0xFF000000u | (7 << 8 | 7));

  // Released only by its own window and thread, and only once.
  HWND other = CreateWindow("TGeometry", "Other", nullptr);
  EXPECT_EQ(ReleaseDC(other, dc), 0);
  int released_elsewhere = -1;
  {
    win::Thread t([&] {
      released_elsewhere = ReleaseDC(hwnd_, dc);
      return DWORD{0};
    });
  }
  EXPECT_EQ(released_elsewhere, 0);
  EXPECT_EQ(ReleaseDC(hwnd_, dc), 1);
  EXPECT_EQ(ReleaseDC(hwnd_, dc), 0);
  DestroyWindow(other);
}

TEST_F(GeometryWindow, AnotherThreadsContextWaitsForTheRelease) {
  MoveWindow(hwnd_, 0, 0, 4, 4, FALSE);
  HDC dc = GetDC(hwnd_);
  DC_PIXELS p{};
  ASSERT_TRUE(GetDCPixels(dc, &p));
  at(p, 1, 1) = 1;
  std::atomic<int> started{0};
  uint32_t seen = 0;
  win::Thread reader([&] {
    started = 1;
    HDC mine = GetDC(hwnd_);
    DC_PIXELS r{};
    GetDCPixels(mine, &r);
    seen = at(r, 1, 1);
    ReleaseDC(hwnd_, mine);
    return DWORD{0};
  });
  while (!started) {
  }
  at(p, 1, 1) = 2;  // drawn before the release: the reader sees it
  ReleaseDC(hwnd_, dc);
  reader.join();
  EXPECT_EQ(seen, 2u);
}
