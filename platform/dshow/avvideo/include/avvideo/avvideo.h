// The pieces the software video decoder filters share on libavcodec: a decoder with its
// bitstream parser, the output type they offer (VIDEOINFOHEADER2), a decoded picture written
// into a sample in one of the uncompressed layouts, and the allocator grown for a new size.
#pragma once

#include <cstdint>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

#include "dshow/mediatype.h"
#include "dshow/transform.h"

namespace dshow::avvideo {

// A libavcodec decoder, the parser that cuts its input into pictures, and the packet and
// frame it decodes through. Closed on destruction.
class Decoder {
 public:
  Decoder() = default;
  Decoder(const Decoder&) = delete;
  Decoder& operator=(const Decoder&) = delete;
  ~Decoder() { Close(); }

  // Opens decoder and parser for `id`; `configure` sets the context before it is opened.
  // False (and everything closed) when anything cannot be made.
  template <class Configure>
  bool Open(AVCodecID id, Configure configure) {
    if (!Allocate(id)) return false;
    configure(ctx);
    return Start(id);
  }
  void Close();
  // A new parser: nothing it held is completed.
  void ResetParser();
  bool IsOpen() const { return ctx != nullptr; }

  AVCodecContext* ctx = nullptr;
  AVCodecParserContext* parser = nullptr;  // null for codecs without a parser
  AVPacket* packet = nullptr;
  AVFrame* frame = nullptr;

 private:
  bool Allocate(AVCodecID id);
  bool Start(AVCodecID id);
  AVCodecID id_ = AV_CODEC_ID_NONE;
};

enum class Layout { I420, YV12, NV12, YUY2 };

// The picture area of a video type's format block, or nullptr.
const BITMAPINFOHEADER* BitmapOf(const AM_MEDIA_TYPE& mt);

// Bytes a picture of this height takes at this luma pitch.
int64_t ImageBytes(Layout layout, LONG pitch, int height);

// What a VIDEOINFOHEADER2 output type says.
struct PictureFormat {
  const GUID* subtype;
  DWORD fourcc;
  WORD bits;
  LONG width, height;
  DWORD aspectX, aspectY;
  REFERENCE_TIME duration;  // 0: not said
  DWORD imageBytes;
};
HRESULT MakeOutputType(const PictureFormat& f, CMediaType* mt);

// Writes the top-left w x h of a planar 4:2:0 or 4:2:2 picture into `buf` at `pitch` in the
// given layout (4:2:2 pictures give every other chroma row to the 4:2:0 layouts).
void WritePicture(const AVFrame* f, int w, int h, Layout layout, BYTE* buf, LONG pitch);

// After the output type grew: the pin's allocator holds at least `size` bytes a buffer.
HRESULT GrowAllocator(CBaseOutputPin* pin, LONG size);

}  // namespace dshow::avvideo
