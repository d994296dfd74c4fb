// Public face of the time-shift ring filter (TessmarkPVR): its class identifier, property page
// and the two control interfaces its users include (no link dependency on the plug-in).
#pragma once

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaTimeShift = guid("359C6354-E030-41FC-9450-F47D93ED8019");
inline constexpr CLSID CLSID_TimeShiftPropertyPage = guid("92E1F1D4-8C30-419A-924C-A1F0C7F58690");
inline constexpr const char* kTimeShiftFilterName = "Oska TimeShift Filter";

// Time-shift set-up and rate control. Calls that change the ring answer VFW_E_NOT_STOPPED
// (0x80040224) unless the filter is stopped.
struct ITimeShift : IUnknown {
  virtual HRESULT GetTimeShiftOn(int* on) = 0;
  virtual HRESULT SetTimeShiftOn(int on) = 0;
  virtual HRESULT SetBufferPath(const char* folder) = 0;
  virtual HRESULT SetBufferSeconds(int seconds) = 0;
  virtual HRESULT SetByteRate(int bytesPerSecond) = 0;
  virtual HRESULT SetPcrPid(int pid) = 0;
  virtual HRESULT SetVideoPid(int pid) = 0;
  virtual HRESULT SetRate(int rate) = 0;  // 1000 = normal; 2000/4000/8000; negative = backwards
  virtual HRESULT GetBlocksPerHalfSecond(int* blocks) = 0;
  virtual HRESULT SetBufferMode(int mode) = 0;  // 1 estimate the byte rate, 3 gather small samples
};
VANTRA_DEFINE_IID(ITimeShift, "CDD3BB8C-920F-4F59-97D8-9C58725BD1CD");

// Play position within the ring, in milliseconds relative to live (0 or negative).
struct ITimeShift2 : IUnknown {
  virtual HRESULT GetBufferedTime(int* ms) = 0;
  virtual HRESULT GetPlayPosition(int* ms) = 0;
  virtual HRESULT SetPosition(int ms) = 0;
  virtual HRESULT SetPause() = 0;  // toggles
  // Absolute stream position for the engine's player, in seconds of stream since the ring
  // was made: the play position, and a seek to such a position (kept within the ring).
  virtual HRESULT GetAbsStreamPosition(int* seconds) = 0;
  virtual HRESULT SetAbsStartPosition(int seconds) = 0;
};
VANTRA_DEFINE_IID(ITimeShift2, "682497E5-E9B4-4B2F-98AF-F519A14DF8B9");

// Keeping the ring over a stop: while held, a stop keeps the ring's contents, its play
// position, a pause and a pending seek, so that a graph can be stopped to exchange filters
// downstream (a decoder for reverse play) and go on from where it was. Released, every stop
// empties the ring again.
struct ITimeShiftHold : IUnknown {
  virtual HRESULT HoldRingOverStop(int hold) = 0;
};
VANTRA_DEFINE_IID(ITimeShiftHold, "5E0C7A41-93B2-4D6E-8F1A-2C64B0D9E317");

// Graph event sent while the ring's drive has 50 MiB or less free.
constexpr long EC_TIMESHIFT_DISK_LOW = 0x8010;
