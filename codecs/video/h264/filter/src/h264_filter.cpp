/*
 * Turns H.264 samples into YUY2 pictures through the TARN264 decoder. Receive brings a sample to
 * start-code form, holds it back until a sequence parameter set has been seen and feeds it on in
 * chunks. DecodeChunk draws access units out of the splitter, DecodeUnit decodes them, and
 * DeliverPicture packs and sends the result, calling ChangeOutputSize first when the picture size
 * differs. The decoder handle lives from StartStreaming to StopStreaming, and samples outside that
 * span are ignored. Settings are guarded by settingsLock_, with the deblocking mode mirrored in an
 * atomic that decoding reads without the lock.
 */
#include "h264_filter.h"

#include <algorithm>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "stream_helpers.h"
#include "tarn264/tarn264.h"

namespace tarn264 {

namespace {

// The most bytes given to the splitter in one call: a sample of 5000 bytes goes in as 2048, 2048
// and 904.
constexpr int32_t kChunk = 2048;
// Converted (length-prefixed) samples above this size are cut: the decoder's splitter holds
// no larger access unit anyway.
constexpr size_t kStagingLimit = 4 * 1048576;
// In units of 100 ns, so about 33.37 ms or 29.97 frames per second; used when a format gives no
// positive duration.
constexpr REFERENCE_TIME kDefaultDuration = 333667;
constexpr DWORD kInterlaceFlags = 0x81;
// An access unit delimiter: closes the last access unit in the splitter at end of stream.
constexpr uint8_t kDelimiter[] = {0, 0, 0, 1, 9, 0xF0};

constexpr GUID kFourcc(char a, char b, char c, char d) { return fourcc_guid(make_fourcc(a, b, c, d)); }
// The character codes compare byte for byte, so upper and lower case spellings need entries of
// their own.
const GUID kH264Subtypes[] = {kFourcc('H', '2', '6', '4'), kFourcc('X', '2', '6', '4'), kFourcc('h', '2', '6', '4'),
                              kFourcc('x', '2', '6', '4'), kFourcc('A', 'V', 'C', '1'), kFourcc('a', 'v', 'c', '1'),
                              MEDIASUBTYPE_H264_DEMUX};

// Samples of these subtypes carry length-prefixed units, which Receive rewrites with start codes
// before the decoder sees them.
bool IsAvc1(const GUID& g) { return g == kFourcc('A', 'V', 'C', '1') || g == kFourcc('a', 'v', 'c', '1'); }

// Size of a YUY2 bitmap (rows rounded to 4 bytes).
LONG BitmapSize(int w, int h) { return ((w * 16 + 31) / 32 * 4) * h; }

// Views the format block of a media type as T, or gives null when the type differs or the block is
// shorter than minSize. The pointer leads into the block of mt itself, so it must not outlive it.
template <class T>
T* FormatAs(const AM_MEDIA_TYPE& mt, const GUID& type, size_t minSize) {
  if (mt.formattype != type || !mt.pbFormat || mt.cbFormat < minSize) return nullptr;
  return reinterpret_cast<T*>(mt.pbFormat);
}

}  // namespace

// ---- output pin ----
CTestTarn264DecOutputPin::CTestTarn264DecOutputPin(CTestTarn264DecFilter* filter, HRESULT* phr)
    : CTransformOutputPin("Tarn264 output pin", filter, phr, u"Out"), filter_(filter) {}

HRESULT CTestTarn264DecOutputPin::QueryId(LPWSTR* Id) {
  if (!Id) return E_POINTER;
  *Id = dshow::TaskStrDup(u"Out");
  return *Id ? S_OK : E_OUTOFMEMORY;
}

HRESULT CTestTarn264DecOutputPin::QueryAccept(const AM_MEDIA_TYPE* pmt) {
  if (!pmt) return E_POINTER;
  CMediaType mt(*pmt);
  // Any result but S_OK, errors included, is reported as a plain refusal.
  if (CheckMediaType(&mt) != S_OK) return S_FALSE;
  // A renderer proposing its own stride: take the type, and with it the row pitch.
  CAutoLock l(m_pLock);
  return SUCCEEDED(SetMediaType(&mt)) ? S_OK : S_FALSE;
}

// ---- filter ----
CUnknown* CTestTarn264DecFilter::CreateInstance(IUnknown* outer, HRESULT* phr) {
  // The non-throwing new gives null when memory runs out, which is reported through phr instead of
  // an exception crossing the COM boundary.
  auto* f = new (std::nothrow) CTestTarn264DecFilter(outer, phr);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

CTestTarn264DecFilter::CTestTarn264DecFilter(IUnknown* outer, HRESULT*)
    : CTransformFilter("Tarn264 H.264 Decoder", outer, CLSID_Tarn264Decoder),
      CPersistStream(outer, nullptr),
      deblock_(settings_.DeblockMode()) {
  SetFrameDuration(kDefaultDuration);
}

CTestTarn264DecFilter::~CTestTarn264DecFilter() {
  // Covers a filter destroyed while it still holds a decoder; after StopStreaming the handle is
  // null and nothing is closed twice.
  if (decoder_) TARN264_Close(decoder_);
}

HRESULT CTestTarn264DecFilter::NonDelegatingQueryInterface(REFIID riid, void** ppv) {
  if (!ppv) return E_POINTER;
  if (riid == IID_IProp) return GetInterface(static_cast<IProp*>(this), ppv);
  if (riid == IID_ISpecifyPropertyPages) return GetInterface(static_cast<ISpecifyPropertyPages*>(this), ppv);
  if (riid == IID_IPersistStream) return GetInterface(static_cast<IPersistStream*>(this), ppv);
  if (riid == IID_IKsPropertySet) return GetInterface(static_cast<IKsPropertySet*>(this), ppv);
  if (riid == IID_IVideoDec) return GetInterface(static_cast<IVideoDec*>(this), ppv);
  return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
}

CBasePin* CTestTarn264DecFilter::GetPin(int n) {
  // Both pins are made together on the first call, whichever index is asked for. If the output pin
  // cannot be allocated the input pin is deleted again, so a later call starts afresh and no
  // half-built pair remains.
  if (!m_pInput) {
    HRESULT hr = S_OK;
    m_pInput = new (std::nothrow) CTransformInputPin("Tarn264 input pin", this, &hr, u"In");
    if (!m_pInput) return nullptr;
    m_pOutput = new (std::nothrow) CTestTarn264DecOutputPin(this, &hr);
    if (!m_pOutput) {
      delete m_pInput;
      m_pInput = nullptr;
      return nullptr;
    }
  }
  return n == 0 ? static_cast<CBasePin*>(m_pInput) : n == 1 ? static_cast<CBasePin*>(m_pOutput) : nullptr;
}

// Keeps duration, rate and timing step in agreement: 400000 gives 25 frames per second, while zero
// or a negative value falls back to the default and so avoids a division by zero.
void CTestTarn264DecFilter::SetFrameDuration(REFERENCE_TIME d) {
  frameDuration_ = d > 0 ? d : kDefaultDuration;
  frameRate_ = static_cast<float>(10000000.0 / static_cast<double>(frameDuration_));
  timingDuration_ = frameDuration_;
}

// Judges major type and subtype only. The format block is read later by SetMediaType, which copes
// with one it does not recognise.
HRESULT CTestTarn264DecFilter::CheckInputType(const CMediaType* mtIn) {
  if (!mtIn) return E_POINTER;
  if (mtIn->majortype != MEDIATYPE_Video) return E_INVALIDARG;
  // MPEG-2 video is not H.264: decoding it as such only makes garbage.
  if (mtIn->subtype == MEDIASUBTYPE_MPEG2_VIDEO) return E_FAIL;
  if (std::find(std::begin(kH264Subtypes), std::end(kH264Subtypes), mtIn->subtype) == std::end(kH264Subtypes))
    return E_FAIL;
  return S_OK;
}

// For the output pin only the row pitch is taken. For the input pin the format supplies duration,
// aspect ratio, picture size, NAL length size and parameter sets, which Receive and GetMediaType
// use afterwards.
HRESULT CTestTarn264DecFilter::SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) {
  if (dir == PINDIR_OUTPUT) {
    pitch_ = PitchOf(*pmt);
    return S_OK;
  }
  // A new input type during streaming is accepted but changes nothing here, so the conversion
  // state Receive relies on stays as it was.
  if (!IsStopped()) return S_OK;
  avc1_ = IsAvc1(pmt->subtype);
  // Four bytes unless an MPEG-2 format block says 1, 2 or 4; any other dwFlags value keeps this
  // default. Old parameter sets go too, so they cannot leak into a new connection.
  nalLengthSize_ = 4;
  parameterSets_.clear();
  const BITMAPINFOHEADER* bmi = nullptr;
  // This format has no aspect ratio fields, so 4:3 is assumed.
  if (auto* vih = FormatAs<const VIDEOINFOHEADER>(*pmt, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER))) {
    bmi = &vih->bmiHeader;
    SetFrameDuration(vih->AvgTimePerFrame);
    aspectX_ = 4;
    aspectY_ = 3;
  } else {
    const VIDEOINFOHEADER2* vih2 = FormatAs<const VIDEOINFOHEADER2>(*pmt, FORMAT_VideoInfo2, sizeof(VIDEOINFOHEADER2));
    // The sequence header is a variable-length tail, so the block is measured up to its start;
    // comparing with sizeof would refuse a block with an empty tail.
    constexpr size_t kMpeg2Head = offsetof(MPEG2VIDEOINFO, dwSequenceHeader);
    if (auto* m2 = FormatAs<const MPEG2VIDEOINFO>(*pmt, FORMAT_MPEG2Video, kMpeg2Head)) {
      vih2 = &m2->hdr;
      size_t avail = pmt->cbFormat - kMpeg2Head;
      // The declared length is limited to the bytes really present: 60 declared with 40 in the
      // block reads 40.
      size_t n = std::min<size_t>(m2->cbSequenceHeader, avail);
      if (n > 10) parameterSets_ = ParameterSetsToStartCodes(pmt->pbFormat + kMpeg2Head, n);
      if (m2->dwFlags == 1 || m2->dwFlags == 2 || m2->dwFlags == 4) nalLengthSize_ = static_cast<int>(m2->dwFlags);
    }
    if (vih2) {
      bmi = &vih2->bmiHeader;
      SetFrameDuration(vih2->AvgTimePerFrame);
      // A ratio with a zero in either part is unusable, so the previous one is kept.
      if (vih2->dwPictAspectRatioX && vih2->dwPictAspectRatioY) {
        aspectX_ = static_cast<LONG>(vih2->dwPictAspectRatioX);
        aspectY_ = static_cast<LONG>(vih2->dwPictAspectRatioY);
      }
    }
  }
  // A negative height marks a top-down bitmap, hence the absolute value. Sizes that are zero or
  // beyond 8192 leave the previous size in place until the decoder reports the real one.
  if (bmi && bmi->biWidth > 0 && bmi->biWidth <= 8192 && bmi->biHeight != 0 && std::abs(bmi->biHeight) <= 8192) {
    width_ = bmi->biWidth;
    height_ = std::abs(bmi->biHeight);
  }
  return S_OK;
}

