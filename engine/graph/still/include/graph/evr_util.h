// On-screen texts (channel number, volume and the like) over the enhanced renderer's picture:
// drawn into a bitmap whose background is the colour key 0x100010 and handed to the renderer's
// mixer as its alpha bitmap, in one of four places of the video area.
#pragma once

#include <cstdint>
#include <memory>

#include "dshow/interfaces.h"
#include "gfx/font.h"
#include "gfx/surface.h"

namespace graph {

// The viewer's on-screen text record.
struct OsdRecord {
  int32_t id;       // 0..3: place of the text
  int32_t clear;    // 1: take the bitmap away
  char text[84];    // NUL-terminated, at most 83 characters
  uint32_t font;    // the viewer's font handle
  uint32_t colour;  // COLORREF of the text
};
static_assert(sizeof(OsdRecord) == 100);

constexpr uint32_t kOsdColourKey = 0x100010;
constexpr size_t kOsdMaxText = 83;

// A place as fractions of the video area.
struct OsdPlace {
  float left, top, right, bottom;
};
// Where the texts of ids 0..3 go.
extern const OsdPlace kOsdPlaces[4];

class CEvrUtil {
 public:
  CEvrUtil();
  virtual ~CEvrUtil();
  CEvrUtil(const CEvrUtil&) = delete;
  CEvrUtil& operator=(const CEvrUtil&) = delete;

  // Draws and shows the record's text (or clears the bitmap for a clear record). The mixer's
  // result; E_FAIL without renderer services or video window, for an id outside 0..3, and for
  // an id-1 text with no id-0 bitmap to draw into.
  HRESULT SetOsd(IBaseFilter* evr, const OsdRecord* record);
  // Takes the mixer's alpha bitmap away. E_FAIL without the mixer service.
  HRESULT ClearOsd(IBaseFilter* evr);

  // The bitmap ids 0 and 1 share (null before the first id-0 text).
  const vantra::gfx::Surface* SharedBitmap() const { return shared_.get(); }

 private:
  std::unique_ptr<vantra::gfx::Surface> shared_;
  std::unique_ptr<vantra::gfx::Font> font_;
  bool fontTried_ = false;
};

}  // namespace graph
