/*
 * Copies, compares and frees DirectShow media types, whose format block and pUnk reference are
 * owned by the struct that holds them. The free functions work on a plain AM_MEDIA_TYPE, and
 * CMediaType wraps them so that construction, assignment and destruction keep that ownership
 * straight. Copies duplicate the block and add a reference, while moves hand both over and empty
 * the source. The buffer methods replace the block and keep pbFormat and cbFormat in step.
 */
#include "dshow/mediatype.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <utility>

// Overwrites dst without releasing what it held, so dst must be raw or already freed. A source
// with only one of length and pointer set yields an empty format.
HRESULT CopyMediaType(AM_MEDIA_TYPE* dst, const AM_MEDIA_TYPE* src) {
  if (!dst || !src) return E_POINTER;
  *dst = *src;
  if (src->cbFormat && src->pbFormat) {
    dst->pbFormat = static_cast<BYTE*>(dshow::TaskMemAlloc(src->cbFormat));
    std::memcpy(dst->pbFormat, src->pbFormat, src->cbFormat);
  } else {
    dst->pbFormat = nullptr;
    dst->cbFormat = 0;
  }
  if (dst->pUnk) dst->pUnk->AddRef();
  return S_OK;
}

void FreeMediaType(AM_MEDIA_TYPE& mt) {
  if (mt.pbFormat) dshow::TaskMemFree(mt.pbFormat);
  mt.pbFormat = nullptr;
  mt.cbFormat = 0;
  if (mt.pUnk) {
    mt.pUnk->Release();
    mt.pUnk = nullptr;
  }
}

AM_MEDIA_TYPE* CreateMediaType(const AM_MEDIA_TYPE* src) {
  auto* p = static_cast<AM_MEDIA_TYPE*>(dshow::TaskMemAlloc(sizeof(AM_MEDIA_TYPE)));
  if (src) {
    CopyMediaType(p, src);
  } else {
    *p = CMediaType();
    p->pbFormat = nullptr;
    p->cbFormat = 0;
  }
  return p;
}

void DeleteMediaType(AM_MEDIA_TYPE* pmt) {
  if (!pmt) return;
  FreeMediaType(*pmt);
  dshow::TaskMemFree(pmt);
}

// GUID_NULL in partial acts as a wildcard. With a null formattype the format block is not compared
// either; otherwise length and bytes must both agree.
bool MediaTypeMatchesPartial(const AM_MEDIA_TYPE& full, const AM_MEDIA_TYPE& partial) {
  if (!(partial.majortype == GUID_NULL) && !(partial.majortype == full.majortype)) return false;
  if (!(partial.subtype == GUID_NULL) && !(partial.subtype == full.subtype)) return false;
  if (!(partial.formattype == GUID_NULL)) {
    if (!(partial.formattype == full.formattype)) return false;
    if (partial.cbFormat != full.cbFormat) return false;
    if (partial.cbFormat && std::memcmp(partial.pbFormat, full.pbFormat, partial.cbFormat) != 0) return false;
  }
  return true;
}

void CMediaType::InitEmpty() {
  majortype = GUID_NULL;
  subtype = GUID_NULL;
  bFixedSizeSamples = TRUE;
  bTemporalCompression = FALSE;
  lSampleSize = 1;
  formattype = GUID_NULL;
  pUnk = nullptr;
  cbFormat = 0;
  pbFormat = nullptr;
}

CMediaType::CMediaType() { InitEmpty(); }
CMediaType::CMediaType(const GUID* major) {
  InitEmpty();
  if (major) majortype = *major;
}
CMediaType::CMediaType(const AM_MEDIA_TYPE& mt) { CopyMediaType(this, &mt); }
CMediaType::CMediaType(const CMediaType& mt) : AM_MEDIA_TYPE() { CopyMediaType(this, &mt); }
// The base copy takes the raw pointers without AddRef, so the source is emptied rather than freed;
// otherwise both destructors would release the same block and reference.
CMediaType::CMediaType(CMediaType&& mt) noexcept : AM_MEDIA_TYPE(mt) { mt.InitEmpty(); }
CMediaType::~CMediaType() { FreeMediaType(*this); }

