// Public face of the recorded-file push source (OskaPump): class identifiers and the IPump
// control interface with its codes, for the players that create it by class identifier.
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaPump = guid("34AC98B2-95CE-4807-AF23-6FAB2520A1D7");
inline constexpr CLSID CLSID_OskaPumpPropertyPage = guid("A8F1AC47-28F9-4512-B3FE-8C8B2BDE7A10");
inline constexpr const char* kOskaPumpFilterName = "Velmo OskaPump";

// GetInfo (code, pointer to the result) and SetInfo (code, pointer to the value); unknown
// codes do nothing and answer S_OK. Values are 32-bit unless the code says otherwise.
struct IPump : IUnknown {
  virtual HRESULT GetInfo(int code, void* result) = 0;
  virtual HRESULT SetInfo(int code, void* value) = 0;
};
VANTRA_DEFINE_IID(IPump, "ACC03F01-2008-4719-8E77-4950B83967A6");

namespace pump {

enum PumpGet : int {
  kGetFileName = 0,         // ANSI name into a 260-byte buffer
  kGetDisplayPosition = 1,  // 64-bit bytes, less what is queued downstream
  kGetTotalSize = 2,        // 64-bit
  kGetStreamKind = 3,
  kGetCurrentFileName = 6,  // 260-byte buffer
  kGetEndReached = 7,
  kGetSegmentPosition = 10,  // 64-bit
  kGetSegmentZero = 11,      // 64-bit
  kGetSegmentPerMille = 12,
  kGetSegmentTotal = 13,      // 64-bit
  kGetBytesToSeconds = 14,    // 64-bit in and out
  kGetSecondsToBytes = 15,    // 64-bit in and out
  kGetByteRate = 20,
  kGetAbsoluteStart = 22,
  kGetAbsoluteEnd = 23,
  kGetPosition = 24,  // 64-bit bytes
  kGetAbsolutePosition = 25,
};

enum PumpSet : int {
  kSetFileName = 0,       // char*
  kSetPosition = 1,       // 64-bit bytes
  kSetFileList = 4,       // file-list record
  kSetPlayList = 5,       // char* ".tpl" path
  kSetTimeSegments = 8,   // time-segment record
  kSetByteSegments = 9,   // byte-segment record
  kSetEndEvent = 16,      // HANDLE
  kSetRate = 17,
  kSetVideoPid = 18,
  kSetPcrPid = 19,
  kSetByteRate = 20,
  kSetLoop = 21,
  kSetStartReference = 22,  // PCR seconds
  kSetAbsolutePosition = 25,  // seconds
  kSetDiscontinuity = 26,
  kSetStreamRing = 27,  // the value is the CStreamRing pointer itself
  kSetQueueMode = 28,   // pointer to a 32-bit word, read at the call
  kSetRealTime = 29,
  // Nonzero: the data goes to a file, not to a player, so the end of the data is reported and
  // the end of stream sent at once instead of after the time a player needs for what it holds.
  kSetFileToFile = 30,
};

enum StreamKind : int { kKindNormal = 0, kKindTdmb = 3 };

}  // namespace pump