HRESULT CTestTarn264DecFilter::CheckTransform(const CMediaType*, const CMediaType* mtOut) {
  if (!mtOut || mtOut->majortype != MEDIATYPE_Video) return VFW_E_TYPE_NOT_ACCEPTED;
  if (mtOut->formattype != FORMAT_VideoInfo && mtOut->formattype != FORMAT_VideoInfo2) return VFW_E_TYPE_NOT_ACCEPTED;
  // Pictures are written as YUY2 and nothing else, and only into a format that says how wide.
  if (mtOut->subtype != MEDIASUBTYPE_YUY2 || PitchOf(*mtOut) <= 0) return VFW_E_TYPE_NOT_ACCEPTED;
  return S_OK;
}

HRESULT CTestTarn264DecFilter::GetMediaType(int iPosition, CMediaType* mt) {
  // A single type is offered, at position 0, and only once a picture size is known.
  if (iPosition < 0) return E_INVALIDARG;
  if (iPosition > 0) return VFW_S_NO_MORE_ITEMS;
  if (width_ <= 0 || height_ <= 0) return E_FAIL;
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(&MEDIASUBTYPE_YUY2);
  mt->SetFormatType(&FORMAT_VideoInfo2);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER2*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  if (!vih) return E_OUTOFMEMORY;
  // Fields not assigned below, such as rcSource and the bit rate, must read as zero.
  std::memset(vih, 0, sizeof *vih);
  vih->rcTarget = {0, 0, width_, height_};
  vih->dwInterlaceFlags = kInterlaceFlags;
  vih->dwPictAspectRatioX = static_cast<DWORD>(aspectX_);
  vih->dwPictAspectRatioY = static_cast<DWORD>(aspectY_);
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = width_;
  vih->bmiHeader.biHeight = height_;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = 16;
  vih->bmiHeader.biCompression = make_fourcc('Y', 'U', 'Y', '2');
  vih->bmiHeader.biSizeImage = static_cast<DWORD>(BitmapSize(width_, height_));
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(vih->bmiHeader.biSizeImage);
  return S_OK;
}

