// Interfaces of external devices (a tape deck reached through its device filter): the device
// itself, its transport (play, stop, wind, record at the mode values below) and its time-code
// reader. The platform's own declarations, with the methods the suite calls.
#pragma once

#include "dshow/interfaces.h"

// Transport modes of IAMExtTransport::put_Mode.
enum ExtTransportMode : LONG {
  ED_MODE_PLAY = 4296,
  ED_MODE_STOP = 4297,
  ED_MODE_FREEZE = 4298,
  ED_MODE_FF = 4300,
  ED_MODE_REW = 4301,
  ED_MODE_RECORD = 4302,
  ED_MODE_STEP_FWD = 4304,
  ED_MODE_RECORD_FREEZE = 4904,
  ED_MODE_STEP_REV = 4905,
  ED_MODE_PLAY_FASTEST_FWD = 5029,
  ED_MODE_PLAY_SLOWEST_FWD = 5030,
  ED_MODE_PLAY_FASTEST_REV = 5031,
  ED_MODE_PLAY_SLOWEST_REV = 5032,
  ED_MODE_REV_PLAY = 5035,
};

struct IAMExtDevice : IUnknown {
  // 1 while the device is powered and answering.
  virtual HRESULT get_DevicePower(LONG* state) = 0;
};
VANTRA_DEFINE_IID(IAMExtDevice, "B5730A90-1A2C-11CF-8C23-00AA006B6814");

struct IAMExtTransport : IUnknown {
  virtual HRESULT put_Mode(LONG mode) = 0;
  virtual HRESULT get_Mode(LONG* mode) = 0;
};
VANTRA_DEFINE_IID(IAMExtTransport, "A03CD5F0-3045-11CF-8C44-00AA006B6814");

struct IAMTimecodeReader : IUnknown {
  // The tape position as hours, minutes, seconds and frames (0xHHMMSSFF).
  virtual HRESULT GetTimecode(DWORD* timecode) = 0;
};
VANTRA_DEFINE_IID(IAMTimecodeReader, "9B496CE1-811B-11CF-8C77-00AA006B6814");
