/*
 * Checks that pixels drawn through a device context reach the window and come back through
 * window_pixels, also on another thread. A single window is drawn, read, redrawn, shrunk and
 * destroyed, so each step builds on the state left by the one before. The null context and the
 * destroyed window must both give an empty surface.
 */
#include <gtest/gtest.h>

#include "gfx/dc_surface.h"
#include "win/sync.h"

using vantra::gfx::DcSurface;
using vantra::gfx::rgba;
using vantra::gfx::Surface;
using vantra::gfx::window_pixels;

TEST(DcSurface, DrawingThroughAContextShowsInTheWindow) {
  HWND hwnd = CreateWindow("TCanvas", "Canvas", nullptr);
  MoveWindow(hwnd, 0, 0, 64, 48, FALSE);
  const auto red = rgba(255, 0, 0), blue = rgba(0, 0, 255);

  HDC dc = GetDC(hwnd);
  ASSERT_NE(dc, nullptr);
  {
    // The inner block ends the DcSurface before ReleaseDC, so it doesn't outlive its context.
    DcSurface s(dc);
    ASSERT_TRUE(s.valid());
    EXPECT_EQ(s.surface().width(), 64);
    EXPECT_EQ(s.surface().height(), 48);
    s.surface().fill(blue);
    s.surface().fill_rect({8, 8, 16, 12}, red);
  }
  ReleaseDC(hwnd, dc);

  // Read from another thread, as a widget showing the window would.
  Surface seen;
  {
    // The lambda writes seen by reference, so the thread must have finished when this block
    // closes.
    win::Thread reader([&] {
      seen = window_pixels(hwnd);
      return DWORD{0};
    });
  }
  ASSERT_EQ(seen.width(), 64);
  EXPECT_EQ(seen.pixel(8, 8), red);
  EXPECT_EQ(seen.pixel(15, 11), red);
  // Right and bottom edges are exclusive: column 15 is the last red one.
  EXPECT_EQ(seen.pixel(16, 11), blue);
  EXPECT_EQ(seen.pixel(63, 47), blue);

  // Redrawn while a second context of the thread is out; the window then shrinks, keeping
  // what fits.
  dc = GetDC(hwnd);
  {
    DcSurface s(dc);
    HDC inner = GetDC(hwnd);
    EXPECT_EQ(vantra::gfx::copy_of(inner).width(), 64);
    ReleaseDC(hwnd, inner);
    s.surface().fill(red);
  }
  ReleaseDC(hwnd, dc);
  MoveWindow(hwnd, 0, 0, 10, 10, FALSE);
  seen = window_pixels(hwnd);
  EXPECT_EQ(seen.width(), 10);
  EXPECT_EQ(seen.pixel(9, 9), red);

  DcSurface none(nullptr);
  EXPECT_FALSE(none.valid());
  EXPECT_TRUE(none.surface().empty());
  DestroyWindow(hwnd);
  EXPECT_TRUE(window_pixels(hwnd).empty());
}