// Bytes per row, rounded up to a multiple of 4, or 0 when the format gives no usable width. A 719
// pixel row at 16 bits takes 1438 bytes and becomes 1440. CheckTransform treats 0 as a reason to
// refuse the type.
LONG CTestTarn264DecFilter::PitchOf(const AM_MEDIA_TYPE& mt) {
  const BITMAPINFOHEADER* bmi = nullptr;
  if (auto* v = FormatAs<const VIDEOINFOHEADER>(mt, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER)))
    bmi = &v->bmiHeader;
  else if (auto* v2 = FormatAs<const VIDEOINFOHEADER2>(mt, FORMAT_VideoInfo2, sizeof(VIDEOINFOHEADER2)))
    bmi = &v2->bmiHeader;
  if (!bmi || bmi->biWidth <= 0 || bmi->biWidth > 65536 || bmi->biBitCount == 0) return 0;
  // Worked out in 64 bits because width times bit count can exceed 32 bits; with the width limit
  // above, the row itself still fits a LONG.
  int64_t row = (int64_t{bmi->biWidth} * bmi->biBitCount + 7) / 8;
  return static_cast<LONG>((row + 3) & ~int64_t{3});
}

HRESULT CTestTarn264DecFilter::DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) {
  const CMediaType& mt = m_pOutput->CurrentMediaType();
  // The renderer's stride may be wider than the picture, so the larger size wins: 1920x1080 needs
  // 4147200 bytes packed tight, but 4423680 at a pitch of 4096.
  LONG size = static_cast<LONG>(mt.GetSampleSize());
  LONG need = PitchOf(mt) * height_;
  size = std::max(size, need);
  if (size <= 0) return E_INVALIDARG;
  ALLOCATOR_PROPERTIES want{1, size, 1, 0}, got{};
  HRESULT hr = alloc->SetProperties(&want, &got);
  if (FAILED(hr)) return hr;
  // An allocator may succeed and still grant less than was asked for, so the granted values are
  // checked as well.
  if (got.cbBuffer < size || got.cBuffers < 1) return E_INVALIDARG;
  return S_OK;
}

