#include <algorithm>
#include <atomic>
#include <cstring>
#include <new>
#include <vector>

extern "C" {
#include <libavutil/pixfmt.h>
}

#include "avvideo/avvideo.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/transform.h"
#include "fastmode/fastmode.h"
#include "vantra/bits.h"

namespace fastmode {
namespace {

namespace avvideo = dshow::avvideo;

constexpr size_t kPacket = 188;
constexpr int kMaxDimension = 4096;
constexpr size_t kMaxTail = 4 << 20;  // the longest sample kept for joining
// Read backwards, the later blocks are kept joined up to this much, so that an intra picture
// longer than a block (the ring's blocks are at most 64 KiB) is whole when its first block comes.
constexpr size_t kJoinedTail = 2 << 20;
constexpr uint8_t kStreamMpeg2 = 0x02, kStreamH264 = 0x1B;

// The programme tables as far as this filter needs them: which PMT carries the video PID and
// the PID's stream type. Sections that do not fit in one packet are not followed.
class StreamTypeFinder {
 public:
  void Reset() {
    pmtPids_.clear();
    type_ = 0;
  }
  uint8_t type() const { return type_; }

  // One packet's payload with its PID and unit-start flag.
  void Packet(uint16_t pid, bool start, const uint8_t* p, size_t n, uint16_t videoPid) {
    if (type_ || !start || !n) return;
    const bool pat = pid == 0;
    if (!pat && std::find(pmtPids_.begin(), pmtPids_.end(), pid) == pmtPids_.end()) return;
    vantra::ByteReader r(p, n);
    r.skip(r.u8());  // pointer field
    const uint8_t table = r.u8();
    const uint16_t length = r.u16be() & 0x0FFF;
    if (!r.ok() || length < 9 || !r.has(length)) return;
    vantra::ByteReader s = r.sub(length - 4);  // without the CRC
    s.skip(5);
    if (pat && table == 0x00) {
      while (s.remaining() >= 4 && pmtPids_.size() < 64) {
        const uint16_t program = s.u16be();
        const uint16_t pmt = s.u16be() & 0x1FFF;
        if (program && std::find(pmtPids_.begin(), pmtPids_.end(), pmt) == pmtPids_.end()) pmtPids_.push_back(pmt);
      }
    } else if (!pat && table == 0x02) {
      s.skip(2);  // PCR PID
      s.skip(s.u16be() & 0x0FFF);
      while (s.ok() && s.remaining() >= 5) {
        const uint8_t type = s.u8();
        const uint16_t es = s.u16be() & 0x1FFF;
        s.skip(s.u16be() & 0x0FFF);
        if (s.ok() && es == videoPid && (type == kStreamMpeg2 || type == kStreamH264)) type_ = type;
      }
    }
  }

 private:
  std::vector<uint16_t> pmtPids_;
  uint8_t type_ = 0;
};

class CFastModeDecoder final : public CTransformFilter, public IFastModeDecoder {
 public:
  explicit CFastModeDecoder(IUnknown* outer)
      : CTransformFilter("Velmo FastMode HD Decoder", outer, CLSID_VelmoFastModeDecoder) {}
  ~CFastModeDecoder() override { Close(); }

  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IFastModeDecoder) return GetInterface(static_cast<IFastModeDecoder*>(this), ppv);
    return CTransformFilter::NonDelegatingQueryInterface(riid, ppv);
  }

  HRESULT SetInfo(DWORD code, void* value) override {
    if (!value) return E_POINTER;
    const uint32_t v = *static_cast<const uint32_t*>(value);
    CAutoLock l(&m_csReceive);
    switch (code) {
      case 0:
        if (v == 0 || v >= 0x1FFF) return E_INVALIDARG;
        if (v != pid_) {
          pid_ = uint16_t(v);
          Restart();
        }
        return S_OK;
      case 1: started_ = v != 0; return S_OK;
      default: return E_INVALIDARG;
    }
  }
  HRESULT GetInfo(DWORD code, void* value) override {
    if (!value) return E_POINTER;
    auto* v = static_cast<uint32_t*>(value);
    CAutoLock l(&m_csReceive);
    switch (code) {
      case 0: *v = pid_; return S_OK;
      case 1: *v = started_ ? 1 : 0; return S_OK;
      case 2: *v = delivered_; return S_OK;
      default: return E_INVALIDARG;
    }
  }

