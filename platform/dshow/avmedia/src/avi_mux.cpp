/*
 * Muxes video and sound from up to two input pins into an AVI file with libavformat and delivers
 * the bytes through one output pin. The first sample to reach Write builds the libavformat
 * context, and the data then becomes counted packets. libavformat hands finished bytes back
 * through static callbacks, which send them downstream in samples whose times are byte offsets in
 * the file. The file is completed when every connected input has ended, or when the filter stops
 * or leaves the running state. A mutex in CAviMux is held while the file is opened, written and
 * completed.
 */
#include "avmedia/avi_mux.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <new>
#include <algorithm>
#include <cstdlib>
#include <string>

#include "com/factory.h"
#include "dshow/filter.h"
#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/setup.h"
#include "win/debug.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/mem.h>
}

namespace dshow::avmedia {
namespace {

constexpr int kInputs = 2;
constexpr LONG kOutBuffer = 256 * 1024;

// The leading 16 bytes of a WAVEFORMATEX, without cbSize, so a 16-byte PCM format block passes the
// size test in ParseWave too. The fields must keep this order and these widths, as the block is
// copied straight over them.
struct WaveFormat {
  WORD wFormatTag, nChannels;
  DWORD nSamplesPerSec, nAvgBytesPerSec;
  WORD nBlockAlign, wBitsPerSample;
};

constexpr WORD kTagPcm = 1, kTagMpeg = 0x50, kTagMp3 = 0x55;

// Makes one packet fail on purpose. The flag is shared by all muxes in the process, and the first
// packet to reach WritePacket in any of them clears it.
std::atomic<bool> g_failNextPacket{false};

// The sound an input type carries: PCM, MPEG layer I/II or MP3; false for any other.
bool ParseWave(const CMediaType* mt, WaveFormat* w) {
  if (!mt || mt->majortype != MEDIATYPE_Audio || !mt->pbFormat || mt->cbFormat < sizeof(WaveFormat)) return false;
  std::memcpy(w, mt->pbFormat, sizeof *w);
  if (!w->nChannels || w->nChannels > 8 || !w->nSamplesPerSec || w->nSamplesPerSec > 192000) return false;
  // WritePacket divides by the block size to count PCM blocks, so zero is refused here.
  if (w->wFormatTag == kTagPcm) return w->nBlockAlign != 0;
  return w->wFormatTag == kTagMpeg || w->wFormatTag == kTagMp3;
}

class CAviMux;

class CMuxInput final : public CBaseInputPin {
 public:
  CMuxInput(CAviMux* mux, CCritSec* lock, HRESULT* phr, LPCWSTR name, int index);
  HRESULT CheckMediaType(const CMediaType* mt) override;
  HRESULT Receive(IMediaSample* sample) override;
  HRESULT EndOfStream() override;
  int index() const { return index_; }