// Opens a new decoder and returns the stream state to its beginning. The decoding mode is read
// only here, so a change made while running takes effect at the next start.
HRESULT CTestTarn264DecFilter::StartStreaming() {
  outputTime_ = 0;
  late_ = 0;
  uint32_t mode;
  {
    // The lock covers just the copy of the mode and is not held while the decoder opens.
    std::lock_guard lk(settingsLock_);
    mode = settings_.DecodingMode();
  }
  if (decoder_) TARN264_Close(decoder_);
  decoder_ = TARN264_Open(static_cast<int32_t>(mode), nullptr, 0, 0);
  waitForSps_ = true;
  gate_.clear();
  // Has the format's own parameter sets sent again ahead of the first sample, since a new decoder
  // knows none.
  parameterSetsPending_ = !parameterSets_.empty();
  typeChanged_ = false;
  return decoder_ ? S_OK : E_FAIL;
}

HRESULT CTestTarn264DecFilter::StopStreaming() {
  outputTime_ = 0;
  {
    // Saving and refreshing the atomic under one lock keeps a concurrent SetDeblockMode from
    // slipping between the two.
    std::lock_guard lk(settingsLock_);
    settings_.Save();
    deblock_ = settings_.DeblockMode();
  }
  if (decoder_) TARN264_Close(decoder_);
  decoder_ = nullptr;
  return S_OK;
}

HRESULT CTestTarn264DecFilter::AlterQuality(Quality q) {
  // Remember how late the renderer is, for the drop mode of the next access units; the
  // message still goes upstream.
  late_ = q.Late;
  return S_FALSE;
}

HRESULT CTestTarn264DecFilter::GetValue(int32_t index, int32_t* value) {
  if (!value) return E_POINTER;
  // An index not listed leaves *value untouched and still returns S_OK, so callers should set it
  // beforehand.
  switch (index) {
    case kVideoDecCodecType: *value = 2; break;
    case kVideoDecUseDxva: *value = 0; break;
    case kVideoDecOutputFormat: *value = 1; break;
    case kVideoDecDisplaySize: *value = 0; break;
    default: break;
  }
  return S_OK;
}

HRESULT CTestTarn264DecFilter::SetValue(int32_t index, const int32_t* value) {
  if (!value) return E_POINTER;
  // Only the playback rate is stored, and DropFlags reads it for the next access unit; other
  // indexes are accepted and ignored.
  if (index == kVideoDecPlaybackRate) playbackRate_ = *value;
  return S_OK;
}

