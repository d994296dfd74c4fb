// The codec container and the video buffer behind kx_vcwrap's exports.
#pragma once

#include <functional>
#include <mutex>
#include <string>

#include "codecload/codecload.h"
#include "picture_out.h"
#include "splitter/es_splitter.h"
#include "vcwrap/vcwrap.h"

namespace vantra::vcwrap {

// A codec library: its file name and its create and close exports.
struct CodecFile {
  const char* file;
  const char* create;
  const char* close;
};

class CVCContainer final : public IVCContainer {
 public:
  CVCContainer();
  ~CVCContainer();

  int32_t Open(const char* folder, int32_t codec_type, int32_t use_dxva, int32_t allow_threads, int32_t mode) override;
  void Close() override;
  void Flush() override;
  int32_t Decode(const AccessUnit* unit, uint32_t flags) override;
  const StreamInfo* GetStreamInfo() override;
  int32_t GetPicture(DecodedPicture* picture) override;
  int32_t DxvaControl(int32_t value) override;
  void SetOutputFormat(int32_t format, int32_t display_mode, int32_t deinterlace, int32_t width,
                       int32_t height) override;
  int32_t CopyPicture(uint8_t* destination, int32_t pitch, int32_t size) override;
  int32_t Init(void* information, IDxvaConnector* connector) override;
  void Deinit() override;
  int32_t IsDxva() override;

  // Whether the last Open was allowed threads on a processor that has them.
  bool thread_flag() const { return thread_flag_; }

 private:
  enum class Kind { kNone, kMpeg2Dxva, kMpeg2Soft, kH264Dxva, kH264Soft };
  void CloseLocked();
  // Loads a codec library and creates its object (kind T); false with nothing loaded.
  template <class T>
  bool Load(const CodecFile& f, const std::string& path);
  void RefreshStreamInfo();
  // Takes the codec's current picture for CopyPicture, with its size.
  void HoldPicture(uint8_t* y, uint8_t* c2, uint8_t* c3);
  // The source and rule of the current software picture at the display mode's size; false
  // for an unsupported combination.
  bool PictureRule(SourcePicture& src, LineRule& rule, bool& custom) const;

  std::mutex lock_;
  Kind kind_ = Kind::kNone;
  void* codec_ = nullptr;
  HMODULE module_ = nullptr;
  std::function<void()> release_;  // closes the codec object and frees its library
  int32_t codec_type_ = 0;
  bool dxva_ = false;
  bool thread_flag_ = false;
  int32_t mode_ = 0;
  StreamInfo info_{};
  int32_t width_ = 0, height_ = 0;

  // The current software picture.
  bool have_picture_ = false;
  uint8_t *y_ = nullptr, *c2_ = nullptr, *c3_ = nullptr;
  int32_t progressive_ = 1, picture_flags_ = 3, stride_ = 0;
  int32_t pic_width_ = 0, pic_height_ = 0;

  // Output settings.
  int32_t format_ = kOutYuy2, display_ = kDisplayFull, deinterlace_ = 0;
  int32_t out_width_ = 0, out_height_ = 0;  // rounded up to 16, as given
  int32_t custom_width_ = 0, custom_height_ = 0;
  bool bottom_up_ = false;

  PackedYv12 conversion_, scaled_;
};

class CVideoBuffer final : public IVideoBuffer {
 public:
  int32_t SetCodecType(int32_t kind) override;
  void Stop() override {}
  void Reset() override;
  int32_t PutData(const uint8_t* data, int32_t length, int32_t time_valid, uint32_t time_low,
                  uint32_t time_high) override;
  AccessUnit* GetAccessUnit() override;
  AccessUnit* GetLastAccessUnit() override;
  int32_t GetFill() override;
  int32_t GetFreeSpace() override;
  int32_t GetCapacity() override;
  void Destroy(int32_t flags) override;
  void Reserved() override {}
  AccessUnit* GetFinalAccessUnit() override;

  const splitter::EsSplitter& splitter() const { return splitter_; }

 private:
  // Hands the unit `found` says the splitter gave out in the output record.
  AccessUnit* Output(bool found, const splitter::EsSplitter::Unit& u);

  std::mutex lock_;
  int32_t kind_ = kCodecMpeg2;
  splitter::EsSplitter splitter_;
  AccessUnit out_{};
};


}  // namespace vantra::vcwrap
