/*
 * Translates libavformat's description of a stream and its packets into DirectShow terms.
 * MediaTypeOf picks a builder by codec, which fills in the major type, subtype and format block.
 * MapPacket moves a packet's time onto the segment's clock and cuts its bytes into pieces that fit
 * one buffer, and BufferSizeOf gives a size for such buffers. Nothing is kept between calls, so
 * each result depends on the arguments alone.
 */
#include "avmedia/samples.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>

extern "C" {
#include <libavformat/avformat.h>
#include <libavutil/mathematics.h>
}

#include "dshow/guids.h"

namespace dshow::avmedia {

namespace {

constexpr AVRational kHundredNs{1, 10000000};
// Keeps the picture size computed in Bitmap within a DWORD: 16384 x 16384 x 3 is 805306368.
constexpr int kMaxDimension = 16384;
// Holds the whole sound format block to 65535 bytes, so the size of the extra data also fits the
// 16-bit cbSize.
constexpr size_t kMaxExtra = 65535 - sizeof(WAVEFORMATEX);

// The MPEG-1 video format block: the picture's video info and the sequence header after it.
struct MPEG1VIDEOINFO {
  VIDEOINFOHEADER hdr;
  DWORD dwStartTimeCode;
  DWORD cbSequenceHeader;
  BYTE bSequenceHeader[1];
};

bool Sub(int64_t a, int64_t b, int64_t* out) { return !__builtin_sub_overflow(a, b, out); }

// A time in 100 ns at the rate, or false when it does not fit.
bool Scaled(int64_t t, double rate, int64_t* out) {
  // Rounds down for negative times too: -1 at rate 2 gives -1, not 0. The limits lie just inside
  // the int64 range, so the cast is defined, and a NaN fails the comparisons.
  const double v = std::floor(double(t) / rate);
  if (!(v > -9.0e18 && v < 9.0e18)) return false;
  *out = int64_t(v);
  return true;
}

REFERENCE_TIME FrameDuration(AVRational frameRate) {
  // 0 stands for an unknown rate. 30000/1001 gives 333667 and 25/1 gives 400000.
  if (frameRate.num <= 0 || frameRate.den <= 0) return 0;
  return av_rescale(10000000, frameRate.den, frameRate.num);
}

bool PictureOk(const AVCodecParameters& par) {
  return par.width > 0 && par.height > 0 && par.width <= kMaxDimension && par.height <= kMaxDimension;
}

BITMAPINFOHEADER Bitmap(const AVCodecParameters& par, DWORD compression) {
  BITMAPINFOHEADER b{};
  b.biSize = sizeof b;
  b.biWidth = par.width;
  b.biHeight = par.height;
  b.biPlanes = 1;
  b.biBitCount = 24;
  b.biCompression = compression;
  b.biSizeImage = DWORD(par.width) * DWORD(par.height) * 3;
  return b;
}

void AspectOf(const AVCodecParameters& par, DWORD* x, DWORD* y) {
  AVRational sar = par.sample_aspect_ratio;
  // A missing pixel shape counts as square. 720x576 with 16:15 pixels gives 11520:8640, which
  // reduces to 4:3.
  if (sar.num <= 0 || sar.den <= 0) sar = {1, 1};
  AVRational dar{};
  av_reduce(&dar.num, &dar.den, int64_t(par.width) * sar.num, int64_t(par.height) * sar.den, 1 << 20);
  *x = dar.num > 0 ? DWORD(dar.num) : 4;
  *y = dar.den > 0 ? DWORD(dar.den) : 3;
}

std::vector<uint8_t> Extra(const AVCodecParameters& par, size_t limit) {
  if (!par.extradata || par.extradata_size <= 0) return {};
  const size_t n = std::min(size_t(par.extradata_size), limit);
  return {par.extradata, par.extradata + n};
}

void SetBlock(CMediaType* mt, const GUID& format, const std::vector<uint8_t>& block) {
  mt->SetFormatType(&format);
  mt->SetFormat(block.data(), ULONG(block.size()));
}

bool Mpeg2Video(const AVCodecParameters& par, AVRational frameRate, CMediaType* mt) {
  const std::vector<uint8_t> seq = Extra(par, 4096);
  // The vector starts zeroed and keeps at least four bytes after the fixed part, so without extra
  // data the block still holds one empty header word, with cbSequenceHeader at 0.
  std::vector<uint8_t> block(offsetof(MPEG2VIDEOINFO, dwSequenceHeader) + std::max<size_t>(seq.size(), 4));
  MPEG2VIDEOINFO m{};
  m.hdr.rcSource = m.hdr.rcTarget = {0, 0, par.width, par.height};
  m.hdr.dwBitRate = DWORD(std::clamp<int64_t>(par.bit_rate, 0, 0xFFFFFFFF));
  m.hdr.AvgTimePerFrame = FrameDuration(frameRate);
  if (par.field_order == AV_FIELD_TT || par.field_order == AV_FIELD_BB || par.field_order == AV_FIELD_TB ||
      par.field_order == AV_FIELD_BT)
    m.hdr.dwInterlaceFlags = 0x1;  // interlaced pictures
  AspectOf(par, &m.hdr.dwPictAspectRatioX, &m.hdr.dwPictAspectRatioY);
  m.hdr.bmiHeader = Bitmap(par, make_fourcc('M', 'P', 'G', '2'));
  m.cbSequenceHeader = DWORD(seq.size());
  // libavcodec marks an unknown profile or level with a negative number, which becomes 0 here.
  m.dwProfile = par.profile >= 0 ? DWORD(par.profile) : 0;
  m.dwLevel = par.level >= 0 ? DWORD(par.level) : 0;
  std::memcpy(block.data(), &m, offsetof(MPEG2VIDEOINFO, dwSequenceHeader));
  if (!seq.empty()) std::memcpy(block.data() + offsetof(MPEG2VIDEOINFO, dwSequenceHeader), seq.data(), seq.size());
  *mt = CMediaType(&MEDIATYPE_Video);
  mt->SetSubtype(&MEDIASUBTYPE_MPEG2_VIDEO);
  SetBlock(mt, FORMAT_MPEG2Video, block);
  return true;
}

bool Mpeg1Video(const AVCodecParameters& par, AVRational frameRate, CMediaType* mt) {
  const std::vector<uint8_t> seq = Extra(par, 140);
  std::vector<uint8_t> block(offsetof(MPEG1VIDEOINFO, bSequenceHeader) + std::max<size_t>(seq.size(), 1));
  MPEG1VIDEOINFO m{};
  m.hdr.rcSource = m.hdr.rcTarget = {0, 0, par.width, par.height};
  m.hdr.dwBitRate = DWORD(std::clamp<int64_t>(par.bit_rate, 0, 0xFFFFFFFF));
  m.hdr.AvgTimePerFrame = FrameDuration(frameRate);
  m.hdr.bmiHeader = Bitmap(par, 0);
  m.cbSequenceHeader = DWORD(seq.size());
  std::memcpy(block.data(), &m, offsetof(MPEG1VIDEOINFO, bSequenceHeader));
  if (!seq.empty()) std::memcpy(block.data() + offsetof(MPEG1VIDEOINFO, bSequenceHeader), seq.data(), seq.size());
  *mt = CMediaType(&MEDIATYPE_Video);
  mt->SetSubtype(&MEDIASUBTYPE_MPEG1Payload);
  SetBlock(mt, FORMAT_MPEGVideo, block);
  return true;
}

// Other coded video: its four-character code as the subtype, in a VIDEOINFOHEADER followed by
// the codec's extra data.
bool FourccVideo(const AVCodecParameters& par, AVRational frameRate, CMediaType* mt) {
  // The file's own tag wins; the RIFF table is asked only when there is none, and a codec missing
  // there too is refused.
  DWORD tag = par.codec_tag;
  if (!tag) {
    const AVCodecTag* const tables[] = {avformat_get_riff_video_tags(), nullptr};
    tag = av_codec_get_tag(tables, par.codec_id);
  }
  if (!tag) return false;
  const std::vector<uint8_t> extra = Extra(par, 65536);
  std::vector<uint8_t> block(sizeof(VIDEOINFOHEADER) + extra.size());
  VIDEOINFOHEADER v{};
  v.rcSource = v.rcTarget = {0, 0, par.width, par.height};
  v.dwBitRate = DWORD(std::clamp<int64_t>(par.bit_rate, 0, 0xFFFFFFFF));
  v.AvgTimePerFrame = FrameDuration(frameRate);
  v.bmiHeader = Bitmap(par, tag);
  // biSize counts the extra bytes as well, which lets a reader find them after the 40-byte header:
  // 30 extra bytes give 70.
  v.bmiHeader.biSize = DWORD(sizeof(BITMAPINFOHEADER) + extra.size());
  std::memcpy(block.data(), &v, sizeof v);
  if (!extra.empty()) std::memcpy(block.data() + sizeof v, extra.data(), extra.size());
  *mt = CMediaType(&MEDIATYPE_Video);
  const GUID sub = fourcc_guid(tag);
  mt->SetSubtype(&sub);
  mt->SetTemporalCompression(TRUE);
  SetBlock(mt, FORMAT_VideoInfo, block);
  return true;
}

WAVEFORMATEX Wave(const AVCodecParameters& par, WORD tag) {
  WAVEFORMATEX w{};
  w.wFormatTag = tag;
  w.nChannels = WORD(par.ch_layout.nb_channels);
  w.nSamplesPerSec = DWORD(par.sample_rate);
  w.nAvgBytesPerSec = DWORD(std::clamp<int64_t>(par.bit_rate / 8, 0, 0xFFFFFFFF));
  w.nBlockAlign = WORD(par.block_align > 0 && par.block_align < 65536 ? par.block_align : 1);
  w.wBitsPerSample = WORD(par.bits_per_coded_sample > 0 && par.bits_per_coded_sample < 65536 ? par.bits_per_coded_sample : 0);
  return w;
}

bool Audio(const AVCodecParameters& par, bool mpeg2, CMediaType* mt) {
  // Checked before mt is touched. The default case below can still fail later, and then mt is left
  // as a bare audio type.
  if (par.ch_layout.nb_channels <= 0 || par.ch_layout.nb_channels > 64 || par.sample_rate <= 0) return false;
  *mt = CMediaType(&MEDIATYPE_Audio);
  std::vector<uint8_t> block;
  GUID sub{};
  switch (par.codec_id) {
    case AV_CODEC_ID_PCM_S16LE:
    case AV_CODEC_ID_PCM_U8: {
      // The PCM sizes are worked out from the codec and replace those from Wave: 16-bit stereo at
      // 48000 gives 4-byte blocks and 192000 bytes a second.
      const WORD bits = par.codec_id == AV_CODEC_ID_PCM_U8 ? 8 : 16;
      WAVEFORMATEX w = Wave(par, WAVE_FORMAT_PCM);
      w.wBitsPerSample = bits;
      w.nBlockAlign = WORD(w.nChannels * bits / 8);
      w.nAvgBytesPerSec = w.nSamplesPerSec * w.nBlockAlign;
      block.assign(reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + sizeof w);
      sub = MEDIASUBTYPE_PCM;
      mt->SetSampleSize(w.nBlockAlign);
      break;
    }
    case AV_CODEC_ID_MP1:
    case AV_CODEC_ID_MP2: {
      if (mpeg2) {
        WAVEFORMATEX w = Wave(par, WAVE_FORMAT_MPEG);
        block.assign(reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + sizeof w);
        sub = MEDIASUBTYPE_MPEG2_AUDIO;
        break;
      }
      MPEG1WAVEFORMAT m{};
      m.wfx = Wave(par, WAVE_FORMAT_MPEG);
      m.wfx.cbSize = sizeof m - sizeof m.wfx;
      m.fwHeadLayer = par.codec_id == AV_CODEC_ID_MP1 ? ACM_MPEG_LAYER1 : ACM_MPEG_LAYER2;
      m.dwHeadBitrate = DWORD(std::clamp<int64_t>(par.bit_rate, 0, 0xFFFFFFFF));
      m.fwHeadMode = par.ch_layout.nb_channels == 1 ? 8 : 1;  // single channel, else stereo
      block.assign(reinterpret_cast<uint8_t*>(&m), reinterpret_cast<uint8_t*>(&m) + sizeof m);
      sub = MEDIASUBTYPE_MPEG1AudioPayload;
      break;
    }
    case AV_CODEC_ID_AC3: {
      WAVEFORMATEX w = Wave(par, WAVE_FORMAT_DOLBY_AC3);
      block.assign(reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + sizeof w);
      sub = MEDIASUBTYPE_DOLBY_AC3;
      break;
    }
    default: {
      // A wave format tag has 16 bits. A four-character container tag is wider, so the RIFF table
      // is asked instead, and a codec without a 16-bit tag there is refused.
      WORD tag = WORD(par.codec_tag);
      if (par.codec_tag > 0xFFFF || !tag) {
        const AVCodecTag* const tables[] = {avformat_get_riff_audio_tags(), nullptr};
        const unsigned t = av_codec_get_tag(tables, par.codec_id);
        if (!t || t > 0xFFFF) return false;
        tag = WORD(t);
      }
      const std::vector<uint8_t> extra = Extra(par, kMaxExtra);
      WAVEFORMATEX w = Wave(par, tag);
      w.cbSize = WORD(extra.size());
      block.assign(reinterpret_cast<uint8_t*>(&w), reinterpret_cast<uint8_t*>(&w) + sizeof w);
      block.insert(block.end(), extra.begin(), extra.end());
      sub = fourcc_guid(tag);
      break;
    }
  }
  mt->SetSubtype(&sub);
  SetBlock(mt, FORMAT_WaveFormatEx, block);
  return true;
}

}  // namespace

bool PacketTime(const PacketFacts& p, int64_t fileStart, int64_t* time) {
  const int64_t ts = p.pts != AV_NOPTS_VALUE ? p.pts : p.dts;
  if (ts == AV_NOPTS_VALUE || p.timeBase.num <= 0 || p.timeBase.den <= 0) return false;
  // At 1/90000 a time of 90000 becomes 10000000. A result that does not fit comes back as
  // INT64_MIN, and PASS_MINMAX lets extreme inputs through unchanged, so the next test rejects
  // both.
  const int64_t t = av_rescale_q_rnd(ts, p.timeBase, kHundredNs,
                                     AVRounding(AV_ROUND_NEAR_INF | AV_ROUND_PASS_MINMAX));
  if (t == INT64_MIN || t == INT64_MAX) return false;
  return Sub(t, fileStart, time);
}

std::vector<SamplePiece> MapPacket(const PacketFacts& p, const SegmentFacts& s, int64_t bufferSize) {
  std::vector<SamplePiece> out;
  if (p.size <= 0 || bufferSize <= 0) return out;
  const double rate = s.rate > 0.0 && std::isfinite(s.rate) ? s.rate : 1.0;
  SamplePiece first;
  int64_t t = 0, rel = 0;
  // The time since the segment's start is divided by the rate: 30000000 in a segment from 10000000
  // at rate 2 starts at 10000000. If a step fails, the data still goes out, without a time.
  if (PacketTime(p, s.fileStart, &t) && Sub(t, s.segmentStart, &rel) && Scaled(rel, rate, &first.start)) {
    first.hasTime = true;
    if (p.duration > 0 && p.timeBase.num > 0 && p.timeBase.den > 0) {
      const int64_t d = av_rescale_q(p.duration, p.timeBase, kHundredNs);
      int64_t end = 0, scaled = 0;
      // The end is scaled as a whole, so neighbouring packets meet. At rate 2, frames of 333667
      // start at 0, 166833 and 333667; adding a scaled 166833 each time would end the second at
      // 333666.
      if (d > 0 && !__builtin_add_overflow(rel, d, &end) && Scaled(end, rate, &scaled) && scaled > first.start) {
        first.stop = scaled;
        first.hasStop = true;
      }
    }
  }
  first.sync = p.key;
  // Rounds up without adding to the size, which could overflow: 600000 bytes in buffers of 262144
  // make 3 pieces.
  const int64_t count = p.size / bufferSize + (p.size % bufferSize != 0);
  // A packet needing too many pieces yields none, so the caller gets the same empty result as for
  // an empty packet.
  if (count > kMaxPiecesPerPacket) return out;
  out.reserve(size_t(count));
  for (int64_t off = 0; off < p.size; off += bufferSize) {
    // The packet's time and key flag go on the first piece and are not copied to the rest.
    SamplePiece piece = off == 0 ? first : SamplePiece{};
    piece.offset = off;
    piece.length = std::min(bufferSize, p.size - off);
    out.push_back(piece);
  }
  return out;
}

bool MediaTypeOf(const AVCodecParameters& par, AVRational frameRate, Container, bool mpeg2, CMediaType* mt) {
  if (!mt) return false;
  if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
    if (!PictureOk(par)) return false;
    if (par.codec_id == AV_CODEC_ID_MPEG2VIDEO) return Mpeg2Video(par, frameRate, mt);
    if (par.codec_id == AV_CODEC_ID_MPEG1VIDEO) return Mpeg1Video(par, frameRate, mt);
    return FourccVideo(par, frameRate, mt);
  }
  if (par.codec_type == AVMEDIA_TYPE_AUDIO) return Audio(par, mpeg2, mt);
  return false;
}

long BufferSizeOf(const AVCodecParameters& par) {
  if (par.codec_type == AVMEDIA_TYPE_VIDEO) {
    // An uncompressed picture of the size bounds any coded one.
    const int64_t picture = int64_t(std::max(par.width, 16)) * std::max(par.height, 16) * 3 / 2;
    // 1920x1080 gives 3110400 bytes, while 320x240 gives 115200 and is raised to 262144. The cap
    // is 8 MB; MapPacket can cut a packet larger than the buffer into pieces.
    return long(std::clamp<int64_t>(picture, 256 * 1024, 8 * 1024 * 1024));
  }
  return 256 * 1024;
}

}  // namespace dshow::avmedia
