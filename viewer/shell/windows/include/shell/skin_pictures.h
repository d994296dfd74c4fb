// Skin pictures for the viewer's windows: a pack can be replaced on disk, so a missing or
// unreadable picture never stops a window; the caller keeps (or draws plainly) what it has.
#pragma once

#include <QImage>

#include "controls/bm_button.h"
#include "controls/picture.h"
#include "win/module.h"

namespace vantra::shell {

// The picture `name` of `type` in `lib`; an empty image when there is none or it is bad.
inline QImage SkinPicture(HMODULE lib, const char* name, const char* type = RT_JPEG) {
  if (!lib) return {};
  try {
    return controls::DecodePicture(controls::ResourceBytes(lib, name, type), name);
  } catch (const controls::PictureError&) {
    return {};
  }
}

// A button's strip from `lib` (a JPEG, or a bitmap); the old strip stays when it is missing
// or bad.
inline void LoadSkinStrip(controls::TBmButton* b, HMODULE lib, const char* name, const char* type = RT_JPEG) {
  if (!lib) return;
  try {
    if (type == RT_BITMAP) b->LoadDllBitmap(lib, name);
    else b->LoadDllJpeg(lib, name);
  } catch (const controls::PictureError&) {
  }
}

}  // namespace vantra::shell