uint32_t CTestTarn264DecFilter::DropFlags() const {
  if (playbackRate_ > 1) return TARN264_DROP_NON_I;  // fast forward: intra pictures only
  // Lateness is measured in frame durations, largest limit first, as a smaller one tested earlier
  // would hide the rest. At 400000 (40 ms) the steps lie above 600 ms, 120 ms and 40 ms; exactly
  // 40 ms late still drops nothing by lateness.
  REFERENCE_TIME late = late_, d = timingDuration_;
  if (late > 15 * d) return TARN264_DROP_NON_I;
  if (late > 3 * d) return TARN264_DROP_NONREF_B;
  if (late > d) return TARN264_DROP_HALF_NONREF_B;
  return 0x10;
}

HRESULT CTestTarn264DecFilter::Receive(IMediaSample* sample) {
  LONG len = sample->GetActualDataLength();
  // An empty sample, or one arriving with no decoder open, is swallowed without stopping the
  // source.
  if (len <= 0 || !decoder_) return S_OK;
  BYTE* p = nullptr;
  HRESULT hr = sample->GetPointer(&p);
  if (FAILED(hr)) return hr;
  // After a break the old bytes do not continue into the new ones, so the splitter is reset and
  // the stream must show a sequence parameter set again.
  if (sample->IsDiscontinuity() == S_OK) {
    TARN264_Reset(decoder_);
    waitForSps_ = true;
    gate_.clear();
    parameterSetsPending_ = !parameterSets_.empty();
  }
  const uint8_t* data = p;
  size_t n = static_cast<size_t>(len);
  if (avc1_ || parameterSetsPending_) {
    // The parameter sets of the format go in front of the first sample (and again after a
    // break), so the decoder and the gate below see them.
    staging_.clear();
    // Assignment rather than appending: the parameter sets come first and the sample's own bytes
    // are added behind them.
    if (parameterSetsPending_) staging_ = parameterSets_;
    if (avc1_) {
      // A length running past the sample ends it: the units before it still go on.
      LengthPrefixedToStartCodes(p, n, nalLengthSize_, staging_, kStagingLimit);
    } else {
      staging_.insert(staging_.end(), p, p + n);
    }
    data = staging_.data();
    n = staging_.size();
  }
  if (waitForSps_) {
    // The parameter set may begin in an earlier, dropped sample: its last bytes stay in front.
    gate_.insert(gate_.end(), data, data + n);
    if (!HasSequenceParameterSet(gate_.data(), gate_.size())) {
      // Three bytes are the length of the start code 00 00 01. If a sample ends with it and the
      // next begins with the parameter set's type byte, the two still meet in gate_. Shorter
      // content is kept whole.
      gate_.erase(gate_.begin(), gate_.end() - static_cast<ptrdiff_t>(std::min<size_t>(3, gate_.size())));
      return S_OK;
    }
    waitForSps_ = false;
    // The swap hands the gathered bytes to staging_ without a copy. data may have pointed into the
    // old staging_, so it must be set again before use.
    staging_.swap(gate_);
    gate_.clear();
    data = staging_.data();
    n = staging_.size();
  }
  // Cleared only once the gate has let data through; until then each sample gets the format's
  // parameter sets in front.
  parameterSetsPending_ = false;
  inputHasTime_ = false;
  if (sample->IsSyncPoint() == S_OK) {
    REFERENCE_TIME s = 0, e = 0;
    // A sync point without a time brings none (not the time 0).
    if (SUCCEEDED(sample->GetTime(&s, &e))) {
      inputHasTime_ = true;
      inputStart_ = s;
    }
  }
  for (size_t off = 0; off < n; off += kChunk) {
    int32_t c = static_cast<int32_t>(std::min<size_t>(kChunk, n - off));
    // Only the first chunk carries the sample's time, because DecodeChunk clears it on entry. A
    // failure abandons the rest of the sample.
    hr = DecodeChunk(data + off, c);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CTestTarn264DecFilter::DecodeChunk(const uint8_t* data, int32_t length) {
  bool hasTime = inputHasTime_;
  auto t = static_cast<uint64_t>(inputStart_);
  // The time is used up here, so later chunks, and the delimiter sent at end of stream, do not
  // repeat it.
  inputHasTime_ = false;
  inputStart_ = 0;
  const uint8_t* au = nullptr;
  int32_t auLen = 0, auHasTime = 0;
  uint32_t auTime[2] = {0, 0};
  // Every access unit the chunk completes is decoded now, so the splitter never falls behind.
  bool first = true;
  // The chunk is passed on the first call only; further calls pass null and fetch what is already
  // buffered, as passing it again would feed the same bytes twice. The 64-bit time travels as low
  // and high halves.
  while (TARN264_CheckFrame(decoder_, first ? data : nullptr, first ? length : 0, first && hasTime ? 1 : 0,
                            static_cast<uint32_t>(t), static_cast<uint32_t>(t >> 32), &au, &auLen, &auHasTime,
                            auTime)) {
    first = false;
    HRESULT hr = DecodeUnit(au, auLen, auHasTime, auTime);
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT CTestTarn264DecFilter::DecodeUnit(const uint8_t* au, int32_t len, int32_t hasTime, const uint32_t* time) {
  // Put together anew for each access unit, so a changed deblocking mode or lateness acts from the
  // next unit on without restarting.
  uint32_t flags = deblock_.load(std::memory_order_relaxed) | DropFlags();
  TARN264_Decode(decoder_, au, len, hasTime, time[0], time[1], flags);
  // A unit need not yield a picture, for instance when it is dropped or held for reordering; that
  // is not an error.
  if (!*static_cast<int32_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_HAS_PICTURE))) return S_OK;
  return DeliverPicture();
}

HRESULT CTestTarn264DecFilter::DeliverPicture() {
  int w = *static_cast<int32_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_WIDTH));
  int h = *static_cast<int32_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_HEIGHT));
  if (w <= 0 || h <= 0) return S_OK;
  // Must come before a buffer is requested, because the change may decommit the allocator and
  // replace its buffer with a larger one.
  if (w != width_ || h != height_) {
    HRESULT hr = ChangeOutputSize(w, h);
    if (FAILED(hr)) return hr;
  }
  IMediaSample* out = nullptr;
  HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
  if (FAILED(hr)) return hr;
  if (!out) return S_OK;
  BYTE* buf = nullptr;
  if (FAILED(out->GetPointer(&buf)) || !buf) {
    out->Release();
    return S_OK;
  }
  LONG pitch = pitch_;
  // A pitch too small for the picture would make rows overlap, so the picture's own row rounded up
  // to 4 bytes is used: width 719 gives 1440.
  if (pitch < w * 2) pitch = (w * 2 + 3) & ~3;
  // The last row needs only its pixels, not its padding: 1920x1080 at pitch 4096 needs 4096 * 1079
  // + 3840 = 4423424 bytes.
  int64_t need = int64_t{pitch} * (h - 1) + int64_t{w} * 2;
  if (need > out->GetSize()) {
    // The buffer does not hold the picture at this pitch: drop it rather than write past.
    out->Release();
    return S_OK;
  }
  int stride = *static_cast<int32_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_STRIDE));
  packer_.Pack(static_cast<const uint8_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_Y)),
               static_cast<const uint8_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_CB)),
               static_cast<const uint8_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_CR)), stride, stride / 2, w, h, buf,
               pitch);
  // Limited to the buffer size, since the check above lets through a buffer without the last row's
  // padding.
  out->SetActualDataLength(static_cast<LONG>(std::min<int64_t>(int64_t{pitch} * h, out->GetSize())));
  if (*static_cast<int32_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_HAS_TIME)))
    outputTime_ = *static_cast<int64_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_TIME));
  // A picture without a time of its own continues from the one before: after 1000000 with a step
  // of 400000 it gets 1400000. Start and end are the same value.
  REFERENCE_TIME t = outputTime_;
  out->SetSyncPoint(TRUE);
  out->SetTime(&t, &t);
  outputTime_ += timingDuration_;
  ComPtr<IMediaSample2> s2;
  if (SUCCEEDED(out->QueryInterface(IID_IMediaSample2, s2.put_void())) && s2) {
    AM_SAMPLE2_PROPERTIES props{};
    // The properties are read first and written back whole, so that only the type-specific flags
    // change. A sample without this interface goes out as it is.
    if (SUCCEEDED(s2->GetProperties(sizeof props, reinterpret_cast<BYTE*>(&props)))) {
      props.dwTypeSpecificFlags = AM_VIDEO_FLAG_FIELD1FIRST;
      s2->SetProperties(sizeof props, reinterpret_cast<const BYTE*>(&props));
    }
  }
  // The new type rides on the first picture delivered after a size change. If that picture is
  // dropped earlier, the flag stays set for the next one.
  if (typeChanged_) {
    out->SetMediaType(&m_pOutput->CurrentMediaType());
    typeChanged_ = false;
  }
  m_pOutput->Deliver(out);
  out->Release();
  return S_OK;
}

