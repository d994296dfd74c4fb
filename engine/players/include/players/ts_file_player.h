// The recorded transport-stream file player: the live digital graph of CTsPlayer with the
// recorded-file push source in place of the capture filter, a play list of up to 256 files or
// one ".tpl" list, file lengths and positions in four units and byte seeks through the pump.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "players/ts_player.h"

struct IPump;

namespace players {

enum TsFileProperty : uint32_t {
  kPropStreamKind = 0xA0000B10,     // 3: T-DMB file, else MPEG-2 transport stream
  kPropSaveSupported = 0xA0000E01,  // get: the fifth word of a 20-byte block becomes 1
  kPropRepeatFilePlay = 0xA0000709,
  kPropSaveRequest = 0xA0000E04,    // set: a SaveRequestBlock (the files are copied, cut to segments)
};

// The stream kind of a recorded file for kPropStreamKind, from its first programme map: 3 when
// a stream is carried as MPEG-4 sync-layer packets (stream type 0x12, as T-DMB services are),
// else 0. Reads at most the file's first 4 MiB; a file that cannot be read, or holds no
// programme map there, is 0.
int32_t ProbeStreamKind(const std::string& path);

// The save request: the play list, one time segment for the pump and the file to write.
struct SaveRequestBlock {
  uint32_t count;              // input files, at most 256
  char names[256][256];
  uint32_t reserved;
  uint8_t segments[24];        // the pump's time-segment record, holding one segment
  char output[256];
  uint32_t limit;              // the recorder's split size
};
static_assert(sizeof(SaveRequestBlock) == 65828);
static_assert(offsetof(SaveRequestBlock, segments) == 65544);
static_assert(offsetof(SaveRequestBlock, output) == 65568);
static_assert(offsetof(SaveRequestBlock, limit) == 65824);

// Why a save request cannot be carried out, or 0: more than 256 inputs, an input or the output
// name without its terminator or not UTF-8, no output, an output that is one of the inputs
// (it would be overwritten while it is read), or one in a folder the user cannot write to.
int32_t CheckSaveRequest(const SaveRequestBlock& block);

enum TsFilePosition : uint32_t {
  kFileLengthMs = 0xA0000600,
  kFileLengthSeconds = 0xA0000601,
  kFileLengthBytes = 0xA0000602,  // 64-bit
  kFilePositionMs = 0xA0000604,
  kFilePositionSeconds = 0xA0000605,
  kFilePositionBytes = 0xA0000606,  // 64-bit
  kFilePumpPosition = 0xA0000608,   // 64-bit
  kFileSecondsToBytes = 0xA000060D,  // 64-bit in and out
  kFilePositionSeconds2 = 0xA000060C,
};

inline constexpr int32_t errTargetFileNotFound = 5;

class CTsFilePlayer : public CTsPlayer {
 public:
  CTsFilePlayer();
  ~CTsFilePlayer() override;

  // The play list record: 32-bit count, then 256-byte names.
  int32_t SetPlayList(int32_t kind, const void* list) override;
  int32_t Render() override;
  int32_t SetPlaybackRate(int32_t rate) override;
  int32_t GetInfo(uint32_t id, void* value) override;
  int32_t SetInfo(uint32_t id, void* value) override;
  int32_t GetPositionInfo(uint32_t id, void* value) override;
  int32_t SetPositionInfo(uint32_t id, void* value) override;

  const std::vector<std::string>& PlayListNames() const { return files_; }

 private:
  ComPtr<IPump> PumpOf();
  bool LoadPlayList();
  bool RenderTdmb();
  int32_t Save(const SaveRequestBlock* block);
  uint32_t ByteRate();
  uint64_t LengthBytes();
  uint64_t PositionBytes();
  int32_t SeekBytes(uint64_t bytes);

  std::vector<std::string> files_;
  int32_t streamKind_ = 0;
  int32_t lastLengthMs_ = 0, lastPositionMs_ = 0;
  uint32_t byteRateSet_ = 0;  // the byte rate the engine gave; 0: the files' own
};

void RegisterTsFilePlayer();

}  // namespace players
