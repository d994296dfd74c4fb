// What the ipc tests and their peer process agree on.
#pragma once

#include <cstdint>

#include "win/window.h"

namespace peer {

inline constexpr const char* kPeerClass = "TIpcPeer";
inline constexpr const char* kPeerCaption = "Ipc Peer";
inline constexpr const char* kMainClass = "TIpcTestMain";
inline constexpr const char* kMainClassOtherCase = "tipcTESTmain";

constexpr UINT kAdd = WM_APP + 1;         // answers wParam + lParam
constexpr UINT kSleep = WM_APP + 2;       // sleeps wParam ms, answers 7
constexpr UINT kNested = WM_APP + 3;      // sends kNestedBack(wParam) to the main window, answers its answer + 1
constexpr UINT kNestedBack = WM_APP + 4;  // to the main window
constexpr UINT kPostBack = WM_APP + 5;    // posts kPostedBack(2 * wParam, pid) to the main window
constexpr UINT kPostedBack = WM_APP + 6;
constexpr UINT kMark = WM_APP + 7;   // counts, answers the count
constexpr UINT kMarks = WM_APP + 8;  // answers the count

constexpr LRESULT kEmptyCopy = 0x7FFF0000;
constexpr ULONG_PTR kCountOnly = 0xBE;  // copy-data answered by its size, without a digest

// A digest of the copy-data record that also shows a non-null pointer for 0 bytes.
inline LRESULT copy_answer(ULONG_PTR data, const void* bytes, DWORD size) {
  if (size == 0) return bytes ? -1 : kEmptyCopy + static_cast<LRESULT>(data);
  uint32_t h = 2166136261u;
  for (DWORD i = 0; i < size; ++i) h = (h ^ static_cast<const uint8_t*>(bytes)[i]) * 16777619u;
  return static_cast<LRESULT>(h) + static_cast<LRESULT>(size) + static_cast<LRESULT>(data);
}

}  // namespace peer