 private:
  CAviMux* mux_;
  int index_;
};

class CMuxOutput final : public CBaseOutputPin {
 public:
  CMuxOutput(CBaseFilter* mux, CCritSec* lock, HRESULT* phr)
      : CBaseOutputPin("AVI Mux output", mux, lock, phr, u"AVI Out") {}
  HRESULT CheckMediaType(const CMediaType* mt) override {
    return mt && mt->majortype == MEDIATYPE_Stream && mt->subtype == MEDIASUBTYPE_Avi ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
  }
  HRESULT GetMediaType(int position, CMediaType* mt) override {
    if (!mt) return E_POINTER;
    if (position < 0) return E_INVALIDARG;
    if (position > 0) return VFW_S_NO_MORE_ITEMS;
    *mt = CMediaType();
    mt->SetType(&MEDIATYPE_Stream);
    mt->SetSubtype(&MEDIASUBTYPE_Avi);
    mt->SetFormatType(&FORMAT_None);
    return S_OK;
  }
  HRESULT DecideBufferSize(IMemAllocator* alloc, ALLOCATOR_PROPERTIES* props) override {
    // Four buffers of 256 KB are asked for, whatever the downstream pin proposed in props. An
    // allocator that grants smaller ones is refused.
    ALLOCATOR_PROPERTIES want{4, kOutBuffer, 1, 0}, got{};
    (void)props;
    HRESULT hr = alloc->SetProperties(&want, &got);
    if (FAILED(hr)) return hr;
    return got.cbBuffer >= kOutBuffer ? S_OK : E_FAIL;
  }
};

class CAviMux final : public CBaseFilter, public IConfigAviMux, public IConfigInterleaving {
 public:
  explicit CAviMux(IUnknown* outer) : CBaseFilter("AVI Mux", outer, &lock_, CLSID_AviDest) {
    HRESULT hr = S_OK;
    out_ = new (std::nothrow) CMuxOutput(this, &lock_, &hr);
    static const char16_t* kNames[kInputs] = {u"Input 01", u"Input 02"};
    for (int i = 0; i < kInputs; ++i) in_[i] = new (std::nothrow) CMuxInput(this, &lock_, &hr, kNames[i], i);
  }
  ~CAviMux() override {
    Close(false);
    FreeParsers();
    for (auto* p : in_) delete p;
    delete out_;
  }
  DECLARE_IUNKNOWN
  HRESULT NonDelegatingQueryInterface(REFIID riid, void** ppv) override {
    if (riid == iid_of<IConfigAviMux>) return GetInterface(static_cast<IConfigAviMux*>(this), ppv);
    if (riid == iid_of<IConfigInterleaving>) return GetInterface(static_cast<IConfigInterleaving*>(this), ppv);
    return CBaseFilter::NonDelegatingQueryInterface(riid, ppv);
  }
  int GetPinCount() override { return kInputs + 1; }
  CBasePin* GetPin(int n) override {
    if (n >= 0 && n < kInputs) return in_[n];
    return n == kInputs ? out_ : nullptr;
  }

  HRESULT SetMasterStream(LONG stream) override {
    master_ = stream;
    return S_OK;
  }
  HRESULT GetMasterStream(LONG* stream) override {
    if (!stream) return E_POINTER;
    *stream = master_;
    return S_OK;
  }
  HRESULT put_Mode(InterleavingMode mode) override {
    if (mode < INTERLEAVE_NONE || mode > INTERLEAVE_NONE_BUFFERED) return E_INVALIDARG;
    // WritePacket reads mode_ with this mutex held, so a change made while running takes effect
    // from the next packet.
    std::lock_guard g(mux_);
    mode_ = mode;
    return S_OK;
  }
  HRESULT get_Mode(InterleavingMode* mode) override {
    if (!mode) return E_POINTER;
    std::lock_guard g(mux_);
    *mode = mode_;
    return S_OK;
  }
  HRESULT put_Interleaving(const REFERENCE_TIME* interleave, const REFERENCE_TIME* preroll) override {
    if (interleave) interleave_ = *interleave;
    if (preroll) preroll_ = *preroll;
    return S_OK;
  }
  HRESULT get_Interleaving(REFERENCE_TIME* interleave, REFERENCE_TIME* preroll) override {
    if (!interleave || !preroll) return E_POINTER;
    *interleave = interleave_;
    *preroll = preroll_;
    return S_OK;
  }
  HRESULT SetOutputCompatibilityIndex(BOOL) override { return S_OK; }
  HRESULT GetOutputCompatibilityIndex(BOOL* old) override {
    if (!old) return E_POINTER;
    *old = TRUE;
    return S_OK;
  }