  HRESULT CheckInputType(const CMediaType* mt) override {
    return mt && mt->majortype == MEDIATYPE_Stream ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT CheckTransform(const CMediaType*, const CMediaType* out) override {
    if (!out || out->majortype != MEDIATYPE_Video || out->subtype != MEDIASUBTYPE_I420) return VFW_E_TYPE_NOT_ACCEPTED;
    return S_OK;
  }
  HRESULT GetMediaType(int pos, CMediaType* mt) override {
    if (pos < 0) return E_INVALIDARG;
    if (pos > 0) return VFW_S_NO_MORE_ITEMS;
    return MakeOutputType(mt);
  }
  HRESULT SetMediaType(PIN_DIRECTION dir, const CMediaType* pmt) override {
    if (dir == PINDIR_OUTPUT)
      if (const BITMAPINFOHEADER* b = avvideo::BitmapOf(*pmt)) pitch_ = std::max<LONG>(b->biWidth, width_);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES*) override {
    const LONG size = LONG(ImageBytes(width_, height_));
    ALLOCATOR_PROPERTIES want{2, size, 1, 0}, got{};
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer < size ? E_INVALIDARG : S_OK;
  }

  HRESULT StartStreaming() override {
    Restart();
    return S_OK;
  }
  HRESULT StopStreaming() override {
    Close();
    return S_OK;
  }
  HRESULT EndFlush() override {
    {
      CAutoLock l(&m_csReceive);
      carry_.clear();
      if (dec_.IsOpen()) avcodec_flush_buffers(dec_.ctx);
    }
    return m_pOutput->DeliverEndFlush();
  }

  HRESULT EndOfStream() override {
    {
      CAutoLock l(&m_csReceive);
      // The picture the parser still holds is complete at the end.
      if (dec_.parser) {
        uint8_t* out = nullptr;
        int outSize = 0;
        av_parser_parse2(dec_.parser, dec_.ctx, &out, &outSize, nullptr, 0, AV_NOPTS_VALUE, AV_NOPTS_VALUE, 0);
        if (outSize > 0 && dec_.parser->pict_type == AV_PICTURE_TYPE_I && started_) DecodeIntra(out, outSize);
      }
    }
    return m_pOutput->DeliverEndOfStream();
  }

  HRESULT Receive(IMediaSample* sample) override {
    BYTE* p = nullptr;
    if (FAILED(sample->GetPointer(&p)) || !p) return S_OK;
    const LONG len = sample->GetActualDataLength();
    if (len <= 0) return S_OK;
    if (sample->IsDiscontinuity() == S_OK) {
      carry_.clear();
      previous_.clear();
      Resync();
      haveCc_ = false;
    }
    return Chunk(p, size_t(len));
  }

 private:
  // I420 with even dimensions: the luma plane, then both chroma planes at half the pitch.
  static int64_t ImageBytes(LONG pitch, int height) { return avvideo::ImageBytes(avvideo::Layout::I420, pitch, height); }

  HRESULT MakeOutputType(CMediaType* mt) const {
    return avvideo::MakeOutputType({&MEDIASUBTYPE_I420, make_fourcc('I', '4', '2', '0'), 12, width_, height_, aspectX_,
                                    aspectY_, 0, DWORD(ImageBytes(width_, height_))},
                                   mt);
  }

  void Close() { dec_.Close(); }

  // A new PID or a new run: the stream type is found again and decoding starts afresh.
  void Restart() {
    Close();
    finder_.Reset();
    carry_.clear();
    codec_ = AV_CODEC_ID_NONE;
    inPes_ = false;
    haveCc_ = false;
    previous_.clear();
    backwards_ = false;
  }

  void Resync() {
    inPes_ = false;
    if (dec_.parser) dec_.ResetParser();
  }

  bool Open(AVCodecID id) {
    // One picture in, one picture out: no threads and no reordering delay.
    const bool open = dec_.Open(id, [](AVCodecContext* ctx) {
      ctx->thread_count = 1;
      ctx->flags |= AV_CODEC_FLAG_LOW_DELAY;
      ctx->flags2 |= AV_CODEC_FLAG2_SHOW_ALL;
    });
    if (open) codec_ = id;
    return open;
  }

  static uint8_t Cc(const uint8_t* pkt) { return pkt[3] & 0x0F; }

  // Whole packets of a run of bytes (a packet start is taken when the next one follows it),
  // each with its offset; returns where the last whole packet ends.
  template <class Fn>
  static size_t Packets(const uint8_t* p, size_t n, Fn fn) {
    size_t pos = 0;
    while (n - pos >= kPacket) {
      if (p[pos] != 0x47 || (n - pos >= 2 * kPacket && p[pos + kPacket] != 0x47)) {
        ++pos;  // lost sync: look for the next packet start
        continue;
      }
      fn(p + pos, pos);
      pos += kPacket;
    }
    return pos;
  }

  // The video PID's packets (in order, with their offsets) of a run of bytes; the other PIDs
  // feed the table reader when `tables` is set.
  size_t VideoPackets(const uint8_t* p, size_t n, bool tables, std::vector<std::pair<const uint8_t*, size_t>>* out) {
    out->clear();
    return Packets(p, n, [&](const uint8_t* pkt, size_t at) {
      const uint16_t pid = uint16_t(((pkt[1] & 0x1F) << 8) | pkt[2]);
      const uint8_t afc = (pkt[3] >> 4) & 3;
      if (!(afc & 1) || (pkt[1] & 0x80) || (pkt[3] & 0xC0) || !pid_) return;  // no payload, damaged, scrambled
      if (pid == pid_) {
        out->push_back({pkt, at});
        return;
      }
      size_t off = 4;
      if (afc & 2) off += 1 + size_t(pkt[4]);
      if (tables && off < kPacket) finder_.Packet(pid, (pkt[1] & 0x40) != 0, pkt + off, kPacket - off, pid_);
    });
  }

  using VideoList = std::vector<std::pair<const uint8_t*, size_t>>;

  // Whether the video packets of two runs of bytes put together (the first `first` bytes and
  // what follows) continue across the border: the first packet that starts after it follows
  // the last one that starts before it (which may run across the border). A packet that only
  // looks like one across the border carries the first run's header, so the test is on the
  // packet after it. Gives the index of that packet.
  static bool Continues(const VideoList& v, size_t first, size_t* at) {
    size_t i = 0;
    while (i < v.size() && v[i].second < first) ++i;
    *at = i;
    return i >= 1 && i < v.size() && Cc(v[i].first) == ((Cc(v[i - 1].first) + 1) & 0x0F);
  }

  // One sample. Read forwards it continues the stream (with the part of a packet the sample
  // before it left). The time-shift ring read backwards gives its blocks latest first, cut
  // anywhere: a block that ends where the one before it began is joined to it and to the
  // blocks after that, so that an intra picture cut by a border (or longer than a block) is
  // whole, and only the pictures that start in the new block are shown (the later ones
  // already were). Anything else starts the stream afresh.
  // The direction the stream last went is tried first.
  HRESULT Chunk(const uint8_t* p, size_t n) {
    std::vector<uint8_t> joined(carry_);
    joined.insert(joined.end(), p, p + n);
    VideoList forward, backward;
    const size_t used = VideoPackets(joined.data(), joined.size(), true, &forward);
    auto goesOn = [&] {
      if (forward.empty() || !haveCc_) return false;
      size_t at = 0;
      if (!carry_.empty() && Continues(forward, carry_.size(), &at)) return true;
      return at == 0 && Cc(forward.front().first) == ((lastCc_ + 1) & 0x0F);
    };
    std::vector<uint8_t> both;
    size_t split = 0;
    auto goesBack = [&] {
      if (previous_.empty()) return false;
      both.assign(p, p + n);
      both.insert(both.end(), previous_.begin(), previous_.end());
      VideoPackets(both.data(), both.size(), false, &backward);
      return Continues(backward, n, &split);
    };
    HRESULT hr = S_OK;
    budget_ = -1;
    const bool ahead = backwards_ ? (!goesBack() && goesOn()) : goesOn();
    if (ahead) {
      for (size_t i = 0; SUCCEEDED(hr) && i < forward.size(); ++i) hr = Packet(forward[i].first);
      carry_.assign(joined.begin() + std::ptrdiff_t(used), joined.end());
      backwards_ = false;
      Remember(p, n);
      return hr;
    }
    if (!both.empty() || goesBack()) {
      if (Continues(backward, n, &split)) {
        Resync();
        haveCc_ = false;
        for (size_t i = 0; SUCCEEDED(hr) && i < split; ++i) hr = Packet(backward[i].first);
        budget_ = 1;  // the picture that runs on into the later block
        for (size_t i = split; SUCCEEDED(hr) && budget_ > 0 && i < backward.size(); ++i) hr = Packet(backward[i].first);
        budget_ = -1;
        Resync();
        haveCc_ = true;
        lastCc_ = Cc(backward[split - 1].first);
        carry_.clear();
        backwards_ = true;
        both.resize(std::min(both.size(), std::max(kJoinedTail, n)));
        previous_ = std::move(both);
        return hr;
      }
    }
    Resync();
    haveCc_ = false;
    const size_t own = VideoPackets(p, n, false, &forward);
    for (size_t i = 0; SUCCEEDED(hr) && i < forward.size(); ++i) hr = Packet(forward[i].first);
    carry_.assign(p + own, p + n);
    Remember(p, n);
    return hr;
  }

  void Remember(const uint8_t* p, size_t n) {
    if (n <= kMaxTail) previous_.assign(p, p + n);
    else previous_.clear();
  }

  HRESULT Packet(const uint8_t* pkt) {
    const bool start = (pkt[1] & 0x40) != 0;
    const uint8_t afc = (pkt[3] >> 4) & 3;
    size_t off = 4;
    if (afc & 2) off += 1 + size_t(pkt[4]);
    if (off >= kPacket) return S_OK;
    const uint8_t* payload = pkt + off;
    size_t n = kPacket - off;
    // A break in the PID's continuity (a cut in the stream): what was gathered so far is
    // dropped and the next PES starts afresh.
    const uint8_t cc = Cc(pkt);
    if (haveCc_ && cc == lastCc_) return S_OK;  // a repeated packet
    if (haveCc_ && cc != ((lastCc_ + 1) & 0x0F)) Resync();
    haveCc_ = true;
    lastCc_ = cc;
    if (start) {
      // The PES header goes; what follows is the elementary stream.
      vantra::ByteReader r(payload, n);
      if (r.u24be() != 1) return S_OK;
      r.skip(5);
      const uint8_t headerLength = r.u8();
      if (!r.skip(headerLength) || !r.ok()) return S_OK;
      payload = r.cur();
      n = r.remaining();
      inPes_ = true;
    }
    if (!inPes_ || !n) return S_OK;
    if (codec_ == AV_CODEC_ID_NONE) {
      const uint8_t type = finder_.type();
      if (!type) return S_OK;  // the PMT has not named the PID's stream type yet
      if (!Open(type == kStreamH264 ? AV_CODEC_ID_H264 : AV_CODEC_ID_MPEG2VIDEO)) return S_OK;
    }
    return Parse(payload, n);
  }

  HRESULT Parse(const uint8_t* data, size_t size) {
    while (size > 0 && dec_.parser) {
      uint8_t* out = nullptr;
      int outSize = 0;
      const int used = av_parser_parse2(dec_.parser, dec_.ctx, &out, &outSize, data, int(size), AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
      if (used < 0) return S_OK;
      data += used;
      size -= size_t(used);
      if (outSize > 0) {
        const bool show = budget_ != 0;
        if (budget_ > 0) --budget_;
        if (show && dec_.parser->pict_type == AV_PICTURE_TYPE_I && started_) {
          HRESULT hr = DecodeIntra(out, outSize);
          if (FAILED(hr)) return hr;
        }
      }
      if (used == 0 && outSize == 0) break;
    }
    return S_OK;
  }

  // One intra picture: decoded on its own (the decoder is drained after it and made ready
  // for the next), so it shows at once.
  HRESULT DecodeIntra(uint8_t* data, int size) {
    dec_.packet->data = data;
    dec_.packet->size = size;
    int r = avcodec_send_packet(dec_.ctx, dec_.packet);
    av_packet_unref(dec_.packet);
    if (r < 0) return S_OK;
    avcodec_send_packet(dec_.ctx, nullptr);
    HRESULT hr = S_OK;
    while (avcodec_receive_frame(dec_.ctx, dec_.frame) >= 0) {
      if (SUCCEEDED(hr)) hr = Deliver(dec_.frame);
      av_frame_unref(dec_.frame);
    }
    avcodec_flush_buffers(dec_.ctx);
    return hr;
  }

  HRESULT Deliver(const AVFrame* f) {
    const bool c422 = f->format == AV_PIX_FMT_YUV422P || f->format == AV_PIX_FMT_YUVJ422P;
    if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P && !c422) return S_OK;
    const int w = f->width & ~1, h = f->height & ~1;
    if (w <= 0 || h <= 0 || w > kMaxDimension || h > kMaxDimension) return S_OK;
    DWORD ax = aspectX_, ay = aspectY_;
    if (f->sample_aspect_ratio.num > 0 && f->sample_aspect_ratio.den > 0) {
      int64_t x = int64_t{w} * f->sample_aspect_ratio.num, y = int64_t{h} * f->sample_aspect_ratio.den;
      while (x > 0xFFFF || y > 0xFFFF) {
        x >>= 1;
        y >>= 1;
      }
      if (x > 0 && y > 0) {
        ax = DWORD(x);
        ay = DWORD(y);
      }
    }
    if (w != width_ || h != height_ || ax != aspectX_ || ay != aspectY_) {
      HRESULT hr = ChangeOutputType(w, h, ax, ay);
      if (FAILED(hr)) return S_OK;  // the renderer keeps its picture
    }
    IMediaSample* out = nullptr;
    HRESULT hr = m_pOutput->GetDeliveryBuffer(&out, nullptr, nullptr, 0);
    if (FAILED(hr) || !out) return hr;
    BYTE* buf = nullptr;
    const LONG pitch = std::max<LONG>(pitch_, w);
    const int64_t need = ImageBytes(pitch, h);
    if (FAILED(out->GetPointer(&buf)) || !buf || need > out->GetSize()) {
      out->Release();
      return S_OK;
    }
    avvideo::WritePicture(f, w, h, avvideo::Layout::I420, buf, pitch);
    out->SetActualDataLength(LONG(need));
    out->SetSyncPoint(TRUE);
    out->SetTime(nullptr, nullptr);
    if (typeChanged_) {
      out->SetMediaType(&m_pOutput->CurrentMediaType());
      typeChanged_ = false;
    }
    hr = m_pOutput->Deliver(out);
    out->Release();
    if (SUCCEEDED(hr)) ++delivered_;
    return hr;
  }

  HRESULT ChangeOutputType(int w, int h, DWORD ax, DWORD ay) {
    IPin* peer = m_pOutput->GetConnected();
    if (!peer) return VFW_E_NOT_CONNECTED;
    const int ow = width_, oh = height_;
    const DWORD oax = aspectX_, oay = aspectY_;
    width_ = w;
    height_ = h;
    aspectX_ = ax;
    aspectY_ = ay;
    CMediaType mt;
    HRESULT hr = MakeOutputType(&mt);
    if (SUCCEEDED(hr) && peer->QueryAccept(&mt) != S_OK) hr = VFW_E_TYPE_NOT_ACCEPTED;
    if (SUCCEEDED(hr)) {
      m_pOutput->SetMediaType(&mt);
      hr = avvideo::GrowAllocator(m_pOutput, LONG(mt.GetSampleSize()));
    }
    if (FAILED(hr)) {
      width_ = ow;
      height_ = oh;
      aspectX_ = oax;
      aspectY_ = oay;
      return hr;
    }
    pitch_ = w;
    typeChanged_ = true;
    return S_OK;
  }

  // Told by the player.
  uint16_t pid_ = 0;
  bool started_ = false;
  uint32_t delivered_ = 0;

  // The stream.
  std::vector<uint8_t> carry_;
  StreamTypeFinder finder_;
  bool inPes_ = false;
  bool haveCc_ = false;
  uint8_t lastCc_ = 0;
  std::vector<uint8_t> previous_;  // the sample before, for joining blocks read backwards
  bool backwards_ = false;         // the last sample was joined backwards
  int budget_ = -1;             // pictures still to show from the joined block (-1: all)
  AVCodecID codec_ = AV_CODEC_ID_NONE;
  avvideo::Decoder dec_;

  // The output picture (standard definition until the first picture says otherwise).
  int width_ = 720, height_ = 576;
  DWORD aspectX_ = 4, aspectY_ = 3;
  LONG pitch_ = 720;
  bool typeChanged_ = false;
};

}  // namespace

CUnknown* CreateFastModeDecoder(IUnknown* outer, HRESULT* phr) {
  auto* f = new (std::nothrow) CFastModeDecoder(outer);
  if (!f && phr) *phr = E_OUTOFMEMORY;
  return f;
}

}  // namespace fastmode
