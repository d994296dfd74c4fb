// Recorder controls, video window and capture format, audio, system facts and the idle guard
// of the graph utilities.
#include <cstring>
#include <mutex>
#include <string>

#include "com/com.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "graph/dshow_helper.h"
#if VANTRA_HAVE_ALSA
#include "audio/alsa.h"
#endif
#include "psdump/oskapsdump.h"
#include "registry/reg_key.h"
#include "registry/registry.h"
#include "tsdump/oskadump.h"
#include "win/seams.h"
#include "win/text.h"
#include "win/window.h"

namespace graph {

using vantra::registry::RegKey;

namespace {

template <class I, class Fn>
int WithInterface(IUnknown* object, Fn fn) {
  if (!object) return 0;
  ComPtr<I> i;
  if (FAILED(object->QueryInterface(iid_of<I>, i.put_void())) || !i) return 0;
  return fn(i.get());
}

// One SetInfo on the TS or PS recorder. The recorder's own answer is reported too: a
// recording that could not be opened must not look started to the player.
template <class I>
int RecorderSet(IBaseFilter* filter, DWORD code, void* value) {
  // The setters below pass the address of their own by-value parameter, which is gone once they
  // return, so a recorder has to read the value during SetInfo.
  return WithInterface<I>(filter, [&](I* r) { return SUCCEEDED(r->SetInfo(code, value)) ? 1 : 0; });
}

// Counterpart of RecorderSet: 1 means GetInfo succeeded. The interface argument selects the
// recorder kind, and a filter that lacks that interface gives 0 without being asked.
template <class I>
int RecorderGet(IBaseFilter* filter, DWORD code, void* value) {
  return WithInterface<I>(filter, [&](I* r) { return SUCCEEDED(r->GetInfo(code, value)) ? 1 : 0; });
}

// Guards the function held by RectSource. RectSource itself takes no lock and returns a reference,
// so callers must hold this mutex while they use it. The function-local static is built on first
// use, independent of the initialisation order of other files.
std::mutex g_rect_mutex;
CDShowHelper::ClientRectFn& RectSource() {
  static CDShowHelper::ClientRectFn fn;
  return fn;
}

}  // namespace

// ---- recorder controls ----

int CDShowHelper::SetSinkFileName(IBaseFilter* filter, const char* fileName) {
  if (!fileName) return 0;
  return WithInterface<IFileSinkFilter>(filter, [&](IFileSinkFilter* sink) {
    std::u16string wide = win::utf8_to_utf16(fileName);
    // The limit counts UTF-16 units after conversion, not UTF-8 bytes, and leaves room for the
    // terminator: 2047 units pass and 2048 are refused.
    if (wide.size() >= 2048) return 0;
    return SUCCEEDED(sink->SetFileName(wide.c_str(), nullptr)) ? 1 : 0;
  });
}

int CDShowHelper::SetDumpPlayList(IBaseFilter* filter, DWORD value) { return RecorderSet<IDump>(filter, 4, &value); }
int CDShowHelper::SetDumpSplitSize(IBaseFilter* filter, DWORD mb) { return RecorderSet<IDump>(filter, 5, &mb); }
int CDShowHelper::SetDumpPidFilter(IBaseFilter* filter, DWORD value) { return RecorderSet<IDump>(filter, 6, &value); }
// The pointer goes to the recorder as it is, unlike the DWORD setters around it that wrap a value.
// The block stays the caller's.
int CDShowHelper::SetDumpProgramPids(IBaseFilter* filter, void* pids) { return RecorderSet<IDump>(filter, 7, pids); }
int CDShowHelper::SetDumpPcrPid(IBaseFilter* filter, DWORD* pcr) { return RecorderSet<IDump>(filter, 9, pcr); }
int CDShowHelper::SetDumpSyncCheck(IBaseFilter* filter, DWORD value) { return RecorderSet<IDump>(filter, 16, &value); }
int CDShowHelper::GetDumpInfo10(IBaseFilter* filter, DWORD* s) { return RecorderGet<IDump>(filter, 10, s); }
int CDShowHelper::GetDumpInfo11(IBaseFilter* filter, DWORD* s) { return RecorderGet<IDump>(filter, 11, s); }

// Sends code 4 with value 1 first and then code 0 with the on value. If the first call fails the
// second is not sent. The play list is switched on for a stop (on = 0) as well as for a start.
int CDShowHelper::SetDumpRecording(IBaseFilter* filter, DWORD on) {
  if (!SetDumpPlayList(filter, 1)) return 0;
  return RecorderSet<IDump>(filter, 0, &on);
}

int CDShowHelper::SetPsDumpPlayList(IBaseFilter* filter, DWORD value) {
  return RecorderSet<IPsDump>(filter, 4, &value);
}
int CDShowHelper::SetPsDumpSplitSize(IBaseFilter* filter, DWORD mb) { return RecorderSet<IPsDump>(filter, 5, &mb); }
// Same two steps as SetDumpRecording, through IPsDump, so a TS recorder is refused here at the
// first step.
int CDShowHelper::SetPsDumpRecording(IBaseFilter* filter, DWORD on) {
  if (!SetPsDumpPlayList(filter, 1)) return 0;
  return RecorderSet<IPsDump>(filter, 0, &on);
}

// ---- video window ----

CDShowHelper::ClientRectFn CDShowHelper::SetClientRectSource(ClientRectFn fn) {
  std::lock_guard g(g_rect_mutex);
  // The swap leaves the earlier function in the parameter, so the caller gets it back and can
  // restore it later. Passing an empty function removes the source, after which AssignFullRect
  // returns 0.
  std::swap(RectSource(), fn);
  return fn;
}

// Makes the graph's video a child of the given window. The result says that the graph has an
// IVideoWindow; the results of the individual calls and of AssignFullRect are not part of it.
int CDShowHelper::AssignVideoWindow(HWND window, int fill) {
  CFuncTrace trace("CDShowHelper::AssignVideoWindow");
  if (!graph_) return 0;
  return WithInterface<IVideoWindow>(graph_, [&](IVideoWindow* vw) {
    vw->put_Owner(reinterpret_cast<OAHWND>(window));
    vw->put_WindowStyle(0x46000000);
    // Mouse and keyboard messages that reach the video window are passed on to this window, so the
    // player still sees input over the picture.
    vw->put_MessageDrain(reinterpret_cast<OAHWND>(window));
    if (fill) AssignFullRect(window);
    return 1;
  });
}

int CDShowHelper::AssignFullRect(HWND window) {
  CFuncTrace trace("CDShowHelper::AssignFullRect");
  if (!graph_) return 0;
  ClientRectFn source;
  {
    std::lock_guard g(g_rect_mutex);
    // The function is copied under the lock and called after it is released. A source that itself
    // calls SetClientRectSource would otherwise block on this non-recursive mutex.
    source = RectSource();
  }
  RECT rc{};
  if (!source || !source(window, &rc)) return 0;
  DebugPrint("window rect : (%d, %d, %d, %d)\n", rc.left, rc.top, rc.right, rc.bottom);
  return WithInterface<IVideoWindow>(graph_, [&](IVideoWindow* vw) {
    DebugPrint("call IVideoWindow::SetWindowPosition(0, 0, %d, %d)\n", rc.right, rc.bottom);
    // Right and bottom are used as width and height, which holds for a client rectangle because it
    // starts at (0, 0). A source returning (0, 0, 720, 480) gives a 720x480 picture; one with
    // another origin would give the wrong size.
    vw->SetWindowPosition(0, 0, rc.right, rc.bottom);
    return 1;
  });
}

// Takes a width and a height, not a right and bottom edge, and returns 1 once the interface was
// found, whatever SetWindowPosition answers.
int CDShowHelper::SetWindowRect(LONG left, LONG top, LONG width, LONG height) {
  CFuncTrace trace("CDShowHelper::SetWindowRect");
  if (!graph_) return 0;
  ComPtr<IVideoWindow> vw;
  if (graph_->QueryInterface(iid_of<IVideoWindow>, vw.put_void()) != S_OK || !vw) return 0;
  vw->SetWindowPosition(left, top, width, height);
  return 1;
}

int CDShowHelper::DetachVideoWindow() {
  if (!graph_) return 0;
  return WithInterface<IVideoWindow>(graph_, [&](IVideoWindow* vw) {
    // Hide first, then drop the owner. A video window without an owner is a top-level window, so
    // in the reverse order it could appear on the desktop for a moment.
    vw->put_Visible(0);
    vw->put_Owner(0);
    return 1;
  });
}

int CDShowHelper::AssignNotifyWindow(HWND window, UINT message) {
  CFuncTrace trace("CDShowHelper::AssignNotifyWindow");
  if (!graph_) return 0;
  // Message 0 switches notification off, and then the window is not checked, so this also works
  // after the window is gone. Any other message needs an existing window.
  if (message != 0 && !IsWindow(window)) return 0;
  return WithInterface<IMediaEventEx>(graph_, [&](IMediaEventEx* ev) {
    ev->SetNotifyWindow(message ? reinterpret_cast<OAHWND>(window) : 0, static_cast<LONG>(message), 0);
    return 1;
  });
}

int CDShowHelper::SetTimeFormat(const GUID& format) {
  if (!graph_) return 0;
  return WithInterface<IMediaSeeking>(graph_, [&](IMediaSeeking* s) { return SUCCEEDED(s->SetTimeFormat(&format)) ? 1 : 0; });
}

int CDShowHelper::SetDestinationPosition(IUnknown* object, int defaultOnly, LONG left, LONG top, LONG width,
                                         LONG height) {
  // Null counts as nothing to do and gives 1, unlike most helpers here. An object that exists but
  // has no IBasicVideo gives 0.
  if (!object) return 1;
  return WithInterface<IBasicVideo>(object, [&](IBasicVideo* bv) {
    // The default is restored first in both cases; with defaultOnly set, the four coordinates are
    // ignored.
    bv->SetDefaultDestinationPosition();
    if (!defaultOnly) bv->SetDestinationPosition(left, top, width, height);
    return 1;
  });
}

int CDShowHelper::HideCursor(IUnknown* object, int hide) {
  // The interface takes an automation boolean, where true is -1, so any nonzero hide is turned
  // into -1.
  return WithInterface<IVideoWindow>(object, [&](IVideoWindow* vw) { return SUCCEEDED(vw->HideCursor(hide ? -1 : 0)) ? 1 : 0; });
}

int CDShowHelper::IsCursorHidden(IUnknown* object, LONG* hidden) {
  if (hidden) *hidden = 0;
  return WithInterface<IVideoWindow>(object, [&](IVideoWindow* vw) { return SUCCEEDED(vw->IsCursorHidden(hidden)) ? 1 : 0; });
}

// The aspect mode belongs to the pin named "Input0", not to the filter, so the pin is looked up
// first. A missing pin or a pin without IMixerPinConfig gives 0.
int CDShowHelper::SetOvmAspectMode(IBaseFilter* mixer, LONG mode) {
  CFuncTrace trace("CDShowHelper::SetOvmAspectMode");
  ComPtr<IPin> pin;
  if (!FindPin(mixer, PINDIR_INPUT, "Input0", pin.put(), 0)) return 0;
  return WithInterface<IMixerPinConfig>(pin.get(), [&](IMixerPinConfig* c) {
    c->SetAspectRatioMode(mode);
    return 1;
  });
}

int CDShowHelper::SetVmrAspectMode(IBaseFilter* vmr, DWORD mode) {
  CFuncTrace trace("CDShowHelper::SetVmrAspectMode");
  if (!vmr) return 0;
  // The result is dropped on purpose of the return below: a filter without this interface still
  // yields 1, and 0 is left for a null filter.
  WithInterface<IVMRAspectRatioControl>(vmr, [&](IVMRAspectRatioControl* c) {
    c->SetAspectRatioMode(mode);
    return 1;
  });
  return 1;
}

// Returns 1 with *config untouched when the owner, the filter or the requested pin is missing, so
// callers should preset *config to tell that from a found interface. 0 means the pin exists but
// offers no IAMStreamConfig.
int CDShowHelper::GetStreamConfig(IUnknown* owner, IBaseFilter* capture, int secondPin, IAMStreamConfig** config) {
  if (!owner || !capture) return 1;
  ComPtr<IPin> pin;
  if (!GetPin(capture, PINDIR_OUTPUT, secondPin ? 1 : 0, pin.put())) return 1;
  IAMStreamConfig* c = nullptr;
  if (FAILED(pin->QueryInterface(iid_of<IAMStreamConfig>, reinterpret_cast<void**>(&c))) || !c) return 0;
  // The reference from QueryInterface passes to the caller, who must release it. With no place to
  // store it, it is released here.
  if (config) *config = c;
  else c->Release();
  return 1;
}

namespace {
// A format block of the other header kind built from the same fields; every field that only
// the larger header has is 0.
template <class To, class From>
void SwitchHeader(AM_MEDIA_TYPE* mt, LONG w, LONG h, const GUID& formatType) {
  // Points into the old block, so that block may be freed only after the last field is copied.
  // Pointers a caller took from Bitmap before this call are invalid afterwards.
  const From* from = reinterpret_cast<const From*>(mt->pbFormat);
  // The block must come from the COM task allocator, because the media type owns it from here on
  // and DeleteMediaType frees it with CoTaskMemFree.
  auto* to = static_cast<To*>(CoTaskMemAlloc(sizeof(To)));
  std::memset(to, 0, sizeof(To));
  to->rcSource = from->rcSource;
  to->rcTarget = from->rcTarget;
  to->dwBitRate = from->dwBitRate;
  to->dwBitErrorRate = from->dwBitErrorRate;
  to->AvgTimePerFrame = from->AvgTimePerFrame;
  to->bmiHeader = from->bmiHeader;
  to->bmiHeader.biWidth = w;
  to->bmiHeader.biHeight = h;
  CoTaskMemFree(mt->pbFormat);
  // Pointer, size and format type have to change together, since Bitmap chooses the header layout
  // from the type and checks it against the size.
  mt->pbFormat = reinterpret_cast<BYTE*>(to);
  mt->cbFormat = sizeof(To);
  mt->formattype = formatType;
}

// Finds the bitmap header, which sits at a different offset in the two header kinds. The size test
// keeps a short block from being read past its end. The result points into mt->pbFormat and lasts
// as long as that block; null means neither kind matched.
BITMAPINFOHEADER* Bitmap(AM_MEDIA_TYPE* mt) {
  if (mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<VIDEOINFOHEADER*>(mt->pbFormat)->bmiHeader;
  if (mt->formattype == FORMAT_VideoInfo2 && mt->cbFormat >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<VIDEOINFOHEADER2*>(mt->pbFormat)->bmiHeader;
  return nullptr;
}
}  // namespace

// Reads the pin's current format, changes subtype, size and if needed the header kind, and sets it
// again. A nonzero classicHeader asks for FORMAT_VideoInfo, 0 for FORMAT_VideoInfo2. A null config
// or an unrecognised format returns 1 with nothing changed; 0 means the format could not be read
// or was refused.
int CDShowHelper::SetVideoStreamFormat(IAMStreamConfig* config, const GUID& subtype, int classicHeader, LONG width,
                                       LONG height) {
  if (!config) return 1;
  AM_MEDIA_TYPE* mt = nullptr;
  if (FAILED(config->GetFormat(&mt)) || !mt) return 0;
  BITMAPINFOHEADER* bmi = Bitmap(mt);
  if (!bmi) {  // another format type (or a block too short to be one)
    DeleteMediaType(mt);
    return 1;
  }
  mt->subtype = subtype;
  bmi->biWidth = width;
  bmi->biHeight = height;
  // Size fields are written before this step, and bmi must not be used after it, because
  // SwitchHeader frees the block it points into. Going from the classic header to the larger one
  // grows cbFormat from 88 to 112.
  if (mt->formattype == FORMAT_VideoInfo && !classicHeader) SwitchHeader<VIDEOINFOHEADER2, VIDEOINFOHEADER>(mt, width, height, FORMAT_VideoInfo2);
  else if (mt->formattype == FORMAT_VideoInfo2 && classicHeader) SwitchHeader<VIDEOINFOHEADER, VIDEOINFOHEADER2>(mt, width, height, FORMAT_VideoInfo);
  HRESULT hr = config->SetFormat(mt);
  if (SUCCEEDED(hr)) {
    DeleteMediaType(mt);
    return 1;
  }
  DebugPrint("%s\n", FormatHresultText(hr).c_str());
  AM_MEDIA_TYPE* now = nullptr;
  // The format still in force is read back for the log alone; the result stays 0. Both media types
  // are separate allocations and are deleted separately.
  if (SUCCEEDED(config->GetFormat(&now)) && now) {
    BITMAPINFOHEADER* cur = Bitmap(now);
    DebugPrint("SetVideoStreamFormat::Failed to set the %s %dx%d --> current=%s %dx%d \n", "", width, height, "",
               cur ? cur->biWidth : 0, cur ? cur->biHeight : 0);
    DeleteMediaType(now);
  }
  DeleteMediaType(mt);
  return 0;
}

// ---- audio ----

namespace {
// Shared path of the TV audio calls: fetch IAMTVAudio, run the call, log under the given name. A
// missing interface and a failed call get different log lines but the same 0; a null filter
// returns 0 without a log line.
int TvAudio(IBaseFilter* filter, const char* name, const std::function<HRESULT(IAMTVAudio*)>& call) {
  if (!filter) return 0;
  ComPtr<IAMTVAudio> tv;
  if (FAILED(filter->QueryInterface(iid_of<IAMTVAudio>, tv.put_void())) || !tv) {
    DebugPrint("%s(ERROR_QUERY_FILTER_INTERFACE_FAIL)\n", name);
    return 0;
  }
  HRESULT hr = call(tv.get());
  if (FAILED(hr)) {
    DebugPrint("%s() failed!!! hr=0x%x\n", name, static_cast<unsigned>(hr));
    return 0;
  }
  return 1;
}
}  // namespace

int CDShowHelper::GetTvAudioCaps(IBaseFilter* filter, LONG* modes) {
  CFuncTrace trace("CDShowHelper::GetTvAudioCaps");
  // Cleared before the query, so the caller reads 0 when the filter has no TV audio interface.
  if (modes) *modes = 0;
  return TvAudio(filter, "CDShowHelper::GetTvAudioCaps",
                 [&](IAMTVAudio* a) { return a->GetHardwareSupportedTVAudioModes(modes); });
}

int CDShowHelper::GetTvAudioAvailableModes(IBaseFilter* filter, LONG* modes) {
  CFuncTrace trace("CDShowHelper::GetTvAudioAvailableModes");
  // Here *modes is not preset: with a null filter or no IAMTVAudio it keeps the caller's value.
  return TvAudio(filter, "CDShowHelper::GetTvAudioAvailableModes",
                 [&](IAMTVAudio* a) { return a->GetAvailableTVAudioModes(modes); });
}

int CDShowHelper::GetTvAudioMode(IBaseFilter* filter, LONG* mode) {
  CFuncTrace trace("CDShowHelper::GetTvAudioMode");
  return TvAudio(filter, "CDShowHelper::GetTvAudioMode", [&](IAMTVAudio* a) { return a->get_TVAudioMode(mode); });
}

int CDShowHelper::SetTvAudioMode(IBaseFilter* filter, LONG mode) {
  CFuncTrace trace("CDShowHelper::SetTvAudioMode", static_cast<uint32_t>(mode));
  return TvAudio(filter, "CDShowHelper::SetTvAudioMode", [&](IAMTVAudio* a) { return a->put_TVAudioMode(mode); });
}

// Maps 16 levels to hundredths of a decibel, from -10000 (silence) to 0 (full volume). Level 2
// gives -3311, that is -33.11 dB; from level 5 upward each level adds 1 dB.
LONG CDShowHelper::VolumeOfLevel(int level) {
  static constexpr LONG kVolume[16] = {-10000, -5754, -3311, -1905, -1300, -1000, -900, -800,
                                       -700,   -600,  -500,  -400,  -300,  -200,  -100, 0};
  // Out of range is not clamped to the nearer end: -1 gives full volume just as 40 does.
  if (level < 0 || level >= 16) level = 15;
  return kVolume[level];
}

int CDShowHelper::SetVolume(int level) {
  if (!graph_) return 0;
  return WithInterface<IBasicAudio>(graph_, [&](IBasicAudio* a) {
    a->put_Volume(VolumeOfLevel(level));
    return 1;
  });
}

// AC-3 over S/PDIF is offered by a sound card's digital output; without a sound device
// there is nothing to open.
// A card alone is not enough: its S/PDIF output must open for 16-bit stereo at 48 kHz.
int CDShowHelper::CanOpenSpdifWaveOut() {
#if VANTRA_HAVE_ALSA
  return audio::CanOpenSpdifWaveOut() ? 1 : 0;
#else
  // Without ALSA there is no output to try, so the answer rests on whether a sound device is
  // reported.
  return win::seams::sound_device()() ? 1 : 0;
#endif
}

// ---- system facts ----

DWORD CDShowHelper::GetOsVersion() {
  DWORD code = win::seams::os_version()();
  // The threshold affects the log line alone: 0x200502 is logged as 6 and 0x2002 as 5, while the
  // code is returned unchanged.
  DebugPrint("osvi.dwMajorVersion: %d\n", code >= 0x200500 ? 6 : 5);
  return code;
}

int CDShowHelper::IsWindows7() { return win::seams::os_version()() == 0x200600 ? 1 : 0; }

// A test for one exact code, not a general number: every code other than 0x200502 gives 0.
int CDShowHelper::GetServicePackNumber() { return win::seams::os_version()() == 0x200502 ? 1 : 0; }

// Builds the program's full path from SetupDir and looks it up as a value name under Layers. Any
// miss on the way falls through to IsWindows7, so code 0x200600 gives 1 whatever the registry
// holds.
int CDShowHelper::IsXpSp2CompatMode() {
  RegKey data(HKEY_CURRENT_USER, "Software\\velmo\\OskaHDTV\\data", false, KEY_READ);
  auto dir = data.IsOpen() ? data.ReadString("SetupDir") : std::nullopt;
  if (dir && dir->size() < 1024) {
    std::string program = *dir + "\\VantraHDTV.exe";
    RegKey layers(HKEY_CURRENT_USER, "Software\\Microsoft\\Windows NT\\CurrentVersion\\AppCompatFlags\\Layers", false,
                  KEY_READ);
    auto layer = layers.IsOpen() ? layers.ReadString(program) : std::nullopt;
    // The whole string must match; a value that names further layers beside this one does not
    // count.
    if (layer && *layer == "WINXPSP2") return 1;
  }
  return IsWindows7();
}

int CDShowHelper::RegReadDword(const char* keyPath, const char* valueName, DWORD* value) {
  // Cleared before the arguments are checked, so each failure leaves 0. A null value pointer turns
  // the call into a test for existence.
  if (value) *value = 0;
  if (!keyPath || !valueName) return 0;
  RegKey key(HKEY_LOCAL_MACHINE, keyPath, false, KEY_QUERY_VALUE);
  if (!key.IsOpen()) return 0;
  auto v = key.ReadDword(valueName);
  if (!v) return 0;
  if (value) *value = *v;
  return 1;
}

// The buffer must hold 256 bytes, as no size is passed. A string of 255 characters still fits with
// its terminator; a longer one is refused, not cut, and the buffer is then left untouched.
int CDShowHelper::RegReadString(const char* keyPath, const char* valueName, char* buffer) {
  if (!keyPath || !valueName || !buffer) return 0;
  RegKey key(HKEY_LOCAL_MACHINE, keyPath, false, KEY_READ);
  if (!key.IsOpen()) return 0;
  auto v = key.ReadString(valueName);
  if (!v || v->size() >= 256) return 0;
  win::copy_field(buffer, 256, *v);
  return 1;
}

// Follows a device path to its driver key. "\\?\pci#ven_14f1&dev_8800#3&1#{a799a800}" becomes
// "\pci\ven_14f1&dev_8800\3&1" under Enum; the Driver value there names the Class subkey whose
// DriverData holds the value. If a step before the last read fails, *value keeps its content; if
// the last read fails it is 0.
int CDShowHelper::GetDriverDataValue(const char* devicePath, const char* valueName, DWORD* value) {
  if (!devicePath || !valueName || !value) return 0;
  std::string path = devicePath;
  if (path.size() < 3) return 0;
  path = path.substr(3);  // "\\?" goes, the backslash after it stays
  size_t last = path.rfind('#');
  if (last == std::string::npos) return 0;
  // Cuts the interface class after the last '#'. This must come before the replacement below,
  // which removes the separators it searches for.
  path.resize(last);
  for (char& c : path)
    if (c == '#') c = '\\';
  char driver[256];
  if (!RegReadString(("system\\CurrentControlSet\\Enum" + path).c_str(), "Driver", driver)) return 0;
  // Built per call: several threads may ask for different boards at once.
  std::string key = std::string("system\\CurrentControlSet\\Control\\Class\\") + driver + "\\DriverData";
  DebugPrint("      subkey=%s\n", key.c_str());
  return RegReadDword(key.c_str(), valueName, value);
}

// ---- utilities ----

int CDShowHelper::ReverseBytes(BYTE* buffer, int length) {
  // Accepts even lengths from 0 to 64; anything else returns 0 with the buffer unchanged. A null
  // buffer is accepted for length 0.
  if (length < 0 || length > 64 || (length & 1)) return 0;
  if (!buffer) return length == 0 ? 1 : 0;
  for (int i = 0, j = length - 1; i < j; ++i, --j) std::swap(buffer[i], buffer[j]);
  return 1;
}

// ---- idle guard ----

namespace {
// Guards both the guard count and the inhibitor, so that a count change and the call it triggers
// happen as one step.
std::mutex g_guard_mutex;
int g_guards = 0;
CScreenSaverGuard::Inhibitor& GuardInhibitor() {
  static CScreenSaverGuard::Inhibitor inhibitor;
  return inhibitor;
}
}  // namespace

// Replaces the functions without calling either. With guards alive, the last one to end calls the
// new release, so install the inhibitor before the first guard.
void CScreenSaverGuard::SetInhibitor(Inhibitor inhibitor) {
  std::lock_guard g(g_guard_mutex);
  GuardInhibitor() = std::move(inhibitor);
}

int CScreenSaverGuard::ActiveGuards() {
  std::lock_guard g(g_guard_mutex);
  return g_guards;
}

CScreenSaverGuard::CScreenSaverGuard() {
  std::lock_guard g(g_guard_mutex);
  // The count rises even with no inhibitor set; inhibit runs on the step from 0 to 1. It runs with
  // the mutex held, so it must not create or end a guard or call ActiveGuards.
  if (g_guards++ == 0 && GuardInhibitor().inhibit) GuardInhibitor().inhibit();
}

CScreenSaverGuard::~CScreenSaverGuard() {
  std::lock_guard g(g_guard_mutex);
  // Release runs when the count returns to 0, in whatever order the guards end, and also under the
  // mutex.
  if (--g_guards == 0 && GuardInhibitor().release) GuardInhibitor().release();
}

}  // namespace graph