  // Leaving the running state completes the file while the writer downstream is still open.
  // A run begins with a new file; a stopped mux takes nothing (a sample that passed its pin
  // just before the stop opens no file of its own).
  HRESULT Pause() override {
    CAutoLock l(&lock_);
    if (m_State == State_Running) Close(true);
    // Only a start from the stopped state clears the flags. After going from running to paused, a
    // file that was begun is complete and done_ stays set, so running again without a stop adds
    // nothing to it.
    if (m_State == State_Stopped) {
      std::lock_guard g(mux_);
      done_ = failed_ = refused_ = false;
      for (bool& e : ended_) e = false;
    }
    return CBaseFilter::Pause();
  }
  HRESULT Stop() override {
    CAutoLock l(&lock_);
    // The trailer still has to be delivered through out_, so the file is completed before the base
    // class stops the pins.
    Close(true);
    HRESULT hr = CBaseFilter::Stop();
    std::lock_guard g(mux_);
    done_ = true;
    return hr;
  }

  // Takes one sample from input index. S_FALSE means the file is already complete and the sample
  // was dropped; Receive turns that into S_OK, so the upstream filter sees no error. The first
  // sample opens the file, whichever input it came on.
  HRESULT Write(int index, IMediaSample* s) {
    std::lock_guard g(mux_);
    if (done_) return S_FALSE;
    if (failed_) return E_FAIL;
    if (!ctx_ && !Open()) return Failed(E_FAIL, "the AVI file could not be begun");
    // An input that was not connected when the file was opened has no stream; its data is accepted
    // and dropped.
    const int stream = streamOf_[index];
    if (stream < 0) return S_OK;
    BYTE* p = nullptr;
    const LONG n = s->GetActualDataLength();
    if (FAILED(s->GetPointer(&p)) || !p || n <= 0) return S_OK;
    const HRESULT hr =
        parser_[index] ? WriteFrames(index, p, n) : WritePacket(index, p, n, s->IsSyncPoint() == S_OK || isAudio_[index]);
    return FAILED(hr) ? Failed(hr, "a chunk of input %d could not be written", index + 1) : hr;
  }
  // An input has ended: the last MPEG audio frame goes out; when every connected input has
  // ended the file is completed and the end of the stream goes on to the writer.
  void InputEnded(int index) {
    // Decided under the mutex but acted on after its release, so the end of stream is not
    // delivered with mux_ held. By then Finish has already sent the trailer.
    bool all = true;
    {
      std::lock_guard g(mux_);
      ended_[index] = true;
      if (ctx_ && parser_[index] && !done_ && FAILED(WriteFrames(index, nullptr, 0)))
        Failed(E_FAIL, "the last frame of input %d could not be written", index + 1);
      // Unconnected pins do not count: with only Input 01 connected, its end alone completes the
      // file.
      for (auto* p : in_)
        if (p->IsConnected() && !ended_[p->index()]) all = false;
      if (all) Finish();
    }
    if (all) out_->DeliverEndOfStream();
  }

