// CDShowHelper: the engine's toolbox for building filter graphs. It creates graphs, adds
// filters by class identifier or as device filters found by friendly name or device path,
// finds pins, connects and disconnects them, drives the recorder filters, places the video
// window, and answers a few questions about audio, the system and the boards' DriverData.
// It holds no graph of its own (the owner lends one) and keeps only the last error.
#pragma once

#include <cstdint>
#include <functional>

#include "dshow/controls.h"
#include "dshow/interfaces.h"
#include "graph/filter_lists.h"
#include "graph/trace.h"
#include "win/types.h"

namespace graph {

// The sections major type of the demultiplexer's PSI pin, for GetPinByMediaType.
inline constexpr GUID kMpeg2SectionsMajor = MEDIATYPE_MPEG2_SECTIONS;

class CDShowHelper {
 public:
  CDShowHelper() = default;
  explicit CDShowHelper(IGraphBuilder* graph) : graph_(graph) { ResetError(); }
  virtual ~CDShowHelper() = default;
  CDShowHelper(const CDShowHelper&) = delete;
  CDShowHelper& operator=(const CDShowHelper&) = delete;

  IGraphBuilder* Graph() const { return graph_; }
  void ResetError() { error_.ResetError(); }
  int32_t ErrorCode() const { return error_.ErrorCode(); }
  const char* ErrorText() const { return error_.ErrorText(); }

  // ---- graph objects ----
  static int CreateFilterGraph(IGraphBuilder** graph);
  static int CreateCaptureGraphBuilder(ICaptureGraphBuilder2** builder);
  int GetMediaEventEx(IMediaEventEx** events);

  // ---- device filters ----
  static int CreateKsFilter(const GUID& category, const char* name, IBaseFilter** filter, int exact);
  static int CreateKsFilter2(const GUID& category, const char* text, IBaseFilter** filter, int byDevicePath);
  static int CreateKsFilterByPathAndName(const GUID& category, const char* path, const char* name,
                                         IBaseFilter** filter);
  static int CountKsFilters(const GUID& category, const char* name);
  // `name` holds at least 80 characters, `devicePath` at least 256.
  static int GetKsFilterInfo(const GUID& category, int index, char* name, char* devicePath, int* second);
  int AddKsFilter(const GUID& category, const char* name, IBaseFilter** filter, int exact, int showErrors);
  int AddKsFilter2(const GUID& category, const char* text, IBaseFilter** filter, int byDevicePath, int showErrors);
  int AddKsFilterByPathAndName(const GUID& category, const char* path, const char* name, IBaseFilter** filter,
                               int showErrors);

  // ---- filters by class identifier ----
  int AddFilter(const CLSID& clsid, const char* name, IBaseFilter** filter);
  int AddFilterEx(const CLSID& clsid, const char* name, IBaseFilter** filter, int showErrors);

  // ---- filters in a graph ----
  static IBaseFilter* FindFilterByName(IFilterGraph* graph, const char* text1, const char* text2);
  static int FindFilterByExactName(IFilterGraph* graph, const char* name1, const char* name2, IBaseFilter** filter);

  // ---- pins ----
  int GetPin(IBaseFilter* filter, int direction, int index, IPin** pin);
  int GetUnconnectedPin(IBaseFilter* filter, int direction, IPin** pin);
  int FindPin(IBaseFilter* filter, int direction, const char* name, IPin** pin, int partial);
  // `name` receives up to 128 characters when given.
  int GetPinByMediaType(IPin** pin, IBaseFilter* filter, const GUID& major, int direction, char* name);
  static int GetPinIndexByName(IBaseFilter* filter, int direction, const char* text);
  static int GetPinIndexByMediaType(IBaseFilter* filter, int direction, GUID major, GUID subtype);
  static void GetPinName(IBaseFilter* filter, int direction, char* name);
  int IsPinConnected(IBaseFilter* filter, const char* name, int direction);
  static int PinHasVideoType(IPin* pin, int kind);
  static int PinHasAudioType(IPin* pin, int kind);
  static int GetPinAudioType(IPin* pin, int* audioType);

