// The stream buffer: a sink that takes a graph's elementary streams ("DVR In - 1", "DVR In - 2")
// into backing files, a source that plays them in a second graph ("DVR Out - 1" carries the
// sink's second stream, "DVR Out - 2" its first) over an available range that grows and slides,
// seekable and at a rate, a recorder that copies them into a file the source loads later, and
// the configuration object for the folder, file count and file length. The settings live
// under the registry key handed over with SetHKEY: "Folder" (text), "MinFiles", "MaxFiles"
// and "FileSeconds" (numbers). SetHKEY opens a handle of the object's own on that key (the
// caller may close its handle after the call) and refuses a key that no longer exists.
#pragma once

#include "dshow/interfaces.h"
#include "registry/registry.h"

inline constexpr CLSID CLSID_StreamBufferSink = guid("2DB47AE5-CF39-43C2-B4D6-0CD8D90946F4");
inline constexpr CLSID CLSID_StreamBufferSource = guid("C9F5FE02-F851-4EB5-99EE-AD602AF1E619");
inline constexpr CLSID CLSID_StreamBufferConfig = guid("FA8A68B2-C864-4BA2-AD53-D3876A87494B");
// "MPEG-2 Video Stream Analyzer" ("in", "out"): marks the samples playback may begin at.
inline constexpr CLSID CLSID_VideoAnalyzer = guid("6CFAD761-735D-4AA5-8AFC-AF91A7D61EBA");

struct IStreamBufferInitialize : IUnknown {
  virtual HRESULT SetHKEY(HKEY key) = 0;
};
VANTRA_DEFINE_IID(IStreamBufferInitialize, "9CE50F2D-6BA7-40FB-A034-50B1A674EC78");

struct IStreamBufferConfigure : IUnknown {
  virtual HRESULT SetDirectory(LPCWSTR folder) = 0;
  // The folder as a task-memory string the caller frees.
  virtual HRESULT GetDirectory(LPWSTR* folder) = 0;
  virtual HRESULT SetBackingFileCount(DWORD minFiles, DWORD maxFiles) = 0;
  virtual HRESULT GetBackingFileCount(DWORD* minFiles, DWORD* maxFiles) = 0;
  virtual HRESULT SetBackingFileDuration(DWORD seconds) = 0;
  virtual HRESULT GetBackingFileDuration(DWORD* seconds) = 0;
};
VANTRA_DEFINE_IID(IStreamBufferConfigure, "CE14DFAE-4098-4AF7-BBF7-D6511F835414");

struct IStreamBufferSink : IUnknown {
  // Fixes the streams (the connected inputs) and names the profile file (written beside).
  virtual HRESULT LockProfile(LPCWSTR profileFile) = 0;
  // A recorder (IStreamBufferRecordControl) of everything the sink takes from Start to Stop.
  virtual HRESULT CreateRecorder(LPCWSTR file, DWORD kind, IUnknown** recorder) = 0;
  virtual HRESULT IsProfileLocked() = 0;
};
VANTRA_DEFINE_IID(IStreamBufferSink, "AFD1F242-7EFD-45EE-BA4E-407A25C9A77A");

struct IStreamBufferRecordControl : IUnknown {
  virtual HRESULT Start(REFERENCE_TIME* start) = 0;
  virtual HRESULT Stop(REFERENCE_TIME stop) = 0;
  virtual HRESULT GetRecordingStatus(HRESULT* result, BOOL* started, BOOL* stopped) = 0;
};
VANTRA_DEFINE_IID(IStreamBufferRecordControl, "BA9B6C99-F3C7-4FF2-92DB-CFDD4851BF31");

struct IStreamBufferSource : IUnknown {
  virtual HRESULT SetStreamSink(IUnknown* sink) = 0;
};
VANTRA_DEFINE_IID(IStreamBufferSource, "1C5BD776-6CED-4F44-8164-5EAB0E98DB12");

// Positions in stream-buffer time (100 ns since the sink began).
struct IStreamBufferMediaSeeking : IUnknown {
  virtual HRESULT GetAvailable(LONGLONG* earliest, LONGLONG* latest) = 0;
  virtual HRESULT GetCurrentPosition(LONGLONG* current) = 0;
  // Absolute positioning of the current position (AM_SEEKING_AbsolutePositioning); the stop
  // position is not used.
  virtual HRESULT SetPositions(LONGLONG* current, DWORD currentFlags, LONGLONG* stop, DWORD stopFlags) = 0;
  virtual HRESULT SetRate(double rate) = 0;
  virtual HRESULT GetRate(double* rate) = 0;
};
VANTRA_DEFINE_IID(IStreamBufferMediaSeeking, "F61F5C26-863D-4AFA-B0BA-2F81DC978596");

namespace dshow::sbe {
// Makes the classes known to CoCreateInstance (also done when the library is linked).
void RegisterStreamBufferClasses();
// Whether a video sample holds an MPEG-2 sequence header or intra picture, or (`h264`) an
// H.264 IDR picture: the analyzer's test.
bool IsVideoSyncPoint(const uint8_t* bytes, size_t size, bool h264);
}  // namespace dshow::sbe
