// The T-DMB system parser filter (tdmb_demux, "Oska DMB System Parser"): its class identifier
// and IDMBSystem. Users include this header and create the filter by class identifier.
#pragma once

#include <cstdint>

#include "com/unknown.h"
#include "win/types.h"

inline constexpr CLSID CLSID_OskaDmbSystemParser = guid("F18B695F-3DC7-46FD-9CDB-E488572F7FCD");

// SetInfo(code, value) and GetInfo(code, result): the codes of tdmb/dmb_system.h.
struct IDMBSystem : IUnknown {
  virtual HRESULT SetInfo(uint32_t code, void* value) = 0;
  virtual HRESULT GetInfo(uint32_t code, void* result) = 0;
};
VANTRA_DEFINE_IID(IDMBSystem, "1A45DE12-44CC-40CC-896B-AC206AE35A0B");

// SetInfo(112, &listener): `function` hears the service's clock PID from the parser's input
// thread each time a programme map gives a new one (at once when one is known); a null
// function removes the listener. It must not wait for the graph.
struct DmbPcrListener {
  void (*function)(void* context, uint16_t pid);
  void* context;
};
inline constexpr uint32_t kDmbSetPcrListener = 112;
// SetInfo(113, &on) (a 32-bit 0 or 1): a recorder takes the live input's samples on the same
// thread after the parser, so the live input waits for full queues only a bounded time and
// the preview drops what its decoders cannot take.
inline constexpr uint32_t kDmbSetRecording = 113;

// The ensemble and its services as IDMBGraphControl::GetEnsembleInfo fills them (32 bytes
// in front, 32 per service).
#pragma pack(push, 1)
struct DmbServiceInfo {
  uint8_t attribute;
  uint8_t reserved1[3];
  uint32_t serviceId;
  uint16_t transportMode;  // of the first component
  uint16_t subChannelId;   // of the first component
  char label[20];
};
static_assert(sizeof(DmbServiceInfo) == 32);
struct DmbEnsembleInfo {
  uint32_t frequency;
  uint16_t serviceCount;
  uint16_t reserved6;
  uint32_t ensembleId;
  char label[20];
  DmbServiceInfo services[10];
};
static_assert(sizeof(DmbEnsembleInfo) == 32 + 10 * 32);
#pragma pack(pop)

// The tuner's FIC record (its answer to the ensemble request, 504 bytes).
#pragma pack(push, 1)
struct FicService {
  uint8_t componentCount;
  uint8_t attribute;
  char label[18];
  uint8_t transportMode[12];
  uint8_t subChannelId[12];
  uint32_t serviceId;
};
static_assert(sizeof(FicService) == 48);
struct FicRecord {
  uint16_t serviceCount;
  uint16_t ensembleId;
  char label[20];
  FicService services[10];
};
static_assert(sizeof(FicRecord) == 504);
#pragma pack(pop)

// The controller's own results.
inline constexpr HRESULT DMB_E_ALL_IN_USE = hr_from_u32(0x81100001);
inline constexpr HRESULT DMB_E_NO_ADAPTER = hr_from_u32(0x81100002);
inline constexpr HRESULT DMB_E_NO_SIGNAL = hr_from_u32(0x81100003);
inline constexpr HRESULT DMB_E_TUNE_FAILED = hr_from_u32(0x81100004);

// The receiver around the parser: adapter choice, tuning, the ensemble, and the DMB, DAB and
// file graphs built inside the parser's own graph, with time shift and recording. SetChannel's
// mode: 1 DMB, 0 DAB. Times in 100 ns units.
struct IDMBGraphControl : IUnknown {
  virtual HRESULT GetVersion(int32_t* version) = 0;
  virtual HRESULT CheckDevice(int32_t* status) = 0;
  virtual HRESULT Initialize() = 0;
  virtual HRESULT GetEnsembleInfo(uint32_t frequency, DmbEnsembleInfo* info) = 0;
  virtual HRESULT SetChannel(uint32_t frequency, int32_t unused1, int32_t unused2, int32_t offset, int32_t mode) = 0;
  virtual HRESULT StartRecording(const WCHAR* fileName) = 0;
  virtual HRESULT StopRecording() = 0;
  virtual HRESULT GetSignalStrength(int32_t* percent) = 0;
  virtual HRESULT EnableTS(const WCHAR* fileName, int64_t duration, int32_t value) = 0;
  virtual HRESULT DisableTS() = 0;
  virtual HRESULT PauseTS(int32_t unused) = 0;
  virtual HRESULT GetTimeTS(int64_t* length, int64_t* position) = 0;
  virtual HRESULT SetTimeTS(int64_t position) = 0;
  virtual HRESULT Uninitialize() = 0;
};
VANTRA_DEFINE_IID(IDMBGraphControl, "D837537F-A9B6-435B-AD76-5F6F1ABC306E");