 private:
  // The AVI context over the output pin; both inputs' types make its streams.
  bool Open() {
    // Later failures go through Close(false), which frees what was built and leaves ctx_ null, so
    // the next sample can try again unless Failed has set failed_.
    if (avformat_alloc_output_context2(&ctx_, nullptr, "avi", nullptr) < 0 || !ctx_) return false;
    FreeParsers();
    for (int i = 0; i < kInputs; ++i) {
      streamOf_[i] = -1;
      next_[i] = 0;
      if (!in_[i]->IsConnected()) continue;
      const CMediaType& mt = in_[i]->CurrentMediaType();
      AVStream* st = avformat_new_stream(ctx_, nullptr);
      if (!st) return Close(false), false;
      AVCodecParameters* cp = st->codecpar;
      // These tests match CMuxInput::CheckMediaType. A type accepted there but not handled here
      // would keep the whole file from opening.
      if (mt.majortype == MEDIATYPE_Video && mt.formattype == FORMAT_VideoInfo && mt.cbFormat >= sizeof(VIDEOINFOHEADER)) {
        const auto* v = reinterpret_cast<const VIDEOINFOHEADER*>(mt.pbFormat);
        cp->codec_type = AVMEDIA_TYPE_VIDEO;
        cp->codec_tag = v->bmiHeader.biCompression;
        const AVCodecTag* tags[] = {avformat_get_riff_video_tags(), nullptr};
        cp->codec_id = av_codec_get_id(tags, v->bmiHeader.biCompression);
        cp->width = v->bmiHeader.biWidth;
        cp->height = std::abs(static_cast<int>(v->bmiHeader.biHeight));
        // Without a duration, 25 frames a second are assumed: 400000 units of 100 ns are 40 ms.
        // The duration becomes the time base, so one video packet is one unit. Durations of
        // 333666, 333667 and 333668 all give 1001/30000.
        const REFERENCE_TIME frame = v->AvgTimePerFrame > 0 ? v->AvgTimePerFrame : 400000;
        // 29.97 per second, however its duration was rounded.
        st->time_base = std::llabs(frame - 333667) <= 1 ? AVRational{1001, 30000} : AVRational{int(frame), 10000000};
        st->avg_frame_rate = av_inv_q(st->time_base);
        perSample_[i] = 0;
        isAudio_[i] = false;
      } else if (WaveFormat w; ParseWave(&mt, &w)) {
        cp->codec_type = AVMEDIA_TYPE_AUDIO;
        cp->sample_rate = int(w.nSamplesPerSec);
        av_channel_layout_default(&cp->ch_layout, w.nChannels);
        st->time_base = AVRational{1, int(w.nSamplesPerSec)};
        isAudio_[i] = true;
        if (w.wFormatTag == kTagPcm) {
          cp->codec_id = w.wBitsPerSample == 8 ? AV_CODEC_ID_PCM_U8 : AV_CODEC_ID_PCM_S16LE;
          cp->block_align = w.nBlockAlign;
          cp->bits_per_coded_sample = w.wBitsPerSample;
          // Bytes in one block across all channels. 16-bit stereo has 4, so a 4096-byte sample
          // counts as 1024 blocks.
          perSample_[i] = w.nBlockAlign;
        } else {
          // MPEG audio arrives as a byte stream: cut into frames, one chunk each.
          cp->codec_id = w.wFormatTag == kTagMp3 ? AV_CODEC_ID_MP3 : AV_CODEC_ID_MP2;
          cp->codec_tag = w.wFormatTag;
          cp->bit_rate = int64_t(w.nAvgBytesPerSec) * 8;
          cp->frame_size = w.nSamplesPerSec <= 24000 ? 576 : 1152;
          perSample_[i] = 0;
          parser_[i] = av_parser_init(cp->codec_id);
          parserCtx_[i] = avcodec_alloc_context3(nullptr);
          if (!parser_[i] || !parserCtx_[i]) return Close(false), false;
        }
      } else {
        return Close(false), false;
      }
      // Streams are numbered by connected pin: with only Input 02 connected, streamOf_[1] is 0.
      streamOf_[i] = st->index;
      // Saved now because avformat_write_header may replace the stream's time base, while next_
      // goes on counting in this one.
      timeBase_[i] = st->time_base;
    }
    buffer_ = static_cast<unsigned char*>(av_malloc(kIoBuffer));
    io_ = buffer_ ? avio_alloc_context(buffer_, kIoBuffer, 1, this, nullptr, &CAviMux::WritePacket, &CAviMux::SeekPacket)
                  : nullptr;
    if (!io_) return Close(false), false;
    // Lets the muxer seek back and fill in sizes and counts in headers already written.
    io_->seekable = AVIO_SEEKABLE_NORMAL;
    ctx_->pb = io_;
    position_ = 0;
    // Cleared before the header is written, so a refusal during the header itself is remembered
    // and Failed stays silent about it.
    refused_ = false;
    if (avformat_write_header(ctx_, nullptr) < 0) return Close(false), false;
    return true;
  }
  // Writes one packet for an input and advances its count. It needs mux_ held and the file open.
  // The data is copied, so the caller's buffer is free again on return.
  HRESULT WritePacket(int index, const uint8_t* data, int n, bool key) {
    AVPacket* pkt = av_packet_alloc();
    if (!pkt || av_new_packet(pkt, n) < 0) {
      av_packet_free(&pkt);
      return E_OUTOFMEMORY;
    }
    std::memcpy(pkt->data, data, size_t(n));
    pkt->stream_index = streamOf_[index];
    // AVI keeps no times: packets are counted, one video frame, the sound's blocks or one
    // MPEG audio frame.
    pkt->pts = pkt->dts = next_[index];
    pkt->duration = parser_[index] ? FrameSamples(index) : perSample_[index] ? n / perSample_[index] : 1;
    next_[index] += pkt->duration;
    if (key) pkt->flags |= AV_PKT_FLAG_KEY;
    // Counted in the input's own units; the muxer has chosen the stream's (an MP3 frame is
    // one unit there).
    av_packet_rescale_ts(pkt, timeBase_[index], ctx_->streams[streamOf_[index]]->time_base);
    // The exchange uses up the test flag, so a single packet fails. INTERLEAVE_NONE writes packets
    // in order of arrival; the other modes let libavformat hold packets back and order them across
    // the streams.
    const int r = g_failNextPacket.exchange(false) ? AVERROR(EINVAL)
                  : mode_ == INTERLEAVE_NONE       ? av_write_frame(ctx_, pkt)
                                                   : av_interleaved_write_frame(ctx_, pkt);
    // av_interleaved_write_frame takes over the packet's data and av_write_frame does not; freeing
    // the packet here suits both.
    av_packet_free(&pkt);
    return r < 0 ? E_FAIL : S_OK;
  }
  // Cuts MPEG audio into its frames (null data: the frame still held) and writes each.
  HRESULT WriteFrames(int index, const uint8_t* data, int n) {
    // With data, the loop ends when n reaches 0. With null data n is 0 from the start, so the loop
    // runs on until the parser has nothing more to give.
    do {
      uint8_t* frame = nullptr;
      int size = 0;
      const int used = av_parser_parse2(parser_[index], parserCtx_[index], &frame, &size, data, n, AV_NOPTS_VALUE,
                                        AV_NOPTS_VALUE, 0);
      if (used < 0) return E_FAIL;
      // The parser neither took a byte nor gave a frame, so another round would repeat forever.
      if (data && used == 0 && size == 0) break;
      if (data) data += used, n -= used;
      // Bytes before a frame's sync word (a tag at the start of the stream) are no sound.
      int skip = 0;
      while (skip + 1 < size && !(frame[skip] == 0xFF && (frame[skip + 1] & 0xE0) == 0xE0)) ++skip;
      // True only if a sync word was found; otherwise the piece is dropped. With the sync at
      // offset 45 of a 462-byte piece, the packet gets 417 bytes.
      if (skip + 1 < size) {
        const HRESULT hr = WritePacket(index, frame + skip, size - skip, true);
        if (FAILED(hr)) return hr;
      } else if (!data && size <= 0) {
        break;
      }
    } while (n > 0 || !data);
    return S_OK;
  }
  int FrameSamples(int index) const {
    const int d = parser_[index] ? parser_[index]->duration : 0;
    return d > 0 ? d : ctx_->streams[streamOf_[index]]->codecpar->frame_size;
  }
  void FreeParsers() {
    // Close leaves the parsers alive; they go at the next Open or in the destructor. A parser can
    // therefore outlast its file, which is why InputEnded tests ctx_ as well.
    for (int i = 0; i < kInputs; ++i) {
      if (parser_[i]) av_parser_close(parser_[i]);
      parser_[i] = nullptr;
      avcodec_free_context(&parserCtx_[i]);
    }
  }

