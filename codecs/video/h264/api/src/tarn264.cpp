#include "tarn264/tarn264.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <deque>
#include <memory>
#include <numeric>
#include <string>
#include <thread>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/imgutils.h>
#include <libavutil/mem.h>
}

#include "tarn264/h264_headers.h"
#include "win/debug.h"

namespace {

using tarn264::Pps;
using tarn264::Sps;

constexpr size_t kSplitterCapacity = 1'048'576;

struct TimeEntry {
  uint64_t start, end;  // stream byte range of the chunk that brought the time
  int64_t time;
};

struct OutPicture {
  const uint8_t* y = nullptr;
  const uint8_t* cb = nullptr;
  const uint8_t* cr = nullptr;
  int32_t stride = 0;
  int32_t hasTime = 0;
  int64_t time = 0;
  int32_t codingType = 0;  // 1 I, 2 P, 3 B
  int32_t keyFrame = 0;
};

struct Decoder {
  // Values the query codes point at.
  int32_t width = 720, height = 480;
  int32_t pictureFlag = 0;
  uint32_t pictures = 0;
  float vuiRate = 0;  // time_scale / num_units_in_tick
  int32_t frameCoded = 1;
  int32_t sarW = 1, sarH = 1;
  int32_t aspectX = 16, aspectY = 9;
  float frameRate = 0;
  int32_t mode = 0;
  uint32_t flags = 0;
  int deblock = 3;  // full loop filter until a call chooses another mode
  int dropMode = 0;
  uint32_t bCounter = 0;
  bool bFieldToggle = false;

  // Splitter: `buf` holds at most kSplitterCapacity bytes; input beyond that waits in
  // `waiting` (from `waitPos`) and is taken in as units leave the buffer. A completed unit is
  // handed out where it lies, at the buffer's start (`auBytes` long), and leaves the buffer
  // at the next call: no copy of every unit.
  std::unique_ptr<uint8_t[]> buf;
  size_t fill = 0, scan = 0, slices = 0;
  std::vector<uint8_t> waiting;
  size_t waitPos = 0;
  bool dropping = false;       // the unit at the buffer's start is larger than the buffer
  int32_t droppedUnits = 0;    // units dropped for that
  uint64_t base = 0;  // stream offset of buf[0]
  size_t auBytes = 0;
  int32_t auHasTime = 0;
  int64_t auTime = 0;
  bool auReady = false;
  int32_t pendingHasTime = 0;
  int64_t pendingTime = 0;
  std::deque<TimeEntry> times;

  // Decoder.
  AVCodecContext* ctx = nullptr;
  AVPacket* pkt = nullptr;
  AVFrame* current = nullptr;  // the picture handed out
  std::deque<AVFrame*> ready;  // decoded, not yet handed out
  AVFrame* spare = nullptr;    // empty, for the next receive
  std::vector<uint8_t> repacked;
  OutPicture out;
  bool draining = false;
  Sps sps[32];
  Pps pps[256];
  int activeSps = -1;

  // Dump.
  FILE* dump = nullptr;
  int dumpLevel = 0;
  int dumpBudget = 0;

  ~Decoder() {
    if (dump) fclose(dump);
    for (AVFrame* f : ready) av_frame_free(&f);
    av_frame_free(&current);
    av_frame_free(&spare);
    av_packet_free(&pkt);
    avcodec_free_context(&ctx);
  }