HRESULT CTestTarn264DecFilter::ChangeOutputSize(int w, int h) {
  // Stored before the type is built, because GetMediaType in the fallback below reads these
  // fields.
  width_ = w;
  height_ = h;
  aspectX_ = *static_cast<int32_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_ASPECT_X));
  aspectY_ = *static_cast<int32_t*>(TARN264_QueryInfo(decoder_, TARN264_Q_ASPECT_Y));
  IPin* peer = m_pOutput->GetConnected();
  if (!peer) return VFW_E_NOT_CONNECTED;
  // The flush clears out what the peer still holds in the old size before the connection changes
  // under it.
  HRESULT hr = peer->BeginFlush();
  if (FAILED(hr)) return hr;
  hr = peer->EndFlush();
  if (FAILED(hr)) return hr;

  AM_MEDIA_TYPE cur{};
  hr = peer->ConnectionMediaType(&cur);
  if (FAILED(hr)) return hr;
  // CMediaType takes its own copy, so the format block handed out by the peer can be freed at
  // once.
  CMediaType mt(cur);
  FreeMediaType(cur);
  LONG size = BitmapSize(w, h);
  RECT r{0, 0, w, h};
  // The peer's current type is patched rather than rebuilt, which keeps the fields not named here.
  // The width is replaced too, so a wider stride proposed earlier gives way to the picture width.
  if (auto* v2 = FormatAs<VIDEOINFOHEADER2>(mt, FORMAT_VideoInfo2, sizeof(VIDEOINFOHEADER2))) {
    v2->rcSource = r;
    v2->rcTarget = r;
    v2->dwPictAspectRatioX = static_cast<DWORD>(aspectX_);
    v2->dwPictAspectRatioY = static_cast<DWORD>(aspectY_);
    v2->dwInterlaceFlags = kInterlaceFlags;
    v2->bmiHeader.biWidth = w;
    v2->bmiHeader.biHeight = h;
    v2->bmiHeader.biSizeImage = static_cast<DWORD>(size);
  } else if (auto* v = FormatAs<VIDEOINFOHEADER>(mt, FORMAT_VideoInfo, sizeof(VIDEOINFOHEADER))) {
    v->rcSource = r;
    v->rcTarget = r;
    v->bmiHeader.biWidth = w;
    v->bmiHeader.biHeight = h;
    v->bmiHeader.biSizeImage = static_cast<DWORD>(size);
  } else {
    hr = GetMediaType(0, &mt);
    if (FAILED(hr)) return hr;
  }
  mt.SetSampleSize(static_cast<ULONG>(size));
  // Offers the new type over the existing connection; our own pin takes it only after the peer has
  // agreed.
  hr = peer->ReceiveConnection(m_pOutput, &mt);
  if (FAILED(hr)) return hr;
  m_pOutput->SetMediaType(&mt);
  // The one output buffer grows with the picture.
  if (IMemAllocator* a = m_pOutput->Allocator()) {
    ALLOCATOR_PROPERTIES props{};
    a->GetProperties(&props);
    // The allocator is only ever enlarged. It has to be decommitted first, as properties cannot be
    // changed while buffers are committed.
    if (props.cbBuffer < size) {
      a->Decommit();
      ALLOCATOR_PROPERTIES want{std::max<LONG>(1, props.cBuffers), size, std::max<LONG>(1, props.cbAlign),
                                props.cbPrefix},
          got{};
      hr = a->SetProperties(&want, &got);
      if (FAILED(hr)) return hr;
      hr = a->Commit();
      if (FAILED(hr)) return hr;
    }
  }
  typeChanged_ = true;
  return S_OK;
}

