// The video accelerator a renderer's input pin offers to a decoder (IAMVideoAccelerator) and
// what the decoder's output pin answers back (IAMVideoAcceleratorNotify), with the records they
// exchange. The renderer's accelerator is the platform's software accelerator (dxva).
#pragma once

#include <cstdint>

#include "dshow/interfaces.h"

// MPEG-2 accelerator modes, offered as media subtypes on the decoder's output.
inline constexpr GUID DXVA_ModeMPEG2_A = guid("1B81BE0A-A0C7-11D3-B984-00C04F2E73C5");
inline constexpr GUID DXVA_ModeMPEG2_C = guid("1B81BE0C-A0C7-11D3-B984-00C04F2E73C5");
// H.264 with the accelerator decoding short slices (bitstream form 2).
inline constexpr GUID DXVA_ModeH264_E = guid("1B81BE68-A0C7-11D3-B984-00C04F2E73C5");
// biCompression of the decoder's output format.
inline constexpr DWORD kFourccDxva = 0x41565844;  // 'DXVA'

struct DDPIXELFORMAT {
  DWORD dwSize;
  DWORD dwFlags;
  DWORD dwFourCC;
  DWORD dwRGBBitCount, dwRBitMask, dwGBitMask, dwBBitMask, dwRGBAlphaBitMask;
};
static_assert(sizeof(DDPIXELFORMAT) == 32);
constexpr DWORD DDPF_FOURCC = 4;

struct AMVAUncompBufferInfo {
  DWORD dwMinNumSurfaces;
  DWORD dwMaxNumSurfaces;
  DDPIXELFORMAT ddUncompPixelFormat;
};
struct AMVAUncompDataInfo {
  DWORD dwUncompWidth;
  DWORD dwUncompHeight;
  DDPIXELFORMAT ddUncompPixelFormat;
};
struct AMVAInternalMemInfo {
  DWORD dwScratchMemAlloc;
};
struct DDSCAPS2 {
  DWORD dwCaps, dwCaps2, dwCaps3, dwCaps4;
};
struct AMVACompBufferInfo {
  DWORD dwNumCompBuffers;
  DWORD dwWidthToCreate;
  DWORD dwHeightToCreate;
  DWORD dwBytesToAllocate;
  DDSCAPS2 ddCompCaps;
  DDPIXELFORMAT ddPixelFormat;
};
static_assert(sizeof(AMVACompBufferInfo) == 64);
struct AMVABeginFrameInfo {
  DWORD dwDestSurfaceIndex;
  void* pInputData;
  DWORD dwSizeInputData;
  void* pOutputData;
  DWORD dwSizeOutputData;
};
struct AMVAEndFrameInfo {
  DWORD dwSizeMiscData;
  void* pMiscData;
};
struct AMVABUFFERINFO {
  DWORD dwTypeIndex;
  DWORD dwBufferIndex;
  DWORD dwDataOffset;
  DWORD dwDataSize;
};
static_assert(sizeof(AMVABUFFERINFO) == 16);

#pragma pack(push, 1)
struct DXVA_ConnectMode {
  GUID guidMode;
  WORD wRestrictedMode;
};
#pragma pack(pop)
static_assert(sizeof(DXVA_ConnectMode) == 18);

// Compressed buffer types the accelerator reports (GetCompBufferInfo lists types 0..).
constexpr DWORD kCompBufferTypes = 4;  // 0 unused, 1 picture parameters, 2 macroblock control, 3 residual
// In the H.264 mode: 1 picture parameters, 5 scaling lists, 6 slice control, 7 bitstream.
constexpr DWORD kCompBufferTypesH264 = 8;

struct IAMVideoAccelerator : IUnknown {
  virtual HRESULT GetVideoAcceleratorGUIDs(DWORD* count, GUID* guids) = 0;
  virtual HRESULT GetUncompFormatsSupported(const GUID* mode, DWORD* count, DDPIXELFORMAT* formats) = 0;
  virtual HRESULT GetInternalMemInfo(const GUID* mode, const AMVAUncompDataInfo* data, AMVAInternalMemInfo* info) = 0;
  virtual HRESULT GetCompBufferInfo(const GUID* mode, const AMVAUncompDataInfo* data, DWORD* count,
                                    AMVACompBufferInfo* info) = 0;
  virtual HRESULT GetInternalCompBufferInfo(DWORD* count, AMVACompBufferInfo* info) = 0;
  virtual HRESULT BeginFrame(const AMVABeginFrameInfo* info) = 0;
  virtual HRESULT EndFrame(const AMVAEndFrameInfo* info) = 0;
  virtual HRESULT GetBuffer(DWORD type, DWORD index, BOOL readOnly, void** buffer, LONG* stride) = 0;
  virtual HRESULT ReleaseBuffer(DWORD type, DWORD index) = 0;
  virtual HRESULT Execute(DWORD function, void* in, DWORD inSize, void* out, DWORD outSize, DWORD count,
                          const AMVABUFFERINFO* buffers) = 0;
  virtual HRESULT QueryRenderStatus(DWORD type, DWORD index, DWORD flags) = 0;
  virtual HRESULT DisplayFrame(DWORD surface, IMediaSample* sample) = 0;
};
VANTRA_DEFINE_IID(IAMVideoAccelerator, "256A6A22-FBAD-11D1-82BF-00A0C9696C8F");

struct IAMVideoAcceleratorNotify : IUnknown {
  virtual HRESULT GetUncompSurfacesInfo(const GUID* mode, AMVAUncompBufferInfo* info) = 0;
  virtual HRESULT SetUncompSurfacesInfo(DWORD count) = 0;
  virtual HRESULT GetCreateVideoAcceleratorData(const GUID* mode, DWORD* size, void** data) = 0;
};
VANTRA_DEFINE_IID(IAMVideoAcceleratorNotify, "256A6A21-FBAD-11D1-82BF-00A0C9696C8F");

namespace vantra::dxva {
class Accelerator;
}
// The platform's own way from an accelerator pin to the software accelerator behind it, for
// codec libraries that drive the accelerator directly (the DXVA connector). The accelerator
// exists once the pin is connected with an accelerator mode; it is made again when the
// picture size changes, so a holder asks again after every reconnection.
struct IAcceleratorEngine : IUnknown {
  // S_OK with the accelerator; E_UNEXPECTED (and null) while the pin has none.
  virtual HRESULT GetEngine(vantra::dxva::Accelerator** engine) = 0;
};
VANTRA_DEFINE_IID(IAcceleratorEngine, "6E0B1C44-52D7-4F0B-9A3E-2B7C5D1F8A61");