CMediaType& CMediaType::operator=(const AM_MEDIA_TYPE& mt) {
  if (&mt != this) {
    AM_MEDIA_TYPE copy;
    // Copying before freeing keeps the source readable even when mt is a separate struct that
    // shares this object's format block.
    CopyMediaType(&copy, &mt);
    FreeMediaType(*this);
    static_cast<AM_MEDIA_TYPE&>(*this) = copy;
  }
  return *this;
}
CMediaType& CMediaType::operator=(const CMediaType& mt) { return *this = static_cast<const AM_MEDIA_TYPE&>(mt); }
CMediaType& CMediaType::operator=(CMediaType&& mt) noexcept {
  if (&mt != this) {
    FreeMediaType(*this);
    static_cast<AM_MEDIA_TYPE&>(*this) = mt;
    mt.InitEmpty();
  }
  return *this;
}

// Sample size, the two sample flags and pUnk take no part in equality.
bool CMediaType::operator==(const CMediaType& o) const {
  return majortype == o.majortype && subtype == o.subtype && formattype == o.formattype &&
         cbFormat == o.cbFormat && (cbFormat == 0 || std::memcmp(pbFormat, o.pbFormat, cbFormat) == 0);
}

void CMediaType::SetSampleSize(ULONG size) {
  if (size == 0) {
    SetVariableSize();
  } else {
    bFixedSizeSamples = TRUE;
    lSampleSize = size;
  }
}

bool CMediaType::SetFormat(const BYTE* data, ULONG length) {
  // A caller may hand in (part of) this type's own format block, which the new allocation frees.
  if (data && pbFormat && data >= pbFormat && data < pbFormat + cbFormat) {
    const std::vector<BYTE> copy(data, data + std::min<ULONG>(length, ULONG(pbFormat + cbFormat - data)));
    // With a 40-byte block, data at offset 30 and length 20, only 10 bytes could be copied, so the
    // call fails and leaves the block untouched.
    if (copy.size() < length) return false;
    return SetFormat(copy.data(), length);
  }
  BYTE* p = AllocFormatBuffer(length);
  if (length && !p) return false;
  if (length) std::memcpy(p, data, length);
  return true;
}

BYTE* CMediaType::AllocFormatBuffer(ULONG length) {
  // A block of the same length is reused with its old contents; only a new block is zeroed.
  if (length == cbFormat && pbFormat) return pbFormat;
  ResetFormatBuffer();
  if (!length) return nullptr;
  pbFormat = static_cast<BYTE*>(dshow::TaskMemAlloc(length));
  std::memset(pbFormat, 0, length);
  cbFormat = length;
  return pbFormat;
}

BYTE* CMediaType::ReallocFormatBuffer(ULONG length) {
  if (!length) {
    ResetFormatBuffer();
    return nullptr;
  }
  auto* p = static_cast<BYTE*>(dshow::TaskMemAlloc(length));
  std::memset(p, 0, length);
  // Must run before the reset, which frees the old bytes and zeroes cbFormat. Growing from 40 to
  // 60 keeps 40 bytes and leaves 20 zeros; shrinking cuts the tail.
  if (pbFormat) std::memcpy(p, pbFormat, std::min(length, cbFormat));
  ResetFormatBuffer();
  pbFormat = p;
  cbFormat = length;
  return pbFormat;
}

void CMediaType::ResetFormatBuffer() {
  if (pbFormat) dshow::TaskMemFree(pbFormat);
  pbFormat = nullptr;
  cbFormat = 0;
}

bool CMediaType::MatchesPartial(const CMediaType* partial) const { return MediaTypeMatchesPartial(*this, *partial); }
bool CMediaType::IsPartiallySpecified() const {
  return majortype == GUID_NULL || subtype == GUID_NULL || formattype == GUID_NULL;
}
