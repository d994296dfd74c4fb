// Test side: writes T-DMB transport streams (MPEG-2 transport carrying MPEG-4 systems) at test
// time: PAT, a PMT with the initial object descriptor and SL descriptors, object descriptor
// sections, and SL-packetised H.264 and AAC in PES packets. The media comes from ffmpeg
// (libx264 at 320x240, AAC), so the streams are real decodable content.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace tdmb::testing {

using Bytes = std::vector<uint8_t>;

// A stream description: PIDs, ES_IDs, decoder configurations. Tests change fields to make the
// cases they need.
struct Description {
  uint16_t tsid = 0x4001;
  uint16_t programme = 1;
  std::vector<std::pair<uint16_t, uint16_t>> extraProgrammes;  // listed after the first
  uint16_t pmtPid = 0x100;
  uint16_t odPid = 0x101;
  uint16_t videoPid = 0x102;
  uint16_t audioPid = 0x103;
  uint16_t pcrPid = 0x1FE;
  uint16_t odEsId = 101;
  uint16_t videoEsId = 201;
  uint16_t audioEsId = 301;
  bool odStreamDependence = false;
  // OD sections hold an ObjectDescriptorUpdate command around the ObjectDescriptors; without
  // it (the default, the form ffmpeg reads) the ObjectDescriptors stand alone.
  bool odUpdateCommand = false;  // the OD stream's ES descriptor names a stream it depends on
  bool withVideo = true;
  bool withAudio = true;
  Bytes sps;  // without start code
  Bytes pps;
  uint8_t audioObjectType = 2;  // AAC LC
  uint8_t sampleRateIndex = 3;  // 48 kHz
  uint8_t channels = 2;
  uint32_t videoBitrate = 384000;
  uint32_t audioBitrate = 128000;
  uint8_t version = 0;
  size_t pmtPadding = 0;  // bytes of a private descriptor added to the programme info
};

struct EncodedMedia {
  Bytes sps, pps;
  std::vector<std::vector<Bytes>> videoUnits;  // per picture its VCL NAL units (no start codes)
  std::vector<bool> videoKey;                  // picture holds an IDR slice
  std::vector<Bytes> audioFrames;              // raw AAC frames
  double fps = 15;
  uint32_t audioRate = 48000;
  std::filesystem::path h264;  // the Annex B stream ffmpeg made (reference decodes read it)
};

// Encodes `seconds` of test picture (320x240 unless asked) and tone in `dir` with ffmpeg; false
// when ffmpeg fails.
bool EncodeMedia(const std::filesystem::path& dir, double seconds, EncodedMedia& out, uint32_t audioRate = 48000,
                 double fps = 15, int width = 320, int height = 240);

// Sections, with their CRC.
Bytes PatSection(const Description& d);
Bytes PmtSection(const Description& d);
Bytes OdSection(const Description& d, uint64_t cts);
// MPEG-4 pieces.
Bytes EsDescriptor(uint16_t esId, uint8_t oti, uint8_t streamType, uint32_t avgBitrate, const Bytes& dsi,
                   bool dependence = false);
Bytes AvcConfigRecord(const Bytes& sps, const Bytes& pps);
Bytes AudioSpecificConfig(uint8_t aot, uint8_t srIndex, uint8_t channels);
Bytes SlConfigBytes();  // the SLConfig every stream here uses (33-bit CTS at 90 kHz)
// SL packet header (start, end and random-access flags, CTS) followed by the payload.
Bytes SlPacket(uint64_t cts, const Bytes& payload, bool randomAccess = true);
// The descriptor size field, in as few bytes as it takes.
void PutSize(Bytes& out, uint32_t size);

class EnsembleWriter {
 public:
  explicit EnsembleWriter(Description d) : d_(std::move(d)) {}
  Description& description() { return d_; }

  // PAT, PMT and OD section packets.
  Bytes Tables(uint64_t cts);
  // One picture of NAL units (no start codes) as SL-packetised PES on the video PID.
  Bytes VideoUnit(const std::vector<Bytes>& nals, uint64_t cts);
  Bytes AudioUnit(const Bytes& frame, uint64_t cts);
  Bytes Pcr(uint64_t base);
  // A section or a PES packet cut into packets of `pid` with running continuity counters.
  Bytes SectionPackets(uint16_t pid, const Bytes& section);
  Bytes PesPackets(uint16_t pid, const Bytes& pes);
  // The whole service: tables and PCR every 100 ms, pictures and audio frames in time order
  // from `t0` (90 kHz).
  Bytes Mux(const EncodedMedia& m, uint64_t t0);

 private:
  uint8_t NextCc(uint16_t pid) { return cc_[pid]++ & 0x0F; }
  Description d_;
  std::map<uint16_t, uint8_t> cc_;
};

// `seconds` of the writer's service (media from EncodeMedia, 48 kHz, 15 fps) written to
// `dir`/`name`; its path, or empty when ffmpeg failed.
std::string WriteServiceFile(const std::filesystem::path& dir, double seconds, const std::string& name);

// The SPS and PPS of a 320x240 picture (libx264, baseline-like), for tests that need no media.
Bytes SampleSps();
Bytes SamplePps();

}  // namespace tdmb::testing