HRESULT CTestTarn264DecFilter::EndOfStream() {
  if (decoder_) {
    // Close the access unit still in the splitter, then take every picture the decoder holds.
    HRESULT hr = DecodeChunk(kDelimiter, sizeof kDelimiter);
    while (SUCCEEDED(hr) && TARN264_Drain(decoder_)) hr = DeliverPicture();
  }
  // Sent after the remaining pictures so that none follows the end, and also when decoding failed
  // or no decoder is open, so that the graph can still complete.
  return m_pOutput->DeliverEndOfStream();
}

// Only passes the flush on; the decoder is cleared in EndFlush, under the receive lock.
HRESULT CTestTarn264DecFilter::BeginFlush() { return m_pOutput->DeliverBeginFlush(); }

HRESULT CTestTarn264DecFilter::EndFlush() {
  {
    // Held while the decoder is reset and emptied, so that this cannot overlap work done under the
    // same lock, and released before the flush end goes downstream.
    CAutoLock lr(&m_csReceive);
    outputTime_ = 0;
    if (decoder_) {
      TARN264_Reset(decoder_);
      // Pictures held for reordering belong before the flush: let them go undelivered.
      while (TARN264_Drain(decoder_)) {
      }
    }
  }
  return m_pOutput->DeliverEndFlush();
}