  // Completes the file (when asked) and frees the context; later samples are dropped until
  // the next stop.
  void Finish() {
    // The caller holds mux_. With no file open nothing happens and done_ stays as it was, so a
    // second call has no effect.
    if (!ctx_) return;
    if (av_write_trailer(ctx_) < 0) Failed(E_FAIL, "the AVI file could not be completed");
    // Close frees the I/O buffer, so bytes left in it are sent first.
    avio_flush(io_);
    Close(false);
    done_ = true;
  }

  // The mux's own work failed (with mux_ held): the message goes out and the graph hears
  // EC_ERRORABORT once a run, so a conversion never ends done with a broken file. Output the
  // writer refused is no failure of the mux: a stop travelling down refuses it, and the writer
  // reports its own write failures.
  [[gnu::format(printf, 3, 4)]] HRESULT Failed(HRESULT hr, const char* format, ...) {
    if (refused_ || failed_) return hr;
    failed_ = true;
    char text[200];
    va_list args;
    va_start(args, format);
    std::vsnprintf(text, sizeof text, format, args);
    va_end(args);
    OutputDebugStringA((std::string("AVI Mux: ") + text + "\n").c_str());
    NotifyEvent(EC_ERRORABORT, hr, 0);
    return hr;
  }
  // Close(true) takes mux_ and completes the file through Finish, which calls Close(false) to free
  // it. The mutex is not recursive, so code that already holds mux_ must call Finish or
  // Close(false) instead.
  void Close(bool complete) {
    if (complete) {
      std::lock_guard g(mux_);
      Finish();
      return;
    }
    if (io_) {
      // The context may have swapped its buffer: free the one it holds now.
      av_freep(&io_->buffer);
      avio_context_free(&io_);
      buffer_ = nullptr;
    }
    // Still set only when avio_alloc_context failed and so never took the buffer over.
    if (buffer_) av_freep(&buffer_);
    if (ctx_) {
      ctx_->pb = nullptr;
      avformat_free_context(ctx_);
      ctx_ = nullptr;
    }
  }

