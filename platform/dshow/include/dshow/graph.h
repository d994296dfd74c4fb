// The filter graph manager and what it leans on: the system reference clock, the notify
// window port (how graph events reach a window as a message) and the catalog of registered
// filters that intelligent connect and Render insert by merit.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "dshow/interfaces.h"

namespace dshow {

// Makes a filter graph (IGraphBuilder; also IMediaControl, IMediaEventEx, IMediaEventSink,
// IMediaSeeking, IMediaFilter, and the renderers' IVideoWindow, IBasicVideo(2), IBasicAudio).
HRESULT CreateFilterGraph(IUnknown* outer, REFIID riid, void** ppv);
// Makes the system reference clock (monotonic, 100-ns units, from the time source).
HRESULT CreateSystemClock(IUnknown* outer, REFIID riid, void** ppv);

// How the graph reaches a window: the platform's window layer unless a test replaces it.
class NotifyWindowPort {
 public:
  virtual ~NotifyWindowPort() = default;
  virtual bool IsWindow(OAHWND hwnd) = 0;
  virtual bool PostMessage(OAHWND hwnd, UINT msg, WPARAM wParam, LPARAM lParam) = 0;
};
// nullptr restores the platform's window layer.
void SetNotifyWindowPort(NotifyWindowPort* port);
NotifyWindowPort* GetNotifyWindowPort();

// What a filter registers about itself: class, name, merit, categories and pins with their
// media types (GUID_NULL is a wildcard).
struct RegPinType {
  GUID major;
  GUID minor;
};
struct RegPin {
  std::u16string name;
  bool rendered = false;
  bool output = false;
  bool zero = false;
  bool many = false;
  CLSID connectsToFilter = GUID_NULL;
  std::u16string connectsToPin;
  std::vector<RegPinType> types;
};
struct RegFilter {
  CLSID clsid;
  std::u16string name;
  DWORD merit = MERIT_DO_NOT_USE;
  std::vector<GUID> categories;
  std::vector<RegPin> pins;
};

// The registered filters as intelligent connect sees them.
class FilterCatalog {
 public:
  virtual ~FilterCatalog() = default;
  virtual std::vector<RegFilter> Filters() = 0;
  virtual HRESULT CreateFilter(REFCLSID clsid, IBaseFilter** ppFilter) = 0;
};

// A catalog of filters registered inside this process, each with its factory.
class InProcessCatalog : public FilterCatalog {
 public:
  using Factory = std::function<HRESULT(IBaseFilter**)>;
  void Register(const RegFilter& filter, Factory factory);
  void Unregister(REFCLSID clsid);
  std::vector<RegFilter> Filters() override;
  HRESULT CreateFilter(REFCLSID clsid, IBaseFilter** ppFilter) override;

 private:
  struct Entry {
    RegFilter filter;
    Factory factory;
  };
  std::mutex m_;
  std::vector<Entry> entries_;
};

// The catalog graphs use (the registered filters unless replaced; nullptr restores that).
FilterCatalog& Catalog();
void SetCatalog(FilterCatalog* catalog);

// True when a registered pin takes the type `mt` (wildcards on either side).
bool RegPinAccepts(const RegPin& pin, const AM_MEDIA_TYPE& mt);

}  // namespace dshow