  void Text(const char* s) {
    if (dump && dumpBudget > 0) fprintf(dump, "%s\n", s);
  }
  void Value(const char* name, long v) {
    if (dump && dumpBudget > 0) fprintf(dump, "%s\t:\t %ld\n", name, v);
  }
};

bool OpenCodec(Decoder& d) {
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  if (!codec) return false;
  d.ctx = avcodec_alloc_context3(codec);
  if (!d.ctx) return false;
  bool multi = d.mode == TARN264_MODE_SLICE_THREADS || d.mode == TARN264_MODE_MULTICORE;
  unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  d.ctx->thread_count = multi ? static_cast<int>(std::min(cores, 16u)) : 1;
  d.ctx->thread_type = multi ? (FF_THREAD_FRAME | FF_THREAD_SLICE) : 0;
  if (avcodec_open2(d.ctx, codec, nullptr) < 0) return false;
  return true;
}

// Time for the access unit that starts at the buffer's start and whose first slice is at
// `sliceAt`: the oldest time brought by a chunk that overlaps the unit's start up to that
// slice. Times of chunks that ended before the unit began had no unit of their own.
void TakeTime(Decoder& d, size_t sliceAt) {
  uint64_t auStart = d.base, slice = d.base + sliceAt;
  while (!d.times.empty() && d.times.front().end <= auStart) d.times.pop_front();
  if (!d.times.empty() && d.times.front().start <= slice) {
    d.pendingHasTime = 1;
    d.pendingTime = d.times.front().time;
    d.times.pop_front();
  } else {
    d.pendingHasTime = 0;
    d.pendingTime = 0;
  }
}

void ResetSplitter(Decoder& d) {
  d.base += d.fill + (d.waiting.size() - d.waitPos);
  d.fill = d.scan = d.slices = 0;
  d.waiting.clear();
  d.waitPos = 0;
  d.dropping = false;
  d.auBytes = 0;
  d.auHasTime = 0;
  d.auTime = 0;
  d.auReady = false;
  d.pendingHasTime = 0;
  d.times.clear();
}

// One attempt to complete an access unit from what is buffered.
// First position p in [from, last) where a start code prefix 00 00 01 begins, or `last` when
// there is none; reads up to b[last + 1]. Zero bytes are found by memchr (vectorised in the C
// library), so the long runs of slice data between start codes cost little.
size_t FindStartCode(const uint8_t* b, size_t from, size_t last) {
  while (from < last) {
    const void* z = std::memchr(b + from, 0, last - from);
    if (!z) return last;
    const size_t p = static_cast<size_t>(static_cast<const uint8_t*>(z) - b);
    if (b[p + 1] != 0) {
      from = p + 2;  // no prefix starts at p or p + 1
    } else if (b[p + 2] == 1) {
      return p;
    } else {
      from = b[p + 2] == 0 ? p + 1 : p + 3;
    }
  }
  return last;
}

void Split(Decoder& d) {
  d.auReady = false;
  uint8_t* b = d.buf.get();
  size_t p = d.scan;
  size_t end = SIZE_MAX;
  while (d.fill >= 4 && p < d.fill - 4) {
    p = FindStartCode(b, p, d.fill - 4);
    if (p == d.fill - 4) break;
    int t = b[p + 3] & 0x1F;
    if (t == 1 || t == 2 || t == 5) {
      if (d.slices == 0) {
        TakeTime(d, p);
        ++d.slices;
      } else if (b[p + 4] & 0x80) {
        end = p;
        break;
      } else {
        ++d.slices;
      }
    } else if ((t == 7 || t == 8 || t == 9) && d.slices > 0) {
      end = p;
      break;
    }
    p += 3;
  }
  if (end == SIZE_MAX) {
    d.scan = p;
    return;
  }
  // The end of a unit too large to hold drops its tail too; any other unit goes out.
  const bool dropped = d.dropping;
  d.scan = d.slices = 0;
  d.dropping = false;
  if (!dropped) {
    d.auBytes = end;
    d.auHasTime = d.pendingHasTime;
    d.auTime = d.pendingTime;
    d.pendingHasTime = 0;
    d.auReady = true;
    return;
  }
  d.pendingHasTime = 0;
  std::memmove(b, b + end, d.fill - end);
  d.fill -= end;
  d.base += end;
  Split(d);
}

// The unit handed out by the previous call leaves the buffer.
void ReleaseUnit(Decoder& d) {
  if (!d.auBytes) return;
  std::memmove(d.buf.get(), d.buf.get() + d.auBytes, d.fill - d.auBytes);
  d.fill -= d.auBytes;
  d.base += d.auBytes;
  d.auBytes = 0;
}

void DumpSps(Decoder& d, const Sps& s) {
  if (!d.dump || d.dumpBudget <= 0) return;
  char line[160];
  d.Text("===== SPS Info =====");
  bool common = s.profile_idc == 66 || s.profile_idc == 77 || s.profile_idc == 88 || s.profile_idc == 100;
  if (common)
    snprintf(line, sizeof line, "Profile : High, Level : %.2f", s.level_idc / 10.0);
  else
    snprintf(line, sizeof line, "Profile : %d, Level : %.2f", s.profile_idc, s.level_idc / 10.0);
  d.Text(line);
  snprintf(line, sizeof line, "Size : ( %d x %d )", s.width, s.height);
  d.Text(line);
  snprintf(line, sizeof line, "Max Reference Count : %d", s.max_num_ref_frames);
  d.Text(line);
  snprintf(line, sizeof line, "Need Image Crop : (left, top) - (right, bottom) : (%d, %d) - (%d, %d)", s.crop_left,
           s.crop_top, s.crop_right, s.crop_bottom);
  d.Text(line);
  snprintf(line, sizeof line, "Aspect Ratio : (%d : %d)", s.sar_w, s.sar_h);
  d.Text(line);
  double fps = s.num_units_in_tick ? s.time_scale / (2.0 * s.num_units_in_tick) : 0;
  snprintf(line, sizeof line, "Framerate : %.2f fps", fps);
  d.Text(line);
}

void DumpPps(Decoder& d, const Pps& p) {
  if (!d.dump || d.dumpBudget <= 0) return;
  char line[160];
  d.Text("\n===== PPS Info =====");
  snprintf(line, sizeof line, "PPS pid : %d", p.pps_id);
  d.Text(line);
  snprintf(line, sizeof line, "PPS->SPS pid : %d", p.sps_id);
  d.Text(line);
  d.Text(p.cabac ? "Entropy Coding Mode : [ CABAC : ON ]" : "Entropy Coding Mode : [ CABAC : OFF ]");
  snprintf(line, sizeof line, "Max Reference Index List0 : %d, List1 : %d", p.num_ref_idx_l0, p.num_ref_idx_l1);
  d.Text(line);
}

void DumpSlice(Decoder& d, const tarn264::SliceStart& s) {
  if (!d.dump || d.dumpBudget <= 0) return;
  static const char* kNames[5] = {"P (whole)", "B (whole)", "I (whole)", "SP (whole)", "SI (whole)"};
  if (d.dumpLevel == 1) {
    char line[96];
    snprintf(line, sizeof line, "\n=== New Slice : %s", kNames[s.slice_type % 5]);
    d.Text(line);
    snprintf(line, sizeof line, "Frame Num : %u", s.frame_num);
    d.Text(line);
    d.Text(s.structure == 3   ? "Picture Structure\t:\tPICT_FRAME"
           : s.structure == 1 ? "Picture Structure\t:\tPICT_TOP_FIELD"
                              : "Picture Structure\t:\tPICT_BOTTOM_FIELD");
  } else {
    d.Text("\n===== New Slice =====");
    if (s.first_mb == 0) d.Text("[ New Picture ]");
    d.Value("first_mb_in_slice", s.first_mb);
    d.Value("slice_type", s.slice_type);
    d.Value("pic_parameter_set_id", s.pps_id);
    d.Value("frame_num", s.frame_num);
  }
}

// Reads the parameter sets and the first slice of a unit; returns whether the unit is to be
// dropped under the current drop mode, and whether it holds a slice at all.
bool InspectUnit(Decoder& d, const uint8_t* a, size_t len, bool* hasSlice) {
  *hasSlice = false;
  bool drop = false;
  bool firstSliceSeen = false;
  for (size_t p = 0; p + 3 < len;) {
    p = FindStartCode(a, p, len - 3);
    if (p + 3 >= len) break;
    size_t start = p + 3;
    size_t next = FindStartCode(a, start, len - 2);
    if (next + 2 >= len) next = len;
    int type = a[start] & 0x1F;
    int refIdc = (a[start] >> 5) & 3;
    // Headers are small; read at most what they need.
    size_t n = std::min<size_t>(next - start - 1, 512);
    if (type == 7) {
      Sps s = tarn264::ParseSps(tarn264::Unescape(a + start + 1, n));
      if (s.valid) {
        d.sps[s.sps_id] = s;
        DumpSps(d, s);
      }
    } else if (type == 8) {
      Pps pp = tarn264::ParsePps(tarn264::Unescape(a + start + 1, n));
      if (pp.valid) {
        d.pps[pp.pps_id] = pp;
        DumpPps(d, pp);
      }
    } else if (type == 1 || type == 5) {
      *hasSlice = true;
      auto rbsp = tarn264::Unescape(a + start + 1, std::min<size_t>(n, 64));
      tarn264::SliceStart probe = tarn264::ParseSliceStart(rbsp, nullptr);
      const Sps* sps = nullptr;
      if (probe.valid && probe.pps_id < 256 && d.pps[probe.pps_id].valid) {
        int id = d.pps[probe.pps_id].sps_id;
        if (d.sps[id].valid) sps = &d.sps[id];
        d.activeSps = id;
      }
      tarn264::SliceStart s = tarn264::ParseSliceStart(rbsp, sps);
      if (s.valid && s.first_mb == 0 && d.dump && d.dumpBudget > 0) --d.dumpBudget;
      DumpSlice(d, s);
      if (!firstSliceSeen && s.valid) {
        firstSliceSeen = true;
        bool isB = s.slice_type == 1, isI = s.slice_type == 2 || s.slice_type == 4;
        switch (d.dropMode) {
          case 1:
            drop = !isI;
            break;
          case 2:
            drop = isB && refIdc == 0;
            break;
          case 3:
            if (isB && s.first_mb == 0) {
              if (s.structure == 3) {
                ++d.bCounter;
              } else {
                d.bFieldToggle = !d.bFieldToggle;
                if (d.bFieldToggle) ++d.bCounter;
              }
            }
            if (isB && refIdc == 0 && (d.bCounter & 1)) {
              drop = true;
              if (d.dump) fprintf(d.dump, "***** Drop B *****\n");
            }
            break;
          default:
            break;
        }
      }
    }
    p = next;
  }
  return drop;
}

// Hands out `f` as the current picture: planes with the chroma stride half the luma stride,
// the time it carried, its coding type and size.
bool Deliver(Decoder& d, AVFrame* f) {
  if (f->format != AV_PIX_FMT_YUV420P && f->format != AV_PIX_FMT_YUVJ420P) {
    av_frame_free(&f);
    return false;
  }
  av_frame_free(&d.current);
  d.current = f;
  d.width = f->width;
  d.height = f->height;
  if (f->linesize[1] * 2 == f->linesize[0] && f->linesize[2] == f->linesize[1]) {
    d.out.y = f->data[0];
    d.out.cb = f->data[1];
    d.out.cr = f->data[2];
    d.out.stride = f->linesize[0];
  } else {
    int stride = (f->width + 63) & ~31;
    stride = (stride + 31) & ~31;
    int ch = (f->height + 1) / 2, cw = (f->width + 1) / 2;
    d.repacked.resize(static_cast<size_t>(stride) * f->height + 2 * static_cast<size_t>(stride / 2) * ch);
    uint8_t* y = d.repacked.data();
    uint8_t* cb = y + static_cast<size_t>(stride) * f->height;
    uint8_t* cr = cb + static_cast<size_t>(stride / 2) * ch;
    av_image_copy_plane(y, stride, f->data[0], f->linesize[0], f->width, f->height);
    av_image_copy_plane(cb, stride / 2, f->data[1], f->linesize[1], cw, ch);
    av_image_copy_plane(cr, stride / 2, f->data[2], f->linesize[2], cw, ch);
    d.out.y = y;
    d.out.cb = cb;
    d.out.cr = cr;
    d.out.stride = stride;
  }
  d.out.hasTime = f->pts != AV_NOPTS_VALUE;
  d.out.time = d.out.hasTime ? f->pts : 0;
  d.out.codingType = f->pict_type == AV_PICTURE_TYPE_I ? 1 : f->pict_type == AV_PICTURE_TYPE_B ? 3 : 2;
  d.out.keyFrame = f->key_frame;
  d.frameCoded = f->interlaced_frame ? 0 : 1;
  if (f->sample_aspect_ratio.num > 0 && f->sample_aspect_ratio.den > 0) {
    d.sarW = f->sample_aspect_ratio.num;
    d.sarH = f->sample_aspect_ratio.den;
  }
  if (d.activeSps >= 0 && d.sps[d.activeSps].valid && d.sps[d.activeSps].num_units_in_tick)
    d.vuiRate = static_cast<float>(d.sps[d.activeSps].time_scale) / d.sps[d.activeSps].num_units_in_tick;
  d.pictureFlag = 1;
  ++d.pictures;
  return true;
}

void Collect(Decoder& d) {
  for (;;) {
    // One frame is kept for the attempt that finds nothing, which most calls end with.
    if (!d.spare && !(d.spare = av_frame_alloc())) return;
    if (avcodec_receive_frame(d.ctx, d.spare) < 0) return;
    d.ready.push_back(d.spare);
    d.spare = nullptr;
  }
}

bool DeliverNext(Decoder& d) {
  while (!d.ready.empty()) {
    AVFrame* f = d.ready.front();
    d.ready.pop_front();
    if (Deliver(d, f)) return true;
  }
  return false;
}

Decoder* D(void* h) { return static_cast<Decoder*>(h); }

}  // namespace

