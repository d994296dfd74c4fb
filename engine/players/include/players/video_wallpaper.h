// CVideoWallpaper: shows the live picture as the desktop background. The renderer's window
// is hidden, the desktop colour becomes the overlay colour key and the desktop wallpaper is
// removed; stopping (or destroying the object while active) puts the desktop back.
// The desktop is reached through IDesktopModel, which the window programs provide.
#pragma once

#include <cstdint>
#include <string>

#include "dshow/interfaces.h"
#include "win/types.h"

namespace players {

constexpr uint32_t kOverlayColorKey = 0x100010;

// The desktop facts the wallpaper changes and restores.
class IDesktopModel {
 public:
  virtual ~IDesktopModel() = default;
  virtual uint32_t GetBackgroundColor() = 0;
  virtual bool SetBackgroundColor(uint32_t colorref) = 0;
  // False when the active-desktop service cannot be reached.
  virtual bool GetActiveDesktop(bool* on) = 0;
  virtual bool SetActiveDesktop(bool on) = 0;
  virtual std::string GetWallpaper() = 0;
  virtual bool SetWallpaper(const std::string& path) = 0;
};

// A desktop that only keeps its values (the default until a window program installs its own).
class CKeptDesktop final : public IDesktopModel {
 public:
  uint32_t GetBackgroundColor() override { return color_; }
  bool SetBackgroundColor(uint32_t c) override {
    color_ = c & 0xFFFFFF;
    return true;
  }
  bool GetActiveDesktop(bool* on) override {
    if (on) *on = active_;
    return true;
  }
  bool SetActiveDesktop(bool on) override {
    active_ = on;
    return true;
  }
  std::string GetWallpaper() override { return wallpaper_; }
  bool SetWallpaper(const std::string& p) override {
    wallpaper_ = p.substr(0, 255);
    return true;
  }

 private:
  uint32_t color_ = 0x3A6EA5;
  bool active_ = false;
  std::string wallpaper_;
};

// The desktop in use (a process-wide kept desktop unless one was installed).
IDesktopModel& Desktop();
// Installs `model` (null: the kept desktop). The model must outlive its use.
void SetDesktopModel(IDesktopModel* model);

class CVideoWallpaper {
 public:
  CVideoWallpaper() = default;
  ~CVideoWallpaper();
  CVideoWallpaper(const CVideoWallpaper&) = delete;
  CVideoWallpaper& operator=(const CVideoWallpaper&) = delete;

  HRESULT Start(IBaseFilter* renderer, HWND owner);
  HRESULT Stop(IBaseFilter* renderer, HWND owner);
  HRESULT ApplyColorKey(IGraphBuilder* graph, IBaseFilter* overlayMixer, IBaseFilter* mixingRenderer);
  int32_t IsActive() const { return active_; }

 private:
  void RestoreDesktop();

  LONG left_ = 0, top_ = 0, width_ = 0, height_ = 0;
  uint32_t savedColor_ = 0;
  bool activeDesktop_ = false;
  int32_t active_ = 0;
  std::string savedPath_;
};

}  // namespace players