// ---- ISpecifyPropertyPages ----
HRESULT CTestTarn264DecFilter::GetPages(CAUUID* pPages) {
  if (!pPages) return E_POINTER;
  pPages->cElems = 1;
  // The array is task memory, which the caller frees. On failure the count returns to 0 so that
  // nobody walks a null array.
  pPages->pElems = static_cast<GUID*>(dshow::TaskMemAlloc(sizeof(GUID)));
  if (!pPages->pElems) {
    pPages->cElems = 0;
    return E_OUTOFMEMORY;
  }
  pPages->pElems[0] = CLSID_H264PropertyPage;
  return S_OK;
}

// ---- IProp ----
HRESULT CTestTarn264DecFilter::GetDecodingMode(DWORD* mode) {
  if (!mode) return E_POINTER;
  std::lock_guard lk(settingsLock_);
  *mode = settings_.DecodingMode();
  return S_OK;
}

// Saves the mode at once, but a running decoder keeps its own until StartStreaming opens the next
// one.
HRESULT CTestTarn264DecFilter::SetDecodingMode(DWORD mode) {
  std::lock_guard lk(settingsLock_);
  settings_.SetDecodingMode(mode);
  settings_.Save();
  SetDirty(TRUE);
  return S_OK;
}

HRESULT CTestTarn264DecFilter::GetDeblockMode(DWORD* mode) {
  if (!mode) return E_POINTER;
  *mode = deblock_;
  return S_OK;
}

HRESULT CTestTarn264DecFilter::SetDeblockMode(DWORD mode) {
  std::lock_guard lk(settingsLock_);
  settings_.SetDeblockMode(mode);
  settings_.Save();
  // Read back from the settings instead of copying the argument, so that decoding uses the value
  // the settings actually hold.
  deblock_ = settings_.DeblockMode();
  SetDirty(TRUE);
  return S_OK;
}

// ---- IPersistStream ----
HRESULT CTestTarn264DecFilter::WriteToStream(IStream* stream) {
  std::lock_guard lk(settingsLock_);
  // Two integers, decoding mode first and then deblocking mode; the second is not written when the
  // first fails.
  HRESULT hr = WriteInt(stream, static_cast<int>(settings_.DecodingMode()));
  if (SUCCEEDED(hr)) hr = WriteInt(stream, static_cast<int>(deblock_.load()));
  return hr;
}

HRESULT CTestTarn264DecFilter::ReadFromStream(IStream*) {
  // The settings themselves come from the settings file, which every change keeps current.
  std::lock_guard lk(settingsLock_);
  // The integers in the stream are left unread, and the atomic is refreshed so that it matches the
  // loaded settings.
  settings_.Load();
  deblock_ = settings_.DeblockMode();
  return S_OK;
}

// ---- IKsPropertySet ----
HRESULT CTestTarn264DecFilter::Set(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD) {
  // The rate-change set is acknowledged without looking at the property or its data.
  return set == AM_KSPROPSETID_TSRateChange ? S_OK : E_PROP_SET_UNSUPPORTED;
}

HRESULT CTestTarn264DecFilter::Get(REFGUID set, DWORD, LPVOID, DWORD, LPVOID, DWORD, DWORD* returned) {
  if (set != AM_KSPROPSETID_TSRateChange) return E_PROP_SET_UNSUPPORTED;
  // Reports zero bytes, as nothing is written to the caller's buffer.
  if (returned) *returned = 0;
  return S_OK;
}

HRESULT CTestTarn264DecFilter::QuerySupported(REFGUID set, DWORD, DWORD* support) {
  if (set != AM_KSPROPSETID_TSRateChange && set != AM_KSPROPSETID_DVD_RateChange) return E_PROP_SET_UNSUPPORTED;
  if (support) *support = KSPROPERTY_SUPPORT_GET | KSPROPERTY_SUPPORT_SET;
  return S_OK;
}

}  // namespace tarn264
