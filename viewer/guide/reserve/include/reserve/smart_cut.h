// The binding of the cutter library: loaded by absolute path from the program folder, its one
// handler bound by name, a cut sent as one segment job (one input file is a one-file job),
// progress polled once a second on the caller's clock, and the produced files moved to the
// names of their marks inside the output folder without overwriting anything.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "schedule/datetime.h"

namespace vantra::reserve {

// The job record the cutter reads (little-endian, byte offsets fixed by the cutter).
#pragma pack(push, 1)
struct CutByteSegment {
  int64_t start, end, length;
};
struct CutJob {
  uint32_t file_count;
  char files[256][256];
  uint32_t unread1;
  uint32_t segment_count;
  uint32_t unread2;
  CutByteSegment segments[256];
  char output[256];
  uint32_t split_mb;
};
#pragma pack(pop)
// The start command's parameter, naturally aligned: the pointer follows the mode at the
// pointer's own alignment.
struct CutStart {
  int32_t mode;  // 1: byte segments, one output file per segment
  CutJob* job;
};
static_assert(offsetof(CutStart, job) == sizeof(void*));
static_assert(offsetof(CutJob, files) == 4);
static_assert(offsetof(CutJob, unread1) == 65540);
static_assert(offsetof(CutJob, segment_count) == 65544);
static_assert(offsetof(CutJob, segments) == 65552);
static_assert(sizeof(CutByteSegment) == 24);
static_assert(offsetof(CutJob, output) == 71696);
static_assert(offsetof(CutJob, split_mb) == 71952);
static_assert(sizeof(CutJob) == 71956);

inline constexpr uint32_t kCutOpen = 2024, kCutClose = 2025, kCutStop = 2028, kCutStatus = 2029, kCutDone = 2030,
                          kCutBlock = 2031, kCutStart = 2065;
inline constexpr size_t kMaxCutMarks = 256;
// Seconds without any news from the cutter before the job is ended.
inline constexpr int kCutterSilenceSeconds = 30;

class DllLoadError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// One mark as the main window hands it over: byte range and the wanted output name.
struct CutMark {
  int64_t in = 0, out = 0;
  bool complete = false;
  std::string name;  // file name (a path's folder part is ignored)
};

class TSmartCut {
 public:
  using Handler = intptr_t (*)(uint32_t, void*);
  enum Event { kNextItem = 0, kProgress = 1, kFinished = 2 };

  // `folder`: where the library is looked for (the program folder by default).
  explicit TSmartCut(std::filesystem::path folder = {});
  ~TSmartCut();
  TSmartCut(const TSmartCut&) = delete;
  TSmartCut& operator=(const TSmartCut&) = delete;

  // Binds and opens the cutter; 0 when ready, else the cutter's result. DllLoadError when
  // neither library nor the handler is found.
  int Activate(schedule::TDateTime now = 0);
  void SetFileList(std::vector<std::string> files) { files_ = std::move(files); }
  void SetInputFile(const std::string& f) { input_ = f; }
  // The output name of the job: the cutter numbers it ("cut000.tp"...).
  void SetOutputFile(const std::string& f) { output_ = f; }
  void SetExtension(const std::string& e) { ext_ = e; }
  // Sends the complete marks (out ends past `length` cut to it); 0 when accepted. Refused
  // (non-zero, nothing sent, OnError not raised) when unbound, busy, without complete marks,
  // with more than 256 marks or names that do not fit.
  int StartCut(const std::vector<CutMark>& marks, int64_t length, schedule::TDateTime now = 0);
  int Stop();
  int SendBlock(const void* data, int32_t length);
  int GetLastResult() const { return last_result_ & 0xFF; }
  // One second of the poll timer.
  void Poll(schedule::TDateTime now);

  bool bound() const { return handler_ != nullptr; }
  bool busy() const { return busy_; }
  int item() const { return item_; }
  int percent() const { return percent_; }
  const std::string& error() const { return error_; }
  // The names the outputs were given after the last finished job.
  const std::vector<std::filesystem::path>& outputs() const { return outputs_; }
  const std::filesystem::path& loaded_path() const { return loaded_; }

  std::function<void(int)> OnEvent;
  std::function<void(int)> OnError;

 private:
  void EndWithError(const std::string& text);
  void NameOutputs();
  std::filesystem::path folder_, loaded_;
  void* lib_ = nullptr;
  Handler handler_ = nullptr;
  int last_result_ = 0;
  bool busy_ = false, polling_ = false;
  int item_ = 0, percent_ = 0, segments_ = 0;
  long long last_news_ = 0;
  std::string input_, output_, ext_ = ".tp", error_;
  std::vector<std::string> files_;
  std::vector<CutMark> sent_;
  std::vector<std::filesystem::path> outputs_;
};

// The cutter's numbered output of segment k: the output name with "%03d" of k before its
// extension (only the file name's last '.' counts; folders may hold dots).
std::filesystem::path SegmentOutputName(const std::filesystem::path& output, int k);

}  // namespace vantra::reserve
