/*
 * Loads one codec library at a time, drives it through the interface that matches its kind, and
 * converts the software pictures it yields into the caller's sample; a second class cuts the
 * incoming byte stream into units for it. Open picks and attaches the codec, Decode feeds it,
 * GetPicture notes where the current software picture lies, and CopyPicture converts that picture
 * by the settings SetOutputFormat left. A DXVA codec also needs Init with a connector, and its
 * pictures are not copied here. The video buffer passes bytes to a splitter and returns finished
 * units through one reused output unit.
 */
#include "container.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <string>

#include "cpu/cpu.h"
#include "win/debug.h"

namespace vantra::vcwrap {
namespace {

constexpr CodecFile kMpeg2Dxva{"kx_mpeg2dxva.dll", "CreateIMpeg2Dxva", "CloseIMpeg2Dxva"};
// The file name is appended to the caller's folder, and the two other names are looked up as
// exports, so they must match the codec's extern "C" functions letter for letter.
constexpr CodecFile kMpeg2Soft{"kx_mpeg2vdec.dll", "CreateIMpeg2VDec", "CloseIMpeg2VDec"};
constexpr CodecFile kH264Dxva{"kx_h264dxva.dll", "CreateIH264Dxva", "CloseIH264Dxva"};
constexpr CodecFile kH264Soft{"kx_h264vdec.dll", "CreateIH264VDec", "CloseIH264VDec"};

constexpr size_t kMaxPath = 256;

void Trace(const char* text) { OutputDebugStringA(text); }

}  // namespace

CVCContainer::CVCContainer() { FillRgbTables(); }

// An owner that deletes the container without calling Close still gets the codec closed and its
// library released.
CVCContainer::~CVCContainer() {
  std::lock_guard g(lock_);
  CloseLocked();
}

int32_t CVCContainer::Open(const char* folder, int32_t codec_type, int32_t use_dxva, int32_t allow_threads,
                           int32_t mode) {
  std::lock_guard g(lock_);
  Trace("  + CVCContainer::Open()\n");
  dxva_ = false;
  if (codec_type != kCodecMpeg2 && codec_type != kCodecH264) return 0;
  // A codec still open is closed first: opening over it would lose the library.
  CloseLocked();
  const CodecFile& f = codec_type == kCodecMpeg2 ? (use_dxva ? kMpeg2Dxva : kMpeg2Soft) : (use_dxva ? kH264Dxva : kH264Soft);
  const std::string path = std::string(folder ? folder : "") + f.file;
  // The limit counts the terminating zero: a path of 255 characters passes, one of 256 is refused
  // before any library is loaded.
  if (path.size() + 1 > kMaxPath) return 0;
  // The conversion pictures and the thread flag matter to software codecs alone. Of the two, the
  // MPEG-2 codec takes the flag, as a count of 2 or 1 threads.
  if (!use_dxva) {
    conversion_ = {};
    scaled_ = {};
    thread_flag_ = allow_threads != 0 && cpu::GetProcessorClass() > 0;
  }
  // The four codec interfaces share no base class, so the type given to Load must be the one the
  // chosen file creates. The two conditions here have to stay in step with those that pick the
  // file above.
  const bool loaded = codec_type == kCodecMpeg2 ? (use_dxva ? Load<mpeg2dxva::IMpeg2Dxva>(f, path) : Load<IMpeg2VDec>(f, path))
                                                : (use_dxva ? Load<IH264Dxva>(f, path) : Load<IH264VDec>(f, path));
  if (!loaded) {
    if (codec_type == kCodecH264 && use_dxva) Trace("!! failed : CreateIH264Dxva()\n");
    return 0;
  }
  if (codec_type == kCodecMpeg2 && use_dxva) {
    // The kind is set before the codec's own Open, here and in the branches below, because
    // CloseLocked uses it to decide which interface's Close to call after a failure.
    kind_ = Kind::kMpeg2Dxva;
    // A failed open keeps the codec attached until Close releases it.
    if (static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->Open() == 0) return 0;
    dxva_ = true;
  } else if (codec_type == kCodecMpeg2) {
    kind_ = Kind::kMpeg2Soft;
    mode_ = mode;
    // A software codec that fails to open is closed and unloaded at once, so the container is
    // empty again.
    if (static_cast<IMpeg2VDec*>(codec_)->Open(thread_flag_ ? 2 : 1, mode) == 0) {
      CloseLocked();
      return 0;
    }
  } else if (use_dxva) {
    kind_ = Kind::kH264Dxva;
    static_cast<IH264Dxva*>(codec_)->Open();
    dxva_ = true;
  } else {
    kind_ = Kind::kH264Soft;
    mode_ = mode;
    if (static_cast<IH264VDec*>(codec_)->Open(0, mode) == 0) {
      CloseLocked();
      return 0;
    }
  }
  codec_type_ = codec_type;
  return 1;
}

// Loads the library into module_, creates the codec object through its create export and keeps
// both for CloseLocked. It sets neither the kind nor opens the codec; Open does that next.
template <class T>
bool CVCContainer::Load(const CodecFile& f, const std::string& path) {
  void (*close)(T*) = nullptr;
  T* object = codecload::LoadCodecLibrary<T>(&module_, path.c_str(), &close, f.create, f.close);
  if (!object) {
    // A create export that gave nothing leaves the library loaded: it goes now.
    codecload::FreeCodecLibrary(&module_);
    return false;
  }
  // The pointer loses its type here. From now on kind_ alone tells which interface it may be cast
  // back to.
  codec_ = object;
  // The close export is called through its own type.
  release_ = [this, object, close] { codecload::UnloadCodecLibrary<T>(&module_, object, close); };
  return true;
}

// Detaches whatever is open; the caller must hold lock_. Without a codec it still frees a library
// handle, so it can be called repeatedly and after a load that failed.
void CVCContainer::CloseLocked() {
  if (!codec_) {
    kind_ = Kind::kNone;
    codecload::FreeCodecLibrary(&module_);
    return;
  }
  // The codec is closed while its library is still loaded: release_ below destroys the object and
  // unloads the code that this call runs in.
  switch (kind_) {
    case Kind::kMpeg2Dxva: static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->Close(); break;
    case Kind::kH264Dxva: static_cast<IH264Dxva*>(codec_)->Close(); break;
    case Kind::kMpeg2Soft: static_cast<IMpeg2VDec*>(codec_)->Close(); break;
    case Kind::kH264Soft: static_cast<IH264VDec*>(codec_)->Close(); break;
    case Kind::kNone: break;
  }
  if (release_) release_();
  release_ = nullptr;
  codec_ = nullptr;
  kind_ = Kind::kNone;
  dxva_ = false;
  // The held plane pointers lead into the codec's memory, which is gone now, so CopyPicture must
  // refuse until another picture is fetched.
  have_picture_ = false;
  conversion_ = {};
  scaled_ = {};
}

void CVCContainer::Close() {
  std::lock_guard g(lock_);
  Trace(codec_ ? "  + CVCContainer::Close()\n" : "  - CVCContainer::Close(), m_pCodec == NULL }\n");
  CloseLocked();
}

void CVCContainer::Flush() {
  std::lock_guard g(lock_);
  // CopyPicture gives 0 after a flush until GetPicture supplies a new picture, so nothing from
  // before a seek is written again.
  have_picture_ = false;
  switch (kind_) {
    case Kind::kMpeg2Dxva: static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->Flush(); break;
    case Kind::kMpeg2Soft: static_cast<IMpeg2VDec*>(codec_)->Flush(); break;
    case Kind::kH264Soft: static_cast<IH264VDec*>(codec_)->Flush(); break;
    // The DXVA H.264 interface has no Flush operation, so that kind ends here, as does a container
    // without a codec.
    default: break;
  }
}

int32_t CVCContainer::Decode(const AccessUnit* unit, uint32_t flags) {
  std::lock_guard g(lock_);
  // Length 0 is let through on purpose: it is the end-of-stream unit that makes a software codec
  // give up the pictures it still holds.
  if (!codec_ || !unit || unit->length < 0 || unit->length > AccessUnit::kDataSize) return 0;
  const auto t = static_cast<uint64_t>(unit->time);
  // The codecs take the time as two 32-bit halves: 0x100000002 goes out as low 2 and high 1. The
  // cast to unsigned first keeps the shift free of sign bits.
  const auto lo = static_cast<uint32_t>(t), hi = static_cast<uint32_t>(t >> 32);
  switch (kind_) {
    case Kind::kMpeg2Dxva:
      return static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->Decode(unit->data, unit->length, unit->time_valid, lo, hi,
                                                                  flags);
    case Kind::kH264Dxva:
      return static_cast<IH264Dxva*>(codec_)->Decode(unit->data, unit->length, unit->time_valid, lo, hi, flags);
    case Kind::kMpeg2Soft:
      // This interface has no validity argument and takes a time of 0 as no time, so an invalid
      // time is sent as 0. A valid time of exactly 0 is therefore treated the same way.
      return static_cast<IMpeg2VDec*>(codec_)->Decode(unit->data, unit->length, unit->time_valid ? lo : 0,
                                                      unit->time_valid ? hi : 0, flags);
    case Kind::kH264Soft:
      return static_cast<IH264VDec*>(codec_)->Decode(unit->data, unit->length, unit->time_valid, lo, hi, flags);
    case Kind::kNone: break;
  }
  return 0;
}

// Copies the software codec's current stream data into info_ and the size into width_ and height_.
// The caller holds lock_; for other kinds nothing changes.
void CVCContainer::RefreshStreamInfo() {
  if (kind_ == Kind::kMpeg2Soft)
    static_cast<IMpeg2VDec*>(codec_)->GetStreamInfo(&info_.width, &info_.height, &info_.progressive, &info_.aspect_x,
                                                   &info_.aspect_y, &info_.frame_rate);
  else if (kind_ == Kind::kH264Soft)
    static_cast<IH264VDec*>(codec_)->GetStreamInfo(&info_.width, &info_.height, &info_.frame_rate, &info_.progressive,
                                                  &info_.aspect_x, &info_.aspect_y);
  else
    return;
  width_ = info_.width;
  height_ = info_.height;
}

// Remembers the planes of the picture just fetched without copying them. The memory stays the
// codec's; the software MPEG-2 codec keeps it valid until its next GetPicture, so CopyPicture has
// to come before that.
void CVCContainer::HoldPicture(uint8_t* y, uint8_t* c2, uint8_t* c3) {
  y_ = y;
  c2_ = c2;
  c3_ = c3;
  // The picture's own size: a new sequence may already be parsed while older pictures
  // still come out.
  RefreshStreamInfo();
  pic_width_ = width_;
  pic_height_ = height_;
  // The software MPEG-2 codec gives no third plane because its Cb and Cr are interleaved in the
  // second. H.264 needs all three.
  have_picture_ = y_ && c2_ && (c3_ || kind_ == Kind::kMpeg2Soft);
}

const StreamInfo* CVCContainer::GetStreamInfo() {
  std::lock_guard g(lock_);
  switch (kind_) {
    case Kind::kMpeg2Dxva: return static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->GetStreamInfo();
    case Kind::kH264Dxva: return static_cast<IH264Dxva*>(codec_)->GetStreamInfo();
    case Kind::kMpeg2Soft:
    // The result points at a member that the next GetStreamInfo or software GetPicture rewrites,
    // so a caller that needs the old values must copy them first.
    case Kind::kH264Soft: RefreshStreamInfo(); return &info_;
    case Kind::kNone: break;
  }
  return nullptr;
}

int32_t CVCContainer::GetPicture(DecodedPicture* picture) {
  std::lock_guard g(lock_);
  if (!codec_ || !picture) return 0;
  switch (kind_) {
    case Kind::kMpeg2Dxva: return static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->GetPicture(picture);
    case Kind::kH264Dxva: {
      const int32_t r = static_cast<IH264Dxva*>(codec_)->GetPicture(picture);
      if (r) picture->repeat_first_field = 0;
      return r;
    }
    case Kind::kMpeg2Soft: {
      // With no picture queued the codec fills in just the dropped and available values, so these
      // starting values are what the caller's structure receives.
      int32_t flags = 0, dropped = 0, available = 0, progressive = 1, field_flag = 0, rff = 0;
      uint8_t *y = nullptr, *c = nullptr, *t = nullptr;
      static_cast<IMpeg2VDec*>(codec_)->GetPicture(&y, &c, &t, &flags, &dropped, &picture->timestamp, &available,
                                                   &progressive, &field_flag, &rff);
      picture->type = flags;
      picture->progressive = progressive;
      picture->field_flag = field_flag;
      picture->repeat_first_field = rff;
      // The codec reports a picture without a time as 0, so a positive time stands for a valid
      // one.
      picture->syncpoint = picture->timestamp > 0 ? 1 : 0;
      if (dropped == 1 || available == 0) return 0;
      picture_flags_ = flags;
      progressive_ = progressive;
      HoldPicture(y, c, t);
      return 1;
    }
    case Kind::kH264Soft: {
      uint8_t *y = nullptr, *cb = nullptr, *cr = nullptr;
      int32_t stride = 0;
      // The codec's time-valid output goes straight into syncpoint.
      const int32_t r = static_cast<IH264VDec*>(codec_)->GetPicture(&y, &cb, &cr, &picture->syncpoint,
                                                                    &picture->timestamp, &stride);
      picture->repeat_first_field = 0;
      picture->field_flag = 1;
      if (r) {
        // The stride belongs to the planes held next, so both change only when a picture was
        // delivered; a failed call leaves the earlier pair matching.
        stride_ = stride;
        HoldPicture(y, cb, cr);
      }
      return r;
    }
    case Kind::kNone: break;
  }
  return 0;
}

int32_t CVCContainer::DxvaControl(int32_t value) {
  std::lock_guard g(lock_);
  if (kind_ == Kind::kMpeg2Dxva) return static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->Control(value) ? 1 : 0;
  if (kind_ == Kind::kH264Dxva) return static_cast<IH264Dxva*>(codec_)->Control(value) ? 1 : 0;
  return 0;
}

// Stores the settings without judging the format or display mode; CopyPicture refuses the
// combinations it can't produce. A change takes effect at the next copy, even for a picture
// already held.
void CVCContainer::SetOutputFormat(int32_t format, int32_t display_mode, int32_t deinterlace, int32_t width,
                                   int32_t height) {
  std::lock_guard g(lock_);
  format_ = format;
  display_ = display_mode;
  deinterlace_ = deinterlace;
  // Widening before taking the absolute value keeps the lowest 32-bit number from overflowing:
  // -2147483648 becomes 2147483648 and is then capped at 8192.
  const int64_t w = std::llabs(int64_t{width}), h = std::llabs(int64_t{height});
  custom_width_ = static_cast<int32_t>(std::min<int64_t>(w, 8192));
  custom_height_ = static_cast<int32_t>(std::min<int64_t>(h, 8192));
  // Rounds up to a multiple of 16: 1080 becomes 1088, while 1072 stays as it is.
  out_width_ = (custom_width_ + 15) & ~15;
  out_height_ = (custom_height_ + 15) & ~15;
  bottom_up_ = height > 0;
}

// Describes the held picture's planes in src and the way to reduce them in rule. False means the
// codec kind, decoding mode and display mode don't go together, or the picture has no size.
bool CVCContainer::PictureRule(SourcePicture& src, LineRule& rule, bool& custom) const {
  const int W = pic_width_, H = pic_height_;
  if (W <= 0 || H <= 0) return false;
  custom = display_ == kDisplayCustom;
  // A custom size starts from the full picture and is scaled afterwards. For MPEG-2 that needs
  // decoding mode 0, since mode 1 has no full-size rule below.
  const int display = custom ? kDisplayFull : display_;
  src = SourcePicture{};
  src.y = y_;
  src.cb = c2_;
  src.height = H;
  rule = LineRule{};
  if (kind_ == Kind::kH264Soft) {
    // Always from the full picture; the reduced sizes decimate it.
    src.cr = c3_;
    src.width = W;
    src.y_stride = stride_;
    src.c_stride = stride_ / 2;
    // The third value steps over rows and the fourth over columns: a 720x480 picture gives 360x480
    // for half size with steps 1 and 2, and 360x240 for quarter size with 2 and 2.
    switch (display) {
      case kDisplayFull: rule = {W, H, 1, 1, false, false}; return true;
      case kDisplayHalf: rule = {W / 2, H, 1, 2, false, false}; return true;
      case kDisplayQuarter: rule = {W / 2, H / 2, 2, 2, false, false}; return true;
      default: return false;
    }
  }
  // Only an interlaced MPEG-2 picture is deinterlaced, and only for the setting 1; the H.264 rules
  // above pass false for both flags.
  const bool deint = deinterlace_ == 1 && !progressive_;
  const bool frame = (picture_flags_ & 0xF) == 3;
  // Frame pictures of the reduced decoding come at half width.
  const bool half_source = mode_ == 1 && frame;
  // The codec reports the full width even when its planes are reduced, so the true plane width is
  // worked out here. A reported 90 in mode 1 means 45 luma bytes a row, and the interleaved chroma
  // row is rounded up to 46, as the codec lays it out.
  src.width = half_source ? W / 2 : W;
  src.y_stride = src.width;
  src.c_stride = (src.width + 1) & ~1;
  if (mode_ == 0 && display == kDisplayFull) {
    rule = {W, H, 1, 1, false, deint};
  } else if (mode_ == 1 && display == kDisplayHalf) {
    // Frame pictures already arrive at half width, so their columns are taken one by one; others
    // still need every second column skipped.
    rule = frame ? LineRule{W / 2, H, 1, 1, false, deint} : LineRule{W / 2, H, 1, 2, deint, false};
  } else if (mode_ == 1 && display == kDisplayQuarter) {
    rule = LineRule{W / 2, H / 2, 2, frame ? 1 : 2, deint, false};
  } else {
    return false;
  }
  return true;
}

int32_t CVCContainer::CopyPicture(uint8_t* destination, int32_t pitch, int32_t size) {
  std::lock_guard g(lock_);
  if (dxva_ || !codec_ || !have_picture_ || !destination || size <= 0) return 0;
  if (format_ == kOutNone || format_ < kOutYuy2 || format_ > kOutRgb555) return 0;
  SourcePicture src;
  LineRule rule;
  bool custom = false;
  if (!PictureRule(src, rule, custom)) return 0;
  const Destination dst{destination, pitch, static_cast<size_t>(size)};
  const bool rgb = format_ >= kOutRgb24;
  // YUY2 and YV12 at the rule's own size are written straight from the codec's planes, with no
  // picture in between.
  if (!custom && !rgb)
    return WritePicture(src, rule, format_ == kOutYuy2 ? OutFormat::kYuy2 : OutFormat::kYv12, dst) ? 1 : 0;
  // RGB and custom sizes go through a packed YV12 picture of the output size.
  if (!WritePackedYv12(src, rule, conversion_)) return 0;
  const PackedYv12* pic = &conversion_;
  if (custom) {
    if (custom_width_ <= 0 || custom_height_ <= 0) return 0;
    // Scaling reads conversion_ while it writes, so the result needs a picture of its own.
    ScaleYv12(conversion_, custom_width_, custom_height_, scaled_);
    pic = &scaled_;
  }
  // The converter counts RGB formats from 0: RGB24 becomes 0 and RGB555, code 7, becomes 4.
  if (rgb) return ConvertToRgb(*pic, format_ - kOutRgb24, dst, bottom_up_) ? 1 : 0;
  SourcePicture packed;
  packed.y = pic->y();
  packed.cb = pic->cb();
  packed.cr = pic->cr();
  packed.width = pic->width;
  packed.height = pic->height;
  packed.y_stride = pic->width;
  // Packed chroma rows round up, so a width of 5 has 3 bytes of each colour a row.
  packed.c_stride = (pic->width + 1) / 2;
  // Size reduction and deinterlacing were done on the way into the packed picture, so this rule
  // passes it through unchanged; applying the first rule again would reduce it twice.
  const LineRule whole{pic->width, pic->height, 1, 1, false, false};
  return WritePicture(packed, whole, format_ == kOutYuy2 ? OutFormat::kYuy2 : OutFormat::kYv12, dst) ? 1 : 0;
}

int32_t CVCContainer::Init(void*, IDxvaConnector* connector) {
  std::lock_guard g(lock_);
  switch (kind_) {
    case Kind::kMpeg2Dxva:
      return connector && static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->Init(connector) ? 1 : 0;
    case Kind::kH264Dxva: return connector && static_cast<IH264Dxva*>(codec_)->Init(connector) ? 1 : 0;
    // Software codecs need no connector, so they report success and callers can use the same
    // sequence for every kind.
    case Kind::kMpeg2Soft:
    case Kind::kH264Soft: return 1;
    case Kind::kNone: break;
  }
  return 0;
}

void CVCContainer::Deinit() {
  std::lock_guard g(lock_);
  if (kind_ == Kind::kMpeg2Dxva) static_cast<mpeg2dxva::IMpeg2Dxva*>(codec_)->Deinit();
  if (kind_ == Kind::kH264Dxva) static_cast<IH264Dxva*>(codec_)->Deinit();
}

int32_t CVCContainer::IsDxva() { return dxva_ ? 1 : 0; }

// ---- Video buffer ----

int32_t CVideoBuffer::SetCodecType(int32_t kind) {
  // An unknown type leaves the current codec and the buffered data as they were.
  if (kind != kCodecMpeg2 && kind != kCodecH264) return 0;
  std::lock_guard g(lock_);
  kind_ = kind;
  splitter_.SetCodec(kind == kCodecMpeg2 ? splitter::Codec::kMpeg2 : splitter::Codec::kH264);
  return 1;
}

void CVideoBuffer::Reset() {
  std::lock_guard g(lock_);
  splitter_.Reset();
}

// Joins the two time halves and hands the bytes with their time to the splitter. A result of 1
// says the input was passed on, not that a unit is complete; GetAccessUnit tells that.
int32_t CVideoBuffer::PutData(const uint8_t* data, int32_t length, int32_t time_valid, uint32_t time_low,
                              uint32_t time_high) {
  if (length <= 0 || !data) return 0;
  std::lock_guard g(lock_);
  const auto t = static_cast<int64_t>((uint64_t{time_high} << 32) | time_low);
  splitter_.Put(data, static_cast<size_t>(length), time_valid != 0, t);
  return 1;
}

// The splitter writes straight into out_, and the same object is returned each time. A unit must
// be used up before the next one is asked for, which overwrites it.
AccessUnit* CVideoBuffer::GetAccessUnit() {
  std::lock_guard g(lock_);
  splitter::EsSplitter::Unit u;
  return Output(splitter_.Next(out_.data, u), u);
}

AccessUnit* CVideoBuffer::GetFinalAccessUnit() {
  std::lock_guard g(lock_);
  splitter::EsSplitter::Unit u;
  return Output(splitter_.Drain(out_.data, u), u);
}

// Finishes a unit whose bytes already lie in out_.data; the caller holds lock_. When none was
// found, out_'s length and time keep their earlier values.
AccessUnit* CVideoBuffer::Output(bool found, const splitter::EsSplitter::Unit& u) {
  if (!found) return nullptr;
  size_t length = u.length;
  if (kind_ == kCodecMpeg2) {
    // A user-data start code and four bytes of FF close the picture for the decoder.
    static const uint8_t kTerminator[8] = {0x00, 0x00, 0x01, 0xB2, 0xFF, 0xFF, 0xFF, 0xFF};
    // The eight bytes follow the unit in the same array, so an MPEG-2 unit may fill at most
    // 1,048,568 of its 1,048,576 bytes. A picture of 1000 bytes goes out with length 1008.
    std::memcpy(out_.data + length, kTerminator, sizeof kTerminator);
    length += sizeof kTerminator;
  }
  out_.length = static_cast<int32_t>(length);
  out_.time_valid = u.has_time ? 1 : 0;
  out_.time = u.has_time ? u.time : 0;
  return &out_;
}

AccessUnit* CVideoBuffer::GetLastAccessUnit() {
  std::lock_guard g(lock_);
  return out_.length > 0 ? &out_ : nullptr;
}

int32_t CVideoBuffer::GetFill() {
  std::lock_guard g(lock_);
  return static_cast<int32_t>(splitter_.fill());
}

int32_t CVideoBuffer::GetFreeSpace() {
  std::lock_guard g(lock_);
  return static_cast<int32_t>(splitter_.free_space());
}

int32_t CVideoBuffer::GetCapacity() { return static_cast<int32_t>(splitter::EsSplitter::kCapacity); }

void CVideoBuffer::Destroy(int32_t flags) {
  // Bit 0 asks for deletion; the object must not be touched after that. Other values do nothing.
  if (flags & 1) delete this;
}

}  // namespace vantra::vcwrap

extern "C" {

__attribute__((visibility("default"))) vantra::vcwrap::IVCContainer* CreateIVCContainer() {
  return new (std::nothrow) vantra::vcwrap::CVCContainer();
}

__attribute__((visibility("default"))) void CloseIVCContainer(vantra::vcwrap::IVCContainer* container) {
  // The interface's destructor is protected and not virtual, so the pointer is cast to the
  // concrete class before deletion. Null is allowed, as delete ignores it.
  delete static_cast<vantra::vcwrap::CVCContainer*>(container);
}

__attribute__((visibility("default"))) vantra::vcwrap::IVideoBuffer* CreateIVideoBuffer() {
  // Running out of memory for the object gives null instead of an exception crossing the C
  // interface.
  return new (std::nothrow) vantra::vcwrap::CVideoBuffer();
}

__attribute__((visibility("default"))) void CloseIVideoBuffer(vantra::vcwrap::IVideoBuffer* buffer) {
  // Deletion happens inside the object because the interface's destructor can't be reached from
  // here.
  if (buffer) buffer->Destroy(1);
}

}  // extern "C"
