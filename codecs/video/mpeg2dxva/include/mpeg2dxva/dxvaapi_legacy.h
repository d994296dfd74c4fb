// kx_dxvaapi: the older stand-alone build of the accelerator layer. Its interface has its own
// operation set (the caller picks the packing form itself) and a shorter output record; it
// drives the same core as kx_mpeg2dxva's IDxvaApi.
//
// Exports (plain names): CreateIDxvaApi, CloseIDxvaApi.
#pragma once

#include <cstdint>

#include "mpeg2dxva/mpeg2dxva.h"

namespace vantra::mpeg2dxva {

// The older output record: surface index, picture type, the three values stored at the
// picture's start in the order given (the fourth field is not written).
struct LegacyOutputPicture {
  int32_t surface_index;
  int32_t type;
  int32_t value0;
  int32_t unwritten;
  int32_t value1;
  int32_t value2;
};
static_assert(sizeof(LegacyOutputPicture) == 24);

class IDxvaApiLegacy {
 public:
  virtual HRESULT Connect(IDxvaConnector* connector) = 0;
  virtual HRESULT AllocBuffers() = 0;
  virtual HRESULT FreeBuffers() = 0;
  virtual HRESULT Reset() = 0;
  virtual HRESULT BeginPicture(const Mpeg2PictureDesc* pic, int32_t value0, int32_t value1, int32_t value2) = 0;
  virtual HRESULT EndPicture(int32_t keep) = 0;
  virtual int32_t ResidDiffAccelerator() = 0;
  virtual int32_t FourGroupedCoefs() = 0;
  virtual HRESULT BeginMacroblock() = 0;
  virtual HRESULT AddBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) = 0;
  virtual HRESULT AddIntraBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) = 0;
  virtual HRESULT AddInterBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) = 0;
  virtual HRESULT Add4GroupedBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) = 0;
  virtual HRESULT AddSingleCoefBlock(const BlockCoef* coefs, int32_t block, int32_t count, const Mpeg2MbDesc* mb) = 0;
  virtual HRESULT AddMacroblock(Mpeg2MbDesc* mb) = 0;
  virtual HRESULT AddInterMacroblockCounted(Mpeg2MbDesc* mb) = 0;
  virtual HRESULT EndMacroblock() = 0;
  virtual HRESULT GetOutputPicture(LegacyOutputPicture* out) = 0;
  virtual HRESULT Nothing() = 0;

 protected:
  ~IDxvaApiLegacy() = default;
};

}  // namespace vantra::mpeg2dxva
