// OskaCut: copies chosen stretches of recorded transport-stream files into new files without
// decoding them. The cut editor loads it by file name, binds IPvrCutterHandler and drives it
// with command numbers; the job travels in a CutJob block.
#pragma once

#include <cstddef>
#include <cstdint>

namespace cutter {

enum Command : uint32_t {
  CUT_CREATE = 2024,
  CUT_DESTROY = 2025,
  CUT_GET_STATUS = 2026,   // int32_t*
  CUT_STOP = 2028,
  CUT_GET_PROGRESS = 2029, // int32_t[3]: KB in the range, segment number, percent
  CUT_IS_FINISHED = 2030,  // int32_t*
  CUT_GET_INFO = 2064,     // InfoRequest*
  CUT_START = 2065,        // StartRequest*
};

enum Status : int32_t { kStatusDone = 0, kStatusBusy = 1, kStatusGraph = 3, kStatusInvalid = 87 };
enum Mode : int32_t { kModeTimeRanges = 0, kModeByteSegments = 1 };

constexpr size_t kMaxFiles = 256;
constexpr size_t kNameBytes = 256;
constexpr size_t kMaxEntries = 256;
constexpr uint32_t kMaxFileCount = 65535;

#pragma pack(push, 1)
struct TimeRange {
  int64_t start;  // ms
  int64_t end;
};
struct TimeRangeTable {
  uint32_t count;
  uint32_t unread;
  TimeRange entry[kMaxEntries];
};
static_assert(sizeof(TimeRangeTable) == 4104);

struct ByteSegment {
  int64_t start;  // byte positions in the files read as one stream
  int64_t end;
  int64_t length;  // filled in by the pump
};
struct SegmentTable {
  uint32_t count;
  uint32_t unread;
  ByteSegment entry[kMaxEntries];
};
static_assert(sizeof(SegmentTable) == 6152);

struct FileListBlock {
  uint32_t count;
  char name[kMaxFiles][kNameBytes];
};
static_assert(sizeof(FileListBlock) == 65540);

struct CutJob {
  FileListBlock files;
  uint32_t unread;
  union {
    struct {
      TimeRangeTable table;
      char output[kNameBytes];
      uint32_t splitMB;
    } ranges;  // mode 0: one output file
    struct {
      SegmentTable table;
      char output[kNameBytes];  // must contain a '.'
      uint32_t splitMB;
    } segments;  // mode 1: one output file per segment
  };
};
#pragma pack(pop)
static_assert(offsetof(CutJob, ranges.table) == 65544);
static_assert(offsetof(CutJob, ranges.output) == 69648);
static_assert(offsetof(CutJob, ranges.splitMB) == 69904);
static_assert(offsetof(CutJob, segments.output) == 71696);
static_assert(offsetof(CutJob, segments.splitMB) == 71952);
static_assert(sizeof(CutJob) == 71956);

// Parameters of CUT_START and CUT_GET_INFO (pointer-sized pointers).
struct StartRequest {
  int32_t mode;
  CutJob* job;
};
struct InfoRequest {
  int32_t code;  // 2: percent as one byte
  void* value;
};

// Checks a job before anything runs: file count, terminated non-empty names, table counts,
// entries in order, the output name and, for segments, room for the numbered names.
// kStatusDone or kStatusInvalid.
int32_t ValidateCutJob(int32_t mode, const CutJob* job);

// "<name before its last '.'><n as %03d><rest>"; empty when there is no '.' or the result
// does not fit a 256-byte field.
size_t MakeSegmentFileName(const char* output, uint32_t n, char* out, size_t outSize);

intptr_t Handler(uint32_t command, void* parameter);
int32_t Create(void** object);
int32_t Destroy(void* object);

}  // namespace cutter