  // ---- connections ----
  int Connect(IBaseFilter* out, const char* outName, IBaseFilter* in, const char* inName, int partial);
  int ConnectByIndex(IBaseFilter* out, int outIndex, IBaseFilter* in, int inIndex);
  int ConnectDirect(IPin* out, IBaseFilter* in, const char* inName, int direct);
  int Disconnect(IBaseFilter* out, const char* outName, IBaseFilter* in, const char* inName);
  static int DisconnectPins(IPin* out, IPin* in, IFilterGraph* graph);
  int ConnectAlternative(IBaseFilter* out, const char* outName, const char* altName, IBaseFilter* in,
                         const char* inName, int partial);
  int DisconnectAlternative(IBaseFilter* out, const char* outName, const char* altName, IBaseFilter* in,
                            const char* inName);

  // ---- demultiplexer pins and PID maps (content: 0 packets, 1 elementary stream, 2 sections) ----
  static int CreateDemuxOutputPin(IBaseFilter* demux, AM_MEDIA_TYPE* type, const char* name);
  static int DeleteDemuxOutputPin(IBaseFilter* demux, const char* name);
  int ChangeDemuxerPid(IBaseFilter* demux, const char* pinName, ULONG pid, int content, int keepCount,
                       const WORD* keep);
  int UnmapDemuxerPid(IBaseFilter* demux, const char* pinName);
  int MapDemuxerPid(IBaseFilter* demux, const char* pinName, int count, const WORD* pids, int content);
  int MapDemuxerOnePid(IBaseFilter* demux, const char* pinName, WORD pid, int content);
  int DeleteDemuxerPid(IBaseFilter* demux, const char* pinName, int count, const WORD* pids);
  int DeleteDemuxerPid2(IBaseFilter* demux, const char* pinName);

  // ---- recorder controls ----
  // Results: 1 when the filter gave the interface and the recorder took the call; 0 when the
  // filter is null, lacks the interface, or the recorder reported a failure.
  static int SetSinkFileName(IBaseFilter* filter, const char* fileName);
  static int SetDumpPlayList(IBaseFilter* filter, DWORD value);
  static int SetDumpSplitSize(IBaseFilter* filter, DWORD megabytes);
  static int SetDumpPidFilter(IBaseFilter* filter, DWORD value);
  static int SetDumpProgramPids(IBaseFilter* filter, void* programPids);
  static int SetDumpPcrPid(IBaseFilter* filter, DWORD* pcrPid);
  static int SetDumpSyncCheck(IBaseFilter* filter, DWORD value);
  static int GetDumpInfo10(IBaseFilter* filter, DWORD* seconds);
  static int GetDumpInfo11(IBaseFilter* filter, DWORD* seconds);
  static int SetDumpRecording(IBaseFilter* filter, DWORD on);
  static int SetPsDumpPlayList(IBaseFilter* filter, DWORD value);
  static int SetPsDumpSplitSize(IBaseFilter* filter, DWORD megabytes);
  static int SetPsDumpRecording(IBaseFilter* filter, DWORD on);

  // ---- video window, picture, capture format ----
  int AssignVideoWindow(HWND window, int fill);
  int AssignFullRect(HWND window);
  int SetWindowRect(LONG left, LONG top, LONG width, LONG height);
  int DetachVideoWindow();
  int AssignNotifyWindow(HWND window, UINT message);
  int SetTimeFormat(const GUID& format);
  static int SetDestinationPosition(IUnknown* object, int defaultOnly, LONG left, LONG top, LONG width,
                                    LONG height);
  static int HideCursor(IUnknown* object, int hide);
  static int IsCursorHidden(IUnknown* object, LONG* hidden);
  int SetOvmAspectMode(IBaseFilter* mixer, LONG mode);
  static int SetVmrAspectMode(IBaseFilter* vmr, DWORD mode);
  int GetStreamConfig(IUnknown* owner, IBaseFilter* capture, int secondPin, IAMStreamConfig** config);
  static int SetVideoStreamFormat(IAMStreamConfig* config, const GUID& subtype, int classicHeader, LONG width,
                                  LONG height);

