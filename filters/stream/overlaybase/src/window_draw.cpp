/*
 * Lets a callback draw on a window's device context; the inner scope destroys the surface before
 * ReleaseDC gives that context back.
 */
#include "gfx/dc_surface.h"
#include "overlaybase/filter.h"

namespace vantra::overlay {

bool DrawIntoWindow(HWND window, const std::function<void(gfx::Surface& dc, int width, int height)>& draw) {
  RECT rect{};
  if (!GetWindowRect(window, &rect)) return false;
  HDC dc = GetDC(window);
  if (!dc) return false;
  {
    gfx::DcSurface surface(dc);
    draw(surface.surface(), rect.width(), rect.height());
  }
  ReleaseDC(window, dc);
  return true;
}

}  // namespace vantra::overlay
