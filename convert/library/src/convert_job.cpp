/*
 * Prepares one conversion before any graph exists. Configure copies the settings, checks output,
 * free space and temporary names, then derives the encoder values; WriteEncoderSettings puts those
 * values in the registry, so it must follow a successful Configure. The temporary names chosen
 * there are later used to write, join, rename or delete the elementary streams.
 */
#include "convert_job.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>
#include <ctime>

#include "registry/reg_key.h"
#include "win/clock.h"
#include "win/files.h"

namespace converter {

namespace {

void WriteDwords(const char* key, std::initializer_list<std::pair<const char*, int32_t>> values) {
  vantra::registry::RegKey k(HKEY_CURRENT_USER, key, true);
  for (const auto& [name, v] : values) k.WriteInteger(name, v);
}

bool Readable(const std::string& name) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (!f) return false;
  std::fclose(f);
  return true;
}

// The length is bounded by the field, so a name filling all 256 bytes without a terminator is not
// read past its end.
std::string FieldText(const char* field) { return std::string(field, strnlen(field, kNameField)); }

}  // namespace

CConvertJob::CConvertJob() { WriteDwords(kDataKey, {{"AudioOutMode", 2}}); }

uint32_t CConvertJob::GetFileSizeKB(const std::string& name) {
  struct stat st {};
  if (name.empty() || ::stat(name.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return 0;
  return static_cast<uint32_t>(static_cast<uint64_t>(st.st_size) >> 10);
}

uint32_t CConvertJob::GetFreeSpaceKB(const std::string& name) {
  const size_t slash = name.rfind('/');
  // Keeping the slash makes "/a.mpg" give "/" instead of an empty folder.
  const std::string folder = slash == std::string::npos ? name : name.substr(0, slash + 1);
  ULARGE_INTEGER avail{}, total{}, freeBytes{};
  if (!GetDiskFreeSpaceEx(folder, &avail, &total, &freeBytes)) return 0x7FFFFFFF;
  return static_cast<uint32_t>(avail.QuadPart >> 10);
}

uint32_t CConvertJob::RequiredKB(uint32_t bitRate, uint32_t inputKB) {
  // Integer division drops remainders: 8,000,000 bit/s and 2,360,000 KB give (8000 + 640) * 1000 /
  // 4 = 2,160,000 KB, while an input below 2360 KB needs 0.
  return ((bitRate / 1000 + 640) * (inputKB / 2360)) / 4;
}

bool CConvertJob::SameFile(const std::string& a, const std::string& b) {
  struct stat sa {}, sb {};
  // An output that does not exist yet fails stat and so counts as different from the input.
  if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
  return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
}

std::string CConvertJob::MakeTempName(const std::string& output, const char* ext) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    const int64_t ft = win::clock().system_time();
    // Converts 100 ns ticks since 1601 to seconds since 1970.
    const std::time_t secs = static_cast<std::time_t>(ft / 10'000'000 - 11'644'473'600LL);
    std::tm tm{};
    gmtime_r(&secs, &tm);
    char buf[kNameField + 64];
    // For "out.mpg", ".mpv" and 2024-01-02 03:04:05 this gives "out.mpg.202412345.mpv".
    std::snprintf(buf, sizeof buf, "%s.%d%d%d%d%d%d%s", output.c_str(), tm.tm_year + 1900, tm.tm_mon + 1,
                  tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, ext);
    if (std::strlen(buf) >= kNameField) return {};
    if (!Readable(buf)) return buf;
  }
  return {};
}

// Failure codes become start results when InitAsFile adds 10, so 4 is reported as 14. A failed
// check leaves settings_ already replaced but values_ unchanged.
int32_t CConvertJob::Configure(const ConverterSettings& settings) {
  settings_ = settings;
  const std::string input = FieldText(settings_.input), output = FieldText(settings_.output);
  const uint32_t inputKB = GetFileSizeKB(input);
  if (output.empty()) return kCheckNoOutput;
  // The same file under another spelling is still the input.
  if (SameFile(output, input)) return kCheckSameFile;
  if (GetFreeSpaceKB(output) < RequiredKB(static_cast<uint32_t>(settings_.bitRate), inputKB)) return kCheckNoSpace;
  tempVideo_ = MakeTempName(output, ".mpv");
  tempAudio_ = tempVideo_.empty() ? std::string() : MakeTempName(output, ".ac3");
  if (tempVideo_.empty() || tempAudio_.empty()) return kCheckNoTempName;
  // BuildConversionSource reads this pair back and lowers the encoder's size if either is smaller
  // than requested; writing it here replaces what an earlier conversion left.
  WriteDwords(kDataKey, {{"MpegVideoWidth", 1920}, {"MpegVideoHeight", 1088}});

  values_.scale_mode = settings_.quality;
  values_.encode_mode = settings_.type == kTypeDivx ? 1 : settings_.encodeMode;
  values_.width = settings_.width;
  values_.height = settings_.height;
  values_.bit_rate = settings_.bitRate;
  values_.aspact_ratio = settings_.aspect;
  values_.target = settings_.type;
  values_.audio_format = settings_.audioFormat;
  values_.mp2_mode = 1;
  values_.mp2_bit_rate_code = settings_.mp2Index;
  // Not a straight copy: quality 0, 1, 2 becomes 1, 0, 2. Any other quality keeps the previous
  // quick_mode.
  switch (settings_.quality) {
    case 0: values_.quick_mode = 1; break;
    case 1: values_.quick_mode = 0; break;
    case 2: values_.quick_mode = 2; break;
    default: break;
  }
  values_.divx_bit_rate = settings_.bitRate;
  return kCheckOk;
}

void CConvertJob::WriteEncoderSettings() const {
  const EncoderValues& v = values_;
  WriteDwords(kMpegEncoderKey, {{"scale_mode", v.scale_mode},
                                {"encode_mode", v.encode_mode},
                                {"width", v.width},
                                {"height", v.height},
                                {"bit_rate", v.bit_rate},
                                {"aspact_ratio", v.aspact_ratio},
                                {"target", v.target},
                                {"audio_format", v.audio_format}});
  WriteDwords(kMp2EncoderKey, {{"mp2 mode", v.mp2_mode}, {"mp2 bit rate code", v.mp2_bit_rate_code}});
  WriteDwords(kDivxEncoderKey, {{"quick_mode", v.quick_mode}, {"bit_rate", v.divx_bit_rate}});
}

void CConvertJob::DeleteTempFiles() const {
  auto remove = [](const std::string& name) {
    if (!name.empty() && Readable(name)) std::remove(name.c_str());
  };
  // DivX is written straight to the output, so this deletes the output itself; the CConverter2
  // destructor therefore stops DivX without the delete flag.
  if (settings_.type == kTypeDivx) {
    remove(FieldText(settings_.output));
  } else {
    remove(tempVideo_);
    remove(tempAudio_);
  }
}

bool CConvertJob::RenameVideoIfNoAudio() const {
  struct stat st {};
  // A missing audio file is not an empty one: false sends MuxingProc on to the multiplexer.
  if (tempAudio_.empty() || ::stat(tempAudio_.c_str(), &st) != 0 || st.st_size != 0) return false;
  return std::rename(tempVideo_.c_str(), FieldText(settings_.output).c_str()) == 0;
}

}  // namespace converter
