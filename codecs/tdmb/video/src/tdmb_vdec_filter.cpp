/*
 * Runs the H.264 decoder inside a DirectShow graph. CheckInputType takes the first picture size
 * from the input format, GetMediaType offers YUY2 of that size, and SetMediaType derives the row
 * pitch from the agreed output type. While streaming, Receive feeds each sample to the decoder,
 * whose callback runs Deliver before Decode returns; Deliver renegotiates the output when the size
 * changes, then packs the picture into a downstream buffer and sends it. StartStreaming opens the
 * decoder that Receive depends on, and StopStreaming closes it.
 */
#include "tdmb/tdmb_vdec_filter.h"

#include <cstdio>
#include <cstring>

#include "win/debug.h"

namespace tdmb {

namespace {

constexpr DWORD kFourccs[] = {make_fourcc('H', '2', '6', '4'), make_fourcc('X', '2', '6', '4'),
                              make_fourcc('h', '2', '6', '4'), make_fourcc('x', '2', '6', '4'),
                              make_fourcc('V', 'S', 'S', 'H'), make_fourcc('v', 's', 's', 'h')};

// The bitmap header of a VIDEOINFOHEADER or VIDEOINFOHEADER2 type; false when the format
// block is missing or too short to hold it.
bool ReadBitmapHeader(const CMediaType& mt, BITMAPINFOHEADER& bmi) {
  // The two header structures hold the bitmap header at different offsets, so the format type
  // picks the offset and the minimum length together.
  size_t at = 0;
  if (mt.formattype == FORMAT_VideoInfo && mt.FormatLength() >= sizeof(VIDEOINFOHEADER))
    at = offsetof(VIDEOINFOHEADER, bmiHeader);
  else if (mt.formattype == FORMAT_VideoInfo2 && mt.FormatLength() >= sizeof(VIDEOINFOHEADER2))
    at = offsetof(VIDEOINFOHEADER2, bmiHeader);
  else
    return false;
  if (!mt.Format()) return false;
  std::memcpy(&bmi, mt.Format() + at, sizeof bmi);
  return true;
}

}  // namespace

CDMBVideoFilter::CDMBVideoFilter(IUnknown* outer) : CTransformFilter("Velmo DMB Video", outer, CLSID_VelmoDmbVideo) {}

CUnknown* CDMBVideoFilter::Create(LPUNKNOWN outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CDMBVideoFilter(outer);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

HRESULT CDMBVideoFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  // The class has two interface bases, so the cast picks the part of the object whose method table
  // belongs to IDMBVideoControl.
  if (riid == IID_IDMBVideoControl) return GetInterface(static_cast<IDMBVideoControl*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

HRESULT CDMBVideoFilter::SetParam(int32_t code, int32_t value) {
  char text[96];
  if (code == 0) {
    eventHandle_ = value;
    std::snprintf(text, sizeof text, "[QUILDO]: Video Filter: Set Event Handle( %d )\n", value);
    OutputDebugStringA(text);
  } else if (code == 1) {
    OutputDebugStringA("[QUILDO]: Video Filter: Re-initialize\n");
  }
  // Codes other than 0 and 1 are accepted too, without a trace line.
  return S_OK;
}

HRESULT CDMBVideoFilter::CheckInputType(const CMediaType* mt) {
  if (!mt || mt->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  bool known = false;
  for (DWORD f : kFourccs) known = known || mt->subtype == fourcc_guid(f);
  BITMAPINFOHEADER bmi{};
  if (!known || !ReadBitmapHeader(*mt, bmi)) return VFW_E_TYPE_NOT_ACCEPTED;
  // The size the output starts with; the stream's own size replaces it with the first picture.
  int w = bmi.biWidth, h = bmi.biHeight < 0 ? -bmi.biHeight : bmi.biHeight;
  // The product is taken in 64 bits because two large sides would overflow an int.
  if (w <= 0 || h <= 0 || int64_t{w} * h > CDmbVideoDecoder::kMaxLumaSamples) return VFW_E_TYPE_NOT_ACCEPTED;
  // The size is stored by the check itself, before any connection exists, and GetMediaType builds
  // its offer from it. A refused type leaves the earlier size in place.
  width_ = w;
  height_ = h;
  return S_OK;
}

HRESULT CDMBVideoFilter::GetMediaType(int position, CMediaType* mt) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  if (position < 0) return E_INVALIDARG;
  if (position > 0) return VFW_S_NO_MORE_ITEMS;
  VIDEOINFOHEADER vih{};
  vih.bmiHeader.biSize = 40;
  vih.bmiHeader.biWidth = width_;
  vih.bmiHeader.biHeight = height_;
  vih.bmiHeader.biPlanes = 1;
  vih.bmiHeader.biBitCount = 16;
  vih.bmiHeader.biCompression = make_fourcc('Y', 'U', 'Y', '2');
  // Rows are rounded up to whole pixel pairs: 5x3 gives 3 * 4 * 3 = 36 bytes, not 30.
  vih.bmiHeader.biSizeImage = static_cast<DWORD>(((width_ + 1) / 2) * 4 * height_);
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&MEDIASUBTYPE_YUY2);
  mt->SetFormatType(&FORMAT_VideoInfo);
  mt->SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(vih.bmiHeader.biSizeImage);
  return S_OK;
}

HRESULT CDMBVideoFilter::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) {
  if (!m_pInput || !m_pInput->IsConnected()) return E_UNEXPECTED;
  ALLOCATOR_PROPERTIES want = *props, got{};
  want.cBuffers = 1;
  // Room for the largest picture the decoder hands out, so that size changes need no new
  // allocator.
  want.cbBuffer = static_cast<LONG>(CDmbVideoDecoder::kMaxLumaSamples * 2);
  want.cbPrefix = 0;
  if (want.cbAlign <= 0) want.cbAlign = 1;
  HRESULT hr = alloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked, so the granted size is checked
  // as well.
  return got.cbBuffer < want.cbBuffer ? E_FAIL : S_OK;
}

// Row length in bytes, rounded up to a multiple of four: width 5 at 16 bits is 10 bytes, so 12.
// Returns 0 when the type has no usable bitmap header; Deliver then falls back to the packed row
// length.
LONG CDMBVideoFilter::PitchOf(const CMediaType& mt) {
  BITMAPINFOHEADER bmi{};
  if (!ReadBitmapHeader(mt, bmi) || bmi.biWidth <= 0 || bmi.biBitCount == 0) return 0;
  int64_t bytes = (int64_t{bmi.biBitCount} * bmi.biWidth + 7) / 8;
  return static_cast<LONG>((bytes + 3) & ~int64_t{3});
}

HRESULT CDMBVideoFilter::SetMediaType(PIN_DIRECTION dir, const CMediaType* mt) {
  if (dir == PINDIR_OUTPUT && mt) pitch_ = PitchOf(*mt);
  return S_OK;
}

HRESULT CDMBVideoFilter::StartStreaming() {
  // Pictures that arrive before the first timed sync point are stamped 0, not with a time from the
  // previous run.
  start_ = 0;
  discontinuityPending_ = false;
  return decoder_.Open() ? S_OK : E_FAIL;
}

HRESULT CDMBVideoFilter::StopStreaming() {
  decoder_.Close();
  return S_OK;
}

HRESULT CDMBVideoFilter::Receive(IMediaSample* sample) {
  BYTE* p = nullptr;
  if (FAILED(sample->GetPointer(&p)) || !p) return S_FALSE;
  LONG length = sample->GetActualDataLength();
  // The restart comes before decoding, so this sample is the first the new decoder sees. The flag
  // waits for the next output buffer, as this sample may yield no picture.
  if (sample->IsDiscontinuity() == S_OK) {
    decoder_.Close();
    decoder_.Open();
    discontinuityPending_ = true;
  }
  // Only sync points move start_; pictures from the samples in between repeat the last stored
  // time.
  if (sample->IsSyncPoint() == S_OK) {
    REFERENCE_TIME start = 0, stop = 0;
    if (SUCCEEDED(sample->GetTime(&start, &stop))) start_ = start;
  }
  // An empty sample has still had its discontinuity and time taken over above.
  if (length <= 0) return S_OK;
  if (!decoder_.Decode(p, static_cast<size_t>(length), [this](const PackedPicture& pic) { Deliver(pic); })) {
    // A decoder error drops the rest of the sample; the decoder starts afresh.
    decoder_.Close();
    decoder_.Open();
  }
  return S_OK;
}

HRESULT CDMBVideoFilter::Deliver(const PackedPicture& pic) {
  // The size members change only after the downstream pin has accepted the new type. After a
  // refusal they keep the old size, so the next picture makes the offer again.
  if (pic.width != width_ || pic.height != height_) {
    IPin* down = m_pOutput->GetConnected();
    if (!down) return E_FAIL;
    CMediaType mt(m_pOutput->CurrentMediaType());
    if (mt.formattype != FORMAT_VideoInfo || mt.FormatLength() < sizeof(VIDEOINFOHEADER)) return E_FAIL;
    VIDEOINFOHEADER vih;
    std::memcpy(&vih, mt.Format(), sizeof vih);
    vih.rcSource = RECT{0, 0, pic.width, pic.height};
    vih.rcTarget = RECT{0, 0, pic.width, pic.height};
    vih.bmiHeader.biWidth = pic.width;
    vih.bmiHeader.biHeight = pic.height;
    vih.bmiHeader.biSizeImage = static_cast<DWORD>(((pic.width + 1) / 2) * 4 * pic.height);
    mt.SetFormat(reinterpret_cast<const BYTE*>(&vih), sizeof vih);
    mt.SetSampleSize(vih.bmiHeader.biSizeImage);
    if (down->ReceiveConnection(m_pOutput, &mt) != S_OK) return E_FAIL;
    m_pOutput->SetMediaType(&mt);
    // Width goes in the low word and height in the high word: 176x144 becomes 0x009000B0.
    NotifyEvent(EC_VIDEO_SIZE_CHANGED, static_cast<LONG_PTR>((pic.height & 0xFFFF) << 16 | (pic.width & 0xFFFF)), 0);
    width_ = pic.width;
    height_ = pic.height;
    pitch_ = PitchOf(mt);
  }
  IMediaSample* out = nullptr;
  if (FAILED(m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0)) || !out) return S_FALSE;
  AM_MEDIA_TYPE* changed = nullptr;
  // The renderer can attach a new type to a buffer, for example a surface 384 pixels wide for a
  // 320-pixel picture, which makes the pitch 768. The pitch is kept in pitch_ because later
  // buffers may carry no type.
  if (out->GetMediaType(&changed) == S_OK && changed) {
    CMediaType renderer(*changed);
    LONG pitch = PitchOf(renderer);
    if (pitch > 0) pitch_ = pitch;
    // The type returned by the sample belongs to the caller, so it is freed once the pitch has
    // been read.
    DeleteMediaType(changed);
  }
  out->SetSyncPoint(TRUE);
  REFERENCE_TIME start = start_, stop = start_;
  out->SetTime(&start, &stop);
  BYTE* d = nullptr;
  HRESULT hr = S_FALSE;
  if (SUCCEEDED(out->GetPointer(&d)) && d) {
    out->SetDiscontinuity(discontinuityPending_ ? TRUE : FALSE);
    discontinuityPending_ = false;
    size_t rowBytes = static_cast<size_t>((pic.width + 1) / 2) * 4;
    size_t pitch = pitch_ > 0 ? static_cast<size_t>(pitch_) : rowBytes;
    // The final row counts without padding: 320x240 at pitch 768 gives 239 * 768 + 640 = 184192
    // bytes.
    size_t bytes = static_cast<size_t>(pic.height - 1) * pitch + rowBytes;
    if (PlanesToYuy2(pic, d, pitch, static_cast<size_t>(out->GetSize()))) {
      out->SetActualDataLength(static_cast<LONG>(bytes));
      hr = m_pOutput->Deliver(out);
    }
  }
  // Needed on the failure paths as well: DecideBufferSize asks for a single buffer, and one that
  // is never released would leave the next GetDeliveryBuffer waiting.
  out->Release();
  return hr;
}

}  // namespace tdmb