  // The write callback for libavformat, run with mux_ held. It fills delivery buffers of at most
  // GetSize bytes: 600000 bytes into 262144-byte buffers go out as 262144, 262144 and 75712. It
  // returns the full size or an error, not a partial count.
  static int WritePacket(void* opaque, uint8_t* data, int size) {
    auto* self = static_cast<CAviMux*>(opaque);
    int done = 0;
    while (done < size) {
      IMediaSample* s = nullptr;
      // A refusal from below makes every later write of this file fail with it.
      if (FAILED(self->out_->GetDeliveryBuffer(&s, nullptr, nullptr, 0)) || !s) {
        self->refused_ = true;
        return AVERROR(EIO);
      }
      BYTE* p = nullptr;
      s->GetPointer(&p);
      const int n = std::min<int>(size - done, s->GetSize());
      std::memcpy(p, data + done, size_t(n));
      s->SetActualDataLength(n);
      // Sample times carry the byte range in the file, not a clock time: 1000 bytes at position
      // 5000 are stamped 5000 to 6000.
      REFERENCE_TIME a = self->position_, b = self->position_ + n;
      s->SetTime(&a, &b);
      const HRESULT hr = self->out_->Deliver(s);
      s->Release();
      if (FAILED(hr)) {
        self->refused_ = true;
        return AVERROR(EIO);
      }
      self->position_ += n;
      done += n;
    }
    return size;
  }
  // A seek sends nothing downstream; it only changes the offset stamped on the next sample. The
  // file size is not tracked, so AVSEEK_SIZE gets -1.
  static int64_t SeekPacket(void* opaque, int64_t offset, int whence) {
    auto* self = static_cast<CAviMux*>(opaque);
    switch (whence & ~AVSEEK_FORCE) {
      case SEEK_SET: self->position_ = offset; break;
      case SEEK_CUR: self->position_ += offset; break;
      case AVSEEK_SIZE: return -1;
      default: return -1;
    }
    return self->position_;
  }

