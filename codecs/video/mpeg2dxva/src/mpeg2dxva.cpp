// CMpeg2Dxva: the MPEG-2 decoder object of kx_mpeg2dxva, one coded picture per Decode,
// decoded pictures out as accelerator surfaces in display order.
#include "mpeg2dxva/mpeg2dxva.h"

#include <algorithm>
#include <memory>
#include <span>
#include <new>

#include "dxva_api.h"
#include "headers.h"
#include "host_idct.h"
#include "slice.h"

namespace vantra::mpeg2dxva {
namespace {

class CMpeg2Dxva final : public IMpeg2Dxva {
 public:
  explicit CMpeg2Dxva(std::unique_ptr<CDxvaApi> api) : api_(std::move(api)), slices_(h_, *api_) {}

  int32_t Open() override { return 1; }
  void Close() override {}

  int32_t Init(IDxvaConnector* connector) override {
    if (!connector) return 0;
    if (FAILED(api_->Connect(connector)) || FAILED(api_->AllocBuffers())) return 0;
    dxvaconn::DxvaConnectorInfo info;
    if (FAILED(connector->GetDxvaInfo(&info)) || info.width <= 0 || info.height <= 0) return 0;
    h_.width = h_.init_width = info.width;
    h_.height = h_.init_height = info.height;
    h_.info.width = info.width;
    h_.info.height = info.height;
    h_.sequence_changed = false;
    return 1;
  }

  HRESULT Deinit() override { return api_->FreeBuffers(); }

  HRESULT Flush() override {
    flush_pending_ = false;
    api_->Reset();
    skip_level_ = 1;
    h_.sequence_seen = false;
    b_count_ = 0;
    drop_second_ = false;
    slices_.second_field = 0;
    return S_OK;
  }

  int32_t Decode(const uint8_t* data, int32_t length, int32_t time_valid, uint32_t time_low, uint32_t time_high,
                 uint32_t flags) override {
    if (flush_pending_) Flush();
    // An empty unit is the end of the stream: the reference picture still held for the next
    // one goes out.
    if (data && length == 0) {
      api_->QueueLastReference();
      return api_->output_count() > 0 ? 1 : 0;
    }
    if (!data || length < 0) return 0;
    const std::span<const uint8_t> all(data, static_cast<size_t>(length));
    BitReader r(all);
    // The slices after the headers the reader `at` stopped at.
    auto slices = [&](const BitReader& at) { return all.subspan(std::min(at.byte_pos(), all.size())); };
    if (h_.GetHeader(r) == 0) return h_.sequence_changed ? 1 : 0;
    if (!h_.sequence_seen) return 0;
    skip_level_ = static_cast<int>((flags >> 16) & 0xFF);
    const int t = h_.picture_coding_type;
    if (t < 1 || t > 3) {
      api_->Reset();
      return 0;
    }
    // The second field of a frame goes with its first: dropped when the first was.
    const bool second = h_.picture_structure != 3 && slices_.second_field;
    if (second) {
      if (drop_second_) {
        drop_second_ = false;
        slices_.second_field = 0;
        return 0;
      }
      return finish(slices_.DecodePicture(slices(r), time_valid, time_low, time_high), t);
    }
    drop_second_ = h_.picture_structure != 3;
    // A dropped first field still counts as one: its second field follows.
    auto drop = [&] {
      if (h_.picture_structure != 3) slices_.second_field = 1;
      return 0;
    };
    if (skip_level_ > 1 && t != 1) return drop();
    const uint32_t mode = flags & 0xF;
    if (t == 3) {
      if (mode == kSkipB) return drop();
      if (mode == kSkipHalfB && (++b_count_ & 1)) return drop();
    }
    if (mode == kSkipNonIntra && t != 1) return drop();
    int result = finish(slices_.DecodePicture(slices(r), time_valid, time_low, time_high), t);
    if (h_.picture_structure != 3 && result == 1) {
      drop_second_ = false;
      // Both fields in one call: the second follows in the same data.
      BitReader rest = r;
      if (h_.GetHeader(rest) == 1 && h_.picture_structure != 3 && slices_.second_field)
        result = finish(slices_.DecodePicture(slices(rest), time_valid, time_low, time_high), h_.picture_coding_type);
    }
    return result;
  }

  // The result of a decoded picture (or field): a failed I or P picture resets the decoder.
  // The reference picture held back for display order was decoded whole: it goes out first,
  // and the reset waits for the next call.
  int finish(int result, int type) {
    if (result == 0) {
      if (type != 3) {
        if (api_->QueueLastReference()) {
          flush_pending_ = true;
          return 1;
        }
        Flush();
      }
      return 0;
    }
    if (result == S_PICTURE_SKIPPED) return 0;
    return result;
  }

  const StreamInfo* GetStreamInfo() override { return &h_.info; }

  int32_t GetPicture(DecodedPicture* out) override {
    if (!out) return 0;
    DecodedPicture p;
    if (FAILED(api_->GetOutputPicture(&p))) return 0;
    out->type = p.type;
    out->field_flag = p.field_flag;
    out->repeat_first_field = p.repeat_first_field;
    out->surface_index = p.surface_index;
    out->syncpoint = p.syncpoint;
    out->timestamp = p.timestamp;
    out->progressive = h_.progressive_sequence || p.progressive ? 1 : 0;
    return 1;
  }

  int32_t Control(int32_t value) override {
    api_->Control(value);
    return 1;
  }

  CDxvaApi& api() { return *api_; }

 private:
  std::unique_ptr<CDxvaApi> api_;
  Mpeg2Headers h_;
  SliceDecoder slices_;
  int b_count_ = 0;
  int skip_level_ = 1;
  bool drop_second_ = false;  // the first field of this frame was not decoded
  bool flush_pending_ = false;  // a failed reference picture resets the decoder at the next call
};

}  // namespace
}  // namespace vantra::mpeg2dxva

using vantra::mpeg2dxva::CDxvaApi;
using vantra::mpeg2dxva::CMpeg2Dxva;

extern "C" {
__attribute__((visibility("default"))) vantra::mpeg2dxva::IMpeg2Dxva* CreateIMpeg2Dxva() {
  std::unique_ptr<CDxvaApi> api(new (std::nothrow) CDxvaApi());
  if (!api) return nullptr;
  vantra::mpeg2dxva::SelectHostIdct();
  return new (std::nothrow) CMpeg2Dxva(std::move(api));
}

__attribute__((visibility("default"))) void CloseIMpeg2Dxva(vantra::mpeg2dxva::IMpeg2Dxva* object) {
  delete static_cast<CMpeg2Dxva*>(object);
}

__attribute__((visibility("default"))) vantra::mpeg2dxva::IDxvaApi* CreateIDxvaApi() {
  return new (std::nothrow) CDxvaApi();
}

__attribute__((visibility("default"))) void CloseIDxvaApi(vantra::mpeg2dxva::IDxvaApi* api) { delete api; }
}
