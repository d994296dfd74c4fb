/*
 * Wraps libavcodec for the software video decoder filters and handles the uncompressed side of
 * their output. Opening a decoder runs Allocate, then the caller's settings, then Start; a failure
 * on the way goes through Close, so callers see either an open decoder or empty pointers. For
 * output, ImageBytes and WritePicture share one memory layout, luma first and chroma straight
 * after it, and must be changed together. MakeOutputType describes such a picture to the next
 * filter, and GrowAllocator enlarges the pin's buffers when pictures get bigger.
 */
#include "avvideo/avvideo.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "dshow/guids.h"

namespace dshow::avvideo {

// Closing first lets a decoder be opened again without leaking the earlier one. The context is
// left unopened here, because the caller's settings have to be in place before avcodec_open2.
bool Decoder::Allocate(AVCodecID id) {
  Close();
  const AVCodec* codec = avcodec_find_decoder(id);
  if (!codec) return false;
  ctx = avcodec_alloc_context3(codec);
  // Codecs libavcodec has no parser for (their samples come whole) leave it null.
  parser = av_parser_init(id);
  packet = av_packet_alloc();
  frame = av_frame_alloc();
  // The parser is left out of this test, since null is a valid result for it.
  if (!ctx || !packet || !frame) {
    Close();
    return false;
  }
  return true;
}

bool Decoder::Start(AVCodecID id) {
  if (avcodec_open2(ctx, ctx->codec, nullptr) < 0) {
    Close();
    return false;
  }
  // Set only once the codec is open, so ResetParser makes a parser for an open decoder and for
  // nothing else.
  id_ = id;
  return true;
}

// Works on a partly built decoder too, as the libavcodec free functions accept null. They also
// clear the pointers they are given; av_parser_close does not, so the parser is cleared by hand.
void Decoder::Close() {
  if (parser) av_parser_close(parser);
  parser = nullptr;
  avcodec_free_context(&ctx);
  av_packet_free(&packet);
  av_frame_free(&frame);
  id_ = AV_CODEC_ID_NONE;
}

// Drops the bytes the parser had gathered by replacing it. The codec context is not touched, so
// pictures the decoder itself holds stay there.
void Decoder::ResetParser() {
  if (parser) av_parser_close(parser);
  parser = id_ != AV_CODEC_ID_NONE ? av_parser_init(id_) : nullptr;
}

// The block's length is checked against the header its format type promises before the cast. The
// result points into the media type's own format block and is valid only as long as that block.
const BITMAPINFOHEADER* BitmapOf(const AM_MEDIA_TYPE& mt) {
  if (!mt.pbFormat) return nullptr;
  if (mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER))
    return &reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat)->bmiHeader;
  if (mt.formattype == FORMAT_VideoInfo2 && mt.cbFormat >= sizeof(VIDEOINFOHEADER2))
    return &reinterpret_cast<const VIDEOINFOHEADER2*>(mt.pbFormat)->bmiHeader;
  return nullptr;
}

int64_t ImageBytes(Layout layout, LONG pitch, int height) {
  if (layout == Layout::YUY2) return int64_t{pitch} * height;
  // Chroma is two planes of half the pitch, with the rows rounded up. Pitch 720 and height 480
  // give 345,600 + 2 x (360 x 240) = 518,400. The sum also fits NV12, whose single chroma plane
  // interleaves both at the full pitch.
  return int64_t{pitch} * height + 2 * (int64_t{pitch / 2} * ((height + 1) / 2));
}

HRESULT MakeOutputType(const PictureFormat& f, CMediaType* mt) {
  mt->SetType(&MEDIATYPE_Video);
  mt->SetSubtype(f.subtype);
  mt->SetFormatType(&FORMAT_VideoInfo2);
  auto* vih = reinterpret_cast<VIDEOINFOHEADER2*>(mt->AllocFormatBuffer(sizeof(VIDEOINFOHEADER2)));
  // The major type, subtype and format type are already set in the caller's object when this
  // fails.
  if (!vih) return E_OUTOFMEMORY;
  // Header fields not assigned below, such as the interlace flags and the bit rate, read as zero.
  std::memset(vih, 0, sizeof *vih);
  vih->rcSource = {0, 0, f.width, f.height};
  vih->rcTarget = vih->rcSource;
  vih->AvgTimePerFrame = f.duration;
  vih->dwPictAspectRatioX = f.aspectX;
  vih->dwPictAspectRatioY = f.aspectY;
  vih->bmiHeader.biSize = sizeof(BITMAPINFOHEADER);
  vih->bmiHeader.biWidth = f.width;
  vih->bmiHeader.biHeight = f.height;
  vih->bmiHeader.biPlanes = 1;
  vih->bmiHeader.biBitCount = f.bits;
  vih->bmiHeader.biCompression = f.fourcc;
  vih->bmiHeader.biSizeImage = f.imageBytes;
  mt->SetTemporalCompression(FALSE);
  mt->SetSampleSize(f.imageBytes);
  return S_OK;
}