  static constexpr int kIoBuffer = 64 * 1024;
  // Guards the filter state. Pause and Stop take it first and mux_ second; taking them the other
  // way round elsewhere could deadlock.
  CCritSec lock_;
  std::mutex mux_;
  CMuxOutput* out_ = nullptr;
  CMuxInput* in_[kInputs] = {};
  AVFormatContext* ctx_ = nullptr;
  AVIOContext* io_ = nullptr;
  unsigned char* buffer_ = nullptr;
  int64_t position_ = 0;
  int streamOf_[kInputs] = {-1, -1};
  int64_t next_[kInputs] = {};
  AVRational timeBase_[kInputs] = {{1, 1}, {1, 1}};
  int perSample_[kInputs] = {};
  bool isAudio_[kInputs] = {};
  bool ended_[kInputs] = {};
  bool done_ = false;
  bool failed_ = false;   // the mux's own work failed this run
  bool refused_ = false;  // the writer refused output of this file
  LONG master_ = -1;
  AVCodecParserContext* parser_[kInputs] = {};
  AVCodecContext* parserCtx_[kInputs] = {};
  InterleavingMode mode_ = INTERLEAVE_CAPTURE;
  REFERENCE_TIME interleave_ = 10'000'000, preroll_ = 0;
};

CMuxInput::CMuxInput(CAviMux* mux, CCritSec* lock, HRESULT* phr, LPCWSTR name, int index)
    : CBaseInputPin("AVI Mux input", mux, lock, phr, name), mux_(mux), index_(index) {}

HRESULT CMuxInput::CheckMediaType(const CMediaType* mt) {
  if (!mt) return E_POINTER;
  if (mt->majortype == MEDIATYPE_Video && mt->formattype == FORMAT_VideoInfo && mt->cbFormat >= sizeof(VIDEOINFOHEADER))
    return S_OK;
  WaveFormat w;
  return ParseWave(mt, &w) ? S_OK : VFW_E_TYPE_NOT_ACCEPTED;
}

HRESULT CMuxInput::Receive(IMediaSample* sample) {
  HRESULT hr = CBaseInputPin::Receive(sample);
  if (hr != S_OK) return hr;
  hr = mux_->Write(index_, sample);
  return FAILED(hr) ? hr : S_OK;
}

HRESULT CMuxInput::EndOfStream() {
  // An end that arrives while the pin is stopped or flushing must not mark the input as ended.
  const HRESULT hr = CheckStreaming();
  if (hr != S_OK) return hr;
  mux_->InputEnded(index_);
  return CBaseInputPin::EndOfStream();
}

CUnknown* NewAviMux(LPUNKNOWN outer, HRESULT*) { return new (std::nothrow) CAviMux(outer); }

const AMOVIESETUP_MEDIATYPE kAnyIn[] = {{&MEDIATYPE_Video, &GUID_NULL}, {&MEDIATYPE_Audio, &GUID_NULL}};
const AMOVIESETUP_MEDIATYPE kAviOut[] = {{&MEDIATYPE_Stream, &MEDIASUBTYPE_Avi}};
const AMOVIESETUP_PIN kPins[] = {dshow::InputPin(u"Input 01", kAnyIn), dshow::OutputPin(u"AVI Out", kAviOut)};
const AMOVIESETUP_FILTER kSetup = dshow::FilterSetup(&CLSID_AviDest, u"AVI Mux", MERIT_DO_NOT_USE, kPins);
const CFactoryTemplate kClasses[] = {{u"AVI Mux", &CLSID_AviDest, NewAviMux, nullptr, &kSetup}};

// Registers the classes during static initialization. Objects in one source file are initialized
// in order of declaration, so this one stays below the tables it uses.
struct AutoRegister {
  AutoRegister() { com::RegisterBuiltinClasses(kClasses, int(std::size(kClasses))); }
} g_autoRegister;

}  // namespace

HRESULT CreateAviMux(IUnknown* outer, REFIID riid, void** ppv) { return kClasses[0].CreateInstance(outer, riid, ppv); }

void FailNextAviMuxPacketForTesting(bool armed) { g_failNextPacket = armed; }

}  // namespace dshow::avmedia

// A reference to this symbol makes a linker pull the object out of a static library, and the
// registration above with it.
extern "C" void vantra_dshow_avmedia_mux() {}
