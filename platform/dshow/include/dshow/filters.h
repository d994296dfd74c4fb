// The simple system filters: infinite tee (also as the engine's stand-in tee with its control
// interface), file writer, async file source, null renderer and the capture graph builder.
#pragma once

#include "dshow/interfaces.h"

// Control interface of the stand-in tee. Set 0: address of an event handle, signalled when
// scrambled PIDs are found; set 3: address of a 32-bit flag, non-zero scans the passing
// stream for scrambled PIDs; get 1: 130-byte block {16-bit count, up to 64 16-bit PIDs};
// set 4: address of the stream ring; set 5: address of a 32-bit word, non-zero writes the
// input into the ring as blocks of whole packets. Unknown codes do nothing and return S_OK.
struct ITeeControl : IUnknown {
  virtual HRESULT SetInfo(DWORD code, void* value) = 0;
  virtual HRESULT GetInfo(DWORD code, void* value) = 0;
};
VANTRA_DEFINE_IID(ITeeControl, "275BE252-A09D-4EF7-85B5-74AB77784C67");

namespace dshow {

// Scrambled-PID block of the tee's get code 1.
struct ScrambledPidBlock {
  WORD count;
  WORD pids[64];
};
static_assert(sizeof(ScrambledPidBlock) == 130);

// Layout of the stream ring the tee writes (3,145,948 bytes): header {slot count (32), fill
// count, write index, read index}, a 65,604-byte area, 32 slots of {32-bit length,
// 96,256 bytes}, a reader count and one more word.
namespace ring {
constexpr size_t kSlotCountOffset = 0;
constexpr size_t kFillOffset = 4;
constexpr size_t kWriteOffset = 8;
constexpr size_t kReadOffset = 12;
constexpr size_t kSlotsOffset = 16 + 65604;
constexpr size_t kSlotData = 96256;
constexpr size_t kSlotStride = 4 + kSlotData;
constexpr size_t kSlots = 32;
constexpr size_t kReaderCountOffset = kSlotsOffset + kSlots * kSlotStride;
constexpr size_t kSize = kReaderCountOffset + 8;
static_assert(kSize == 3145948);
}  // namespace ring

// Makers of the system filters (COM-style: outer may aggregate, riid is what is returned).
HRESULT CreateInfTee(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateVelmoInfTee(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateFileWriter(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateAsyncFileSource(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateNullRenderer(IUnknown* outer, REFIID riid, void** ppv);
HRESULT CreateCaptureGraphBuilder(IUnknown* outer, REFIID riid, void** ppv);

// Creates any object of this layer by class identifier (graph, clock, system filters);
// REGDB_E_CLASSNOTREG for others.
HRESULT CreateInstance(REFCLSID clsid, IUnknown* outer, REFIID riid, void** ppv);

// The transport subtype a file's first bytes suggest (0x47 every 188 bytes, pack header,
// RIFF AVI, ASF); GUID_NULL when unknown.
GUID SniffSubtype(const BYTE* data, size_t size);

}  // namespace dshow
