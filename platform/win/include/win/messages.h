// The suite's own window messages and the windows its programs look each other up by
// (class, caption; matched without regard to case), plus the names of the single-instance
// objects the programs share.
#pragma once

#include "win/types.h"

// Engine -> viewer.
constexpr UINT WM_PVR_EVENT = 3024;      // graph events
constexpr UINT WM_PVR_DLL_EVENT = 3025;  // wParam = (adapter << 16) + event code, lParam pointer-sized

// Between viewer, tray, reservation maintenance and remote control.
constexpr UINT WM_HDTV_OPEN_FILE = 6024;          // 2nd viewer -> viewer: atom, lParam 512
constexpr UINT WM_TRAY_LAUNCH_LIST = 6038;        // viewer -> tray: 0 hide, 1 show, 2 reload
constexpr UINT WM_HDTV_PROGRAM_VIEW = 6041;       // tray -> viewer, as WM_COPYDATA text
constexpr UINT WM_HDTV_FILE_PLAY = 6043;          // as WM_COPYDATA
constexpr UINT WM_TRAY_SYSTEM_MODE = 6044;        // both ways; (0, 0) = reservations changed
constexpr UINT WM_HDTV_PROGRAM_TERMINATE = 6045;  // tray -> viewer; wParam 1 = forced
constexpr UINT WM_TRAY_PROGRAM_RESTART = 6046;    // viewer -> tray: 2 suspend, 3 hibernate, 4 shutdown
constexpr UINT WM_TRAY_RESERVE_DELETE = 6047;     // viewer -> tray: restart the viewer
constexpr UINT WM_RESERVATION_CHECK = 6048;       // tray -> reservation maintenance
constexpr UINT WM_RESERVATION_QUIT = 6049;
constexpr UINT WM_TRAY_LINK_FILE = 1026;          // -> tray: wParam atom, lParam 0
constexpr UINT WM_REMOTE_KEY = 1031;              // receiver library -> remote program
constexpr UINT WM_REMOTE_POWER = 1035;
constexpr UINT WM_REMOTE_STATE = 33508;
constexpr UINT WM_REMOTE_COMMAND = 33509;  // lParam = command 5102..5205, low word of wParam = argument

// A window as programs find it. A null caption matches any caption.
struct WindowIdentity {
  const char* class_name;
  const char* caption;
};

inline constexpr WindowIdentity kViewerMainWindow{"VelmoLumacastApp", "VantraHDTV"};
inline constexpr WindowIdentity kViewerApplicationWindow{"TApplication", "VantraHDTV"};
inline constexpr WindowIdentity kViewerDisplayWindow{"TDisplayForm", "HDTVDisplay"};
inline constexpr const char* kViewerEpgCaption = "EpgForm";
inline constexpr const char* kViewerAdvancedEpgCaption = "AdvancedEpg";
inline constexpr const char* kViewerNewEpgCaption = "NewEpgForm";
inline constexpr WindowIdentity kViewerEpgWindow{"TEpgForm", kViewerEpgCaption};
inline constexpr WindowIdentity kViewerAdvancedEpgWindow{"TAdvancedEpgForm", kViewerAdvancedEpgCaption};
inline constexpr WindowIdentity kViewerNewEpgWindow{"TNewEpgForm", kViewerNewEpgCaption};
inline constexpr WindowIdentity kViewerAdvancedOptionWindow{"TAdvancedOptionForm", "AdvancedOptionForm"};
inline constexpr WindowIdentity kTrayWindow{"TVantraHdtvTray", "VIVA Tray"};
inline constexpr WindowIdentity kTrayWindowUsb{"TVantraHdtvTray", "USBHDTV Tray"};
inline constexpr WindowIdentity kReservationMaintenanceWindow{"TMdbManagerForm", "MdbManagerForm"};
inline constexpr WindowIdentity kSignalCheckerWindow{"TControlForm", "VantraHD Signal Checker"};
inline constexpr WindowIdentity kRemoteWindow{"TVantraRC", "Vantra Remote"};
inline constexpr WindowIdentity kRemoteWorkerWindow{"RemoteProc", "RemoteProc"};
// Not shipped by the suite; messages go to them only when they are found.
inline constexpr WindowIdentity kOldTrayWindow{"VelmoLumacastTrayWindow", nullptr};
inline constexpr WindowIdentity kOldMainWindow{"Velmo Hdtv MainWnd Class", "Velmo Hdtv MainWnd"};

// Single-instance objects (win/named.h).
inline constexpr const char* kViewerMutexName = "VantraHDTV";
inline constexpr const char* kViewerMappingName = "Lumacast";  // 1 byte
inline constexpr const char* kTrayMutexName = "VantraHdtvTray";
inline constexpr const char* kConverterMutexName = "VantraConverter";
inline constexpr const char* kReservationMaintenanceMutexName = "Ledgerwick";
inline constexpr const char* kSharedMappingName = "VantraHdSharedMem";