  // Client rectangle of a window (the window layer has no geometry; window programs install
  // theirs). Returns false when the window has none.
  using ClientRectFn = std::function<bool(HWND, RECT*)>;
  static ClientRectFn SetClientRectSource(ClientRectFn fn);

  // ---- audio ----
  static int GetTvAudioCaps(IBaseFilter* filter, LONG* modes);
  static int GetTvAudioAvailableModes(IBaseFilter* filter, LONG* modes);
  static int GetTvAudioMode(IBaseFilter* filter, LONG* mode);
  static int SetTvAudioMode(IBaseFilter* filter, LONG mode);
  int SetVolume(int level);
  static LONG VolumeOfLevel(int level);
  static int CanOpenSpdifWaveOut();

  // ---- system facts ----
  static DWORD GetOsVersion();
  static int IsWindows7();
  static int GetServicePackNumber();
  static int IsXpSp2CompatMode();
  int GetDriverDataValue(const char* devicePath, const char* valueName, DWORD* value);
  static int RegReadDword(const char* keyPath, const char* valueName, DWORD* value);
  // `buffer` holds 256 bytes.
  static int RegReadString(const char* keyPath, const char* valueName, char* buffer);

  // ---- utilities ----
  static int ReverseBytes(BYTE* buffer, int length);

  // ---- decoder, compressor and profile lists ----
  // Installed MPEG-2 decoders other than the suite's own; the block is untouched when the
  // filter mapper cannot be made.
  static void GetDShowFilterList(FilterListBlock* block);
  // Installed H.264 decoders; the number listed (0 without a filter mapper).
  static int GetH264DecFilterList(FilterListBlock* block);
  // The index of the first word of the null-ended `words` that occurs in `text` from
  // *offset on, moving *offset past that occurrence; -1 (offset unchanged) when none does.
  static int MatchListedName(const char* const* words, const char* text, int* offset);
  // Video (audio 0) or audio compressors with the default one's index; untouched without a
  // device enumerator.
  static void GetVideoCompressorList(FilterListBlock* block, int audio);
  // The Windows Media profiles the profile manager loads, with the default one's index; all
  // zero without a profile manager.
  static void GetWmProfileInfo(WmProfileListBlock* block);

 private:
  int AddDeviceFilter(IBaseFilter* created, int found, const char* createName, const char* addName,
                      IBaseFilter** filter, int showErrors);
  int ConnectPins(IPin* out, IPin* in, const char* trace);
  // Hands a found pin out (or releases it); none found sets the pin error.
  int PinResult(IPin* found, IPin** pin);

  int DemuxPidMap(IBaseFilter* demux, const char* pinName, struct IMPEG2PIDMap** map);
  int DeleteDemuxerPids(IBaseFilter* demux, const char* pinName, int count, const WORD* pids, bool all);

  IGraphBuilder* graph_ = nullptr;
  GraphErrorState error_;
};

// Keeps the screen saver and power saving off while any guard lives: one inhibit shared by
// every guard in the process, taken by the first and given back by the last, so guards may
// end in any order.
class CScreenSaverGuard {
 public:
  CScreenSaverGuard();
  virtual ~CScreenSaverGuard();
  CScreenSaverGuard(const CScreenSaverGuard&) = delete;
  CScreenSaverGuard& operator=(const CScreenSaverGuard&) = delete;

  // What takes and gives back the inhibit (the desktop's screen-saver service in programs;
  // tests count the calls). Set before any guard exists.
  struct Inhibitor {
    std::function<void()> inhibit;
    std::function<void()> release;
  };
  static void SetInhibitor(Inhibitor inhibitor);
  static int ActiveGuards();
};

}  // namespace graph
