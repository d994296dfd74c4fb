// The TS recorder filter (OskaDump): its class identifier, the IDump control interface with
// its codes, and the records that travel through it. Users include this header and create
// the filter by class identifier; nothing is linked.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaDump = guid("00BB61B1-F165-4700-A34B-9A70D61199D9");

// GetInfo (code, pointer to result) and SetInfo (code, pointer to value). Unknown codes do
// nothing and answer S_OK; a failed open, add or write comes back as a failure.
struct IDump : IUnknown {
  virtual HRESULT GetInfo(DWORD code, void* result) = 0;
  virtual HRESULT SetInfo(DWORD code, void* value) = 0;
};
VANTRA_DEFINE_IID(IDump, "34EC3A4C-7C8C-4268-9D4A-3A8F99FFEF14");

enum : DWORD {
  IDUMP_SET_RECORD = 0,          // 32-bit 0/1: recording on (opens) or off (closes)
  IDUMP_SET_LIST = 4,            // 32-bit 0/1: write the ".tpl" list at close
  IDUMP_SET_SPLIT_MB = 5,        // 32-bit megabytes, 0 = only at the file-system limit
  IDUMP_SET_PID_FILTER = 6,      // 32-bit 0/1
  IDUMP_SET_PROGRAM_PIDS = 7,    // IDUMP_PROGRAM_PID record
  IDUMP_SET_SCRAMBLE_CHECK = 8,  // 32-bit 0/1
  IDUMP_SET_PCR_PID = 9,         // 32-bit PID
  IDUMP_SET_ADD_PROGRAM = 12,    // IDUMP_PROGRAM_RECORD
  IDUMP_SET_REMOVE_PROGRAM = 13, // 32-bit programme number
  IDUMP_SET_SYNC_ALIGN = 16,     // 32-bit, non-zero = on
};
enum : DWORD {
  IDUMP_GET_RECORD = 0,          // 32-bit
  IDUMP_GET_TOTAL_BYTES = 2,     // 64-bit
  IDUMP_GET_FILE_LIST = 3,       // IDUMP_FILE_LIST* (the caller frees it with CoTaskMemFree)
  IDUMP_GET_SCRAMBLE = 8,        // 256 bytes
  IDUMP_GET_FIRST_PCR = 10,      // 32-bit seconds
  IDUMP_GET_LAST_PCR = 11,       // 32-bit seconds
  IDUMP_GET_REMOVED_FIRST_PCR = 14,
  IDUMP_GET_REMOVED_LAST_PCR = 15,  // then forgotten
};

// The PIDs the single recording keeps: [0] the PAT's PID (0), [1] the programme's PMT PID,
// then its other PIDs.
struct IDUMP_PROGRAM_PID {
  uint32_t count;
  uint16_t Pids2Save[64];
};
static_assert(sizeof(IDUMP_PROGRAM_PID) == 132);

// A programme recorded into a file of its own.
struct IDUMP_PROGRAM_RECORD {
  uint32_t programNumber;  // above 0xFFFF is refused
  char fileName[256];      // path, terminated
  uint32_t firstPcr;       // cleared by the filter
  uint32_t lastPcr;
  uint32_t pcrSeen;
};
static_assert(sizeof(IDUMP_PROGRAM_RECORD) == 272);

// GetInfo 3's answer: one block, the names following the record.
struct IDUMP_FILE_LIST {
  uint32_t count;
  char (*names)[260];
};

// The graph event sent when the recording drive has 50 MiB or less free (parameters 0, 0).
constexpr long EC_RECORD_DISK_LOW = 0x8010;