extern "C" {

void* TARN264_Open(int32_t mode, const char* dumpPath, int32_t dumpLevel, int32_t dumpPictures) {
  auto d = std::make_unique<Decoder>();
  d->mode = mode;
  if (dumpPath && *dumpPath && dumpLevel != 0) {
    d->dumpLevel = dumpLevel;
    d->dump = fopen(dumpPath, "w");
    d->dumpBudget = d->dump ? std::max(0, dumpPictures) + 1 : 0;
  }
  if (!OpenCodec(*d)) return nullptr;
  d->pkt = av_packet_alloc();
  if (!d->pkt) return nullptr;
  d->buf = std::make_unique_for_overwrite<uint8_t[]>(kSplitterCapacity);
  return d.release();
}

int32_t TARN264_CheckFrame(void* handle, const uint8_t* data, int32_t length, int32_t hasTime, uint32_t timeLow,
                           uint32_t timeHigh, const uint8_t** au, int32_t* auLength, int32_t* auHasTime,
                           uint32_t* auTime) {
  Decoder* d = D(handle);
  if (!d) return 0;
  ReleaseUnit(*d);
  if (length > 0 && data) {
    size_t n = static_cast<size_t>(length);
    uint64_t at = d->base + d->fill + (d->waiting.size() - d->waitPos);
    if (hasTime) {
      int64_t t = static_cast<int64_t>((uint64_t{timeHigh} << 32) | timeLow);
      d->times.push_back({at, at + n, t});
    }
    if (d->waitPos == d->waiting.size() && n <= kSplitterCapacity - d->fill) {
      std::memcpy(d->buf.get() + d->fill, data, n);
      d->fill += n;
    } else {
      d->waiting.insert(d->waiting.end(), data, data + n);
    }
  }
  // Input of any size is taken in pieces the buffer can hold; only a single unit larger than
  // the buffer is dropped (counted), and the stream goes on after it.
  for (;;) {
    if (d->waitPos < d->waiting.size() && d->fill < kSplitterCapacity) {
      size_t take = std::min(kSplitterCapacity - d->fill, d->waiting.size() - d->waitPos);
      std::memcpy(d->buf.get() + d->fill, d->waiting.data() + d->waitPos, take);
      d->fill += take;
      d->waitPos += take;
      if (d->waitPos == d->waiting.size()) {
        d->waiting.clear();
        d->waitPos = 0;
      }
    }
    Split(*d);
    if (d->auReady || d->fill < kSplitterCapacity) break;
    // Full without the unit's end: keep only a possible start code's first bytes.
    if (!d->dropping) {
      ++d->droppedUnits;
      char line[96];
      snprintf(line, sizeof line, "tarn264: access unit larger than %zu bytes dropped\n", kSplitterCapacity);
      OutputDebugStringA(line);
    }
    d->dropping = true;
    d->slices = std::max<size_t>(d->slices, 1);  // the next picture's first slice ends it
    size_t keep = 3, cut = d->fill - keep;
    std::memmove(d->buf.get(), d->buf.get() + cut, keep);
    d->fill = keep;
    d->base += cut;
    d->scan = 0;
  }
  if (!d->auReady) return 0;
  if (au) *au = d->buf.get();
  if (auLength) *auLength = static_cast<int32_t>(d->auBytes);
  if (auHasTime) *auHasTime = d->auHasTime;
  if (auTime) {
    auTime[0] = static_cast<uint32_t>(static_cast<uint64_t>(d->auTime));
    auTime[1] = static_cast<uint32_t>(static_cast<uint64_t>(d->auTime) >> 32);
  }
  return 1;
}

int32_t TARN264_Decode(void* handle, const uint8_t* au, int32_t length, int32_t hasTime, uint32_t timeLow,
                       uint32_t timeHigh, uint32_t flags) {
  Decoder* d = D(handle);
  if (!d || !au || length < 0) return 0;
  d->flags = flags;
  d->pictureFlag = 0;
  if (length == 0) return 0;
  if (d->draining) {  // a drain ended the previous stream: start a new one
    avcodec_flush_buffers(d->ctx);
    d->draining = false;
  }
  switch (flags & 0xF0) {
    case 0x80: d->dropMode = 1; break;
    case 0x40: d->dropMode = 2; break;
    case 0x20: d->dropMode = 3; break;
    default: d->dropMode = 0; break;
  }
  uint32_t db = flags & 0x0F;
  if (db >= 1 && db <= 3) d->deblock = static_cast<int>(db);
  d->ctx->skip_loop_filter = d->deblock == 1 ? AVDISCARD_ALL : d->deblock == 2 ? AVDISCARD_NONREF : AVDISCARD_DEFAULT;

  bool hasSlice = false;
  if (InspectUnit(*d, au, static_cast<size_t>(length), &hasSlice)) return -1;
  if (!hasSlice) {
    // Parameter sets alone still reach the decoder; the unit starts no picture.
    if (av_new_packet(d->pkt, length) == 0) {
      std::memcpy(d->pkt->data, au, static_cast<size_t>(length));
      avcodec_send_packet(d->ctx, d->pkt);
      av_packet_unref(d->pkt);
      Collect(*d);
    }
    return -1;
  }
  if (av_new_packet(d->pkt, length) < 0) return -1;
  std::memcpy(d->pkt->data, au, static_cast<size_t>(length));
  d->pkt->pts = hasTime ? static_cast<int64_t>((uint64_t{timeHigh} << 32) | timeLow) : AV_NOPTS_VALUE;
  int r = avcodec_send_packet(d->ctx, d->pkt);
  av_packet_unref(d->pkt);
  Collect(*d);
  DeliverNext(*d);
  return r < 0 ? -1 : 1;
}

int32_t TARN264_Drain(void* handle) {
  Decoder* d = D(handle);
  if (!d) return 0;
  d->pictureFlag = 0;
  if (!d->draining) {
    avcodec_send_packet(d->ctx, nullptr);
    d->draining = true;
  }
  Collect(*d);
  return DeliverNext(*d) ? 1 : 0;
}

void* TARN264_QueryInfo(void* handle, int32_t code) {
  Decoder* d = D(handle);
  if (!d) return nullptr;
  switch (code) {
    case TARN264_Q_WIDTH: return &d->width;
    case TARN264_Q_HEIGHT: return &d->height;
    case TARN264_Q_Y: return const_cast<uint8_t*>(d->out.y);
    case TARN264_Q_CB: return const_cast<uint8_t*>(d->out.cb);
    case TARN264_Q_CR: return const_cast<uint8_t*>(d->out.cr);
    case TARN264_Q_STRIDE: return &d->out.stride;
    case TARN264_Q_ASPECT_X:
    case TARN264_Q_ASPECT_Y: {
      // Display aspect from the stream's sample aspect ratio and size.
      int64_t x = int64_t{d->width} * d->sarW, y = int64_t{d->height} * d->sarH;
      int64_t g = std::gcd(x, y);
      if (g == 0) {
        d->aspectX = 16;
        d->aspectY = 9;
      } else {
        d->aspectX = static_cast<int32_t>(x / g);
        d->aspectY = static_cast<int32_t>(y / g);
      }
      return code == TARN264_Q_ASPECT_X ? &d->aspectX : &d->aspectY;
    }
    case TARN264_Q_FRAME_RATE:
      d->frameRate = d->vuiRate / 2;
      if (d->frameRate == 0 && d->ctx->framerate.num > 0 && d->ctx->framerate.den > 0)
        d->frameRate = static_cast<float>(av_q2d(d->ctx->framerate));
      return &d->frameRate;
    case TARN264_Q_FRAME_CODED: return &d->frameCoded;
    case TARN264_Q_HAS_PICTURE: return &d->pictureFlag;
    case TARN264_Q_HAS_TIME: return &d->out.hasTime;
    case TARN264_Q_TIME: return &d->out.time;
    case TARN264_Q_CODING_TYPE: return &d->out.codingType;
    case TARN264_Q_DROPPED_UNITS: return &d->droppedUnits;
    default: return nullptr;
  }
}

int32_t TARN264_Reset(void* handle) {
  Decoder* d = D(handle);
  if (!d) return 0;
  d->pictureFlag = 0;
  ResetSplitter(*d);
  return 1;
}

void TARN264_Close(void* handle) { delete D(handle); }

}  // extern "C"