void WritePicture(const AVFrame* f, int w, int h, Layout layout, BYTE* buf, LONG pitch) {
  const bool c422 = f->format == AV_PIX_FMT_YUV422P || f->format == AV_PIX_FMT_YUVJ422P;
  // Rounded up so that an odd last column or row keeps its chroma: 5 luma columns need 3 chroma
  // samples.
  const int cw = (w + 1) / 2, ch = (h + 1) / 2;
  // Chroma row of output row y.
  auto crow = [&](int plane, int y) { return f->data[plane] + int64_t{f->linesize[plane]} * (c422 ? 2 * y : y); };
  if (layout == Layout::YUY2) {
    for (int y = 0; y < h; ++y) {
      const uint8_t* ly = f->data[0] + int64_t{f->linesize[0]} * y;
      // YUY2 carries chroma on every row, so a 4:2:0 picture gives each chroma row to two output
      // rows: rows 2 and 3 both read chroma row 1.
      const int cy = c422 ? y : y / 2;
      const uint8_t* u = f->data[1] + int64_t{f->linesize[1]} * cy;
      const uint8_t* v = f->data[2] + int64_t{f->linesize[2]} * cy;
      BYTE* o = buf + int64_t{pitch} * y;
      // Each step writes two pixels as four bytes, Y U Y V. At x = 4 the output offset is 8 and
      // the chroma comes from index 2.
      for (int x = 0; x + 1 < w; x += 2, o += 4) {
        o[0] = ly[x];
        o[1] = u[x / 2];
        o[2] = ly[x + 1];
        o[3] = v[x / 2];
      }
    }
    return;
  }
  // Copied row by row because the frame's line size and the output pitch can differ. Only w bytes
  // of a row are written.
  for (int y = 0; y < h; ++y) std::memcpy(buf + int64_t{pitch} * y, f->data[0] + int64_t{f->linesize[0]} * y, size_t(w));
  BYTE* chroma = buf + int64_t{pitch} * h;
  const LONG cp = pitch / 2;
  if (layout == Layout::NV12) {
    for (int y = 0; y < ch; ++y) {
      const uint8_t* u = crow(1, y);
      const uint8_t* v = crow(2, y);
      BYTE* o = chroma + int64_t{pitch} * y;
      for (int x = 0; x < cw; ++x) {
        o[2 * x] = u[x];
        o[2 * x + 1] = v[x];
      }
    }
    return;
  }
  BYTE* first = chroma;
  BYTE* second = chroma + int64_t{cp} * ch;
  // The two planar layouts differ only in plane order: I420 stores U first, YV12 stores V first.
  const int p1 = layout == Layout::I420 ? 1 : 2, p2 = layout == Layout::I420 ? 2 : 1;
  for (int y = 0; y < ch; ++y) {
    std::memcpy(first + int64_t{cp} * y, crow(p1, y), size_t(cw));
    std::memcpy(second + int64_t{cp} * y, crow(p2, y), size_t(cw));
  }
}

// Does nothing when the pin has no allocator or its buffers are already large enough, so it can be
// called without checking first.
HRESULT GrowAllocator(CBaseOutputPin* pin, LONG size) {
  IMemAllocator* a = pin->Allocator();
  if (!a) return S_OK;
  ALLOCATOR_PROPERTIES props{};
  a->GetProperties(&props);
  if (props.cbBuffer >= size) return S_OK;
  // An allocator refuses new properties while it is committed, so it is decommitted, changed and
  // committed again.
  a->Decommit();
  ALLOCATOR_PROPERTIES want{std::max<LONG>(2, props.cBuffers), size, std::max<LONG>(1, props.cbAlign), props.cbPrefix},
      got{};
  HRESULT hr = a->SetProperties(&want, &got);
  if (SUCCEEDED(hr)) hr = a->Commit();
  return hr;
}

}  // namespace dshow::avvideo
