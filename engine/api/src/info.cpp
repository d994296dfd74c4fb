// The property interface: the id router with the legacy translation tables, and the engine
// object's class handlers (what it keeps, answers itself, or passes to the tuner, crossbar or
// player).
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <filesystem>

#include "com/com.h"
#include "dshow/guids.h"
#include "graph/trace.h"
#include "hdpvr2.h"
#include "tuners/channel_tables.h"
#include "win/clock.h"
#include "win/files.h"
#include "win/seams.h"
#include "win/text.h"
#include "win/window.h"

namespace pvr {
namespace {

// Reads a caller's value by memcpy, so the buffer needs no alignment. Null reads as 0, which means
// that a set with a null pointer stores 0 in the handlers that use this.
int32_t In(const void* v) {
  int32_t x = 0;
  if (v) std::memcpy(&x, v, 4);
  return x;
}
void Out(void* v, int32_t x) {
  if (v) std::memcpy(v, &x, 4);
}
// Window handles are pointer-sized, so 8 bytes are read on a 64-bit build where In would take only
// 4 and cut the handle.
HWND InWindow(const void* v) {
  HWND h = nullptr;
  if (v) std::memcpy(&h, v, sizeof h);
  return h;
}
void OutWindow(void* v, HWND h) {
  if (v) std::memcpy(v, &h, sizeof h);
}
// The caller's buffer has to hold all n bytes; its size is not passed in and cannot be checked
// here.
void CopyOut(void* v, const void* src, size_t n) {
  if (v) std::memcpy(v, src, n);
}
// Unlike In, null leaves the destination unchanged instead of clearing it.
void CopyIn(void* dst, const void* v, size_t n) {
  if (v) std::memcpy(dst, v, n);
}
// A text of at most `size` - 1 characters, terminated, from a caller's buffer of `size` bytes.
void CopyText(char* dst, size_t size, const void* v) {
  if (!v) return;
  const char* s = static_cast<const char*>(v);
  // The search for the terminator stops at size - 1, so for a 256-byte field at most 255
  // characters are taken, even from a buffer with no terminator.
  win::copy_field(dst, size, std::string_view(s, strnlen(s, size - 1)));
}

// Legacy ids: the new id for get and for set (0: not translated in that direction).
struct Legacy {
  uint32_t legacy;
  uint32_t get;
  uint32_t set;
};

// The legacy ids here serve as indexes into a 63-entry array, so none may exceed 62. Gaps such as
// 4 or 6 are filled with zeros and so translate to nothing in both directions.
constexpr Legacy kSmall[] = {
    {0, 0xA0000300, 0xA0000300},  {1, 0xA0000600, 0xA0000600},  {2, 0xA0000604, 0xA0000604},
    {3, 0xA0000202, 0xA0000202},  {5, 0xA000040C, 0xA000040C},  {7, 0xA0000101, 0xA0000101},
    {9, 0, 0xA0000D00},           {10, 0xA0000206, 0},          {12, 0xA0000205, 0},
    {13, 0xA0000200, 0},          {16, 0xA0000204, 0},          {18, 0xA0000608, 0xA0000608},
    {24, 0xA0000E00, 0},          {25, 0xA0000E01, 0},          {28, 0xA000060D, 0},
    {29, 0xA000060C, 0},          {30, 0xA0000707, 0xA0000707}, {31, 0xA0000705, 0},
    {32, 0xA0000100, 0},          {33, 0xA0000502, 0},          {34, 0xA0000706, 0},
    {35, 0xA0000208, 0},          {36, 0xA0000704, 0},          {37, 0xA000020E, 0xA000020E},
    {38, 0xA000020D, 0xA000020D}, {39, 0xA0000411, 0xA0000411}, {40, 0xA0000211, 0},
    {41, 0xA000020F, 0xA000020F}, {42, 0xA0000210, 0xA0000210}, {43, 0xA0000A00, 0xA0000A00},
    {44, 0xA0000A01, 0xA0000A01}, {45, 0xA0000A02, 0xA0000A02}, {46, 0xA0000A03, 0xA0000A03},
    {47, 0xA0000A04, 0xA0000A04}, {48, 0xA0000A05, 0xA0000A05}, {49, 0, 0xA000040F},
    {50, 0xA000020A, 0},          {51, 0, 0xA0000410},          {52, 0, 0xA0001000},
    {53, 0, 0xA0001001},          {54, 0, 0xA0001002},          {55, 0, 0xA000040E},
    {56, 0, 0xA0001004},          {57, 0xA0001005, 0},          {58, 0, 0xA0001006},
    {59, 0xA0000412, 0},          {60, 0, 0xA0001007},          {61, 0xA0000201, 0xA0000201},
    {62, 0xA0000A08, 0xA0000A08},
};

// Must stay in ascending order of the legacy id, because Translate searches it by halves; an entry
// out of place could make itself or its neighbours impossible to find. Two legacy ids may share a
// new one, as 0xE0000007 and 0xE000000C do.
constexpr Legacy kWide[] = {
    {0xC0000000, 0xA0000F00, 0xA0000F00}, {0xC0000001, 0xA0000400, 0xA0000400}, {0xC0000002, 0xA0000403, 0xA0000403},
    {0xC0000004, 0xA0000303, 0xA0000303}, {0xC0000006, 0xA0000401, 0xA0000401}, {0xC0000008, 0xA0000501, 0xA0000501},
    {0xC0000009, 0xA0000503, 0xA0000503}, {0xC000000A, 0xA0000505, 0xA0000505}, {0xC000000B, 0xA0000506, 0xA0000506},
    {0xC0000013, 0, 0xA0000804},          {0xC0000016, 0, 0xA000040A},          {0xC0000017, 0, 0xA0000803},
    {0xC0000019, 0, 0xA0000700},          {0xC000001A, 0xA0000703, 0},          {0xC000001B, 0xA0000306, 0xA0000306},
    {0xC000001C, 0, 0xA0000E04},          {0xC000001D, 0, 0xA0000702},          {0xC000001E, 0, 0xA0000A06},
    {0xC8000000, 0xA0000404, 0xA0000404}, {0xC8000001, 0xA0000405, 0xA0000405}, {0xC8000002, 0xA0000406, 0xA0000406},
    {0xC8000003, 0xA0000407, 0xA0000407}, {0xC8000004, 0xA0000408, 0xA0000408}, {0xC8000005, 0xA0000409, 0xA0000409},
    {0xC8000007, 0xA0000302, 0xA0000302}, {0xC8000008, 0xA0000305, 0xA0000305}, {0xC8000009, 0xA0000B01, 0xA0000B01},
    {0xC800000A, 0xA0000B02, 0},          {0xC800000B, 0, 0xA000040D},          {0xC800000C, 0xA0000C00, 0},
    {0xC800000D, 0xA0000402, 0xA0000402}, {0xC800000F, 0, 0xA0000413},          {0xD0000000, 0, 0xA0000F03},
    {0xD0000001, 0xA0000F01, 0xA0000F01}, {0xD0000004, 0xA0000209, 0},          {0xD0000005, 0xA0000207, 0xA0000207},
    {0xD0000008, 0xA0000214, 0},          {0xE0000001, 0xA0000603, 0},          {0xE0000002, 0xA0000607, 0xA0000607},
    {0xE0000003, 0xA000050B, 0xA000050B}, {0xE0000004, 0xA0000B00, 0xA0000B00}, {0xE0000005, 0xA000040B, 0xA000040B},
    {0xE0000006, 0xA000020C, 0},          {0xE0000007, 0xA0000508, 0},          {0xE0000008, 0xA0000507, 0},
    {0xE0000009, 0xA0000414, 0xA0000414}, {0xE000000A, 0, 0xA0000308},          {0xE000000B, 0xA0000103, 0xA0000103},
    {0xE000000C, 0xA0000508, 0},          {0xE000000D, 0xA0000B04, 0xA0000B04}, {0xE000000E, 0xA0000B03, 0},
    {0xE000000F, 0xA0000504, 0xA0000504}, {0xE0000010, 0, 0xA0000509},          {0xE0000011, 0xA0000307, 0xA0000307},
    {0xE0000012, 0xA0000212, 0},          {0xE0000013, 0xA0000B05, 0},          {0xE0000014, 0xA0000309, 0},
    {0xE0000015, 0xA000030A, 0xA000030A},
};

// The translation of a legacy id (0 when the direction has none), without searching on the
// handler's path: the small ids by index, the others by binary search in the sorted table.
uint32_t Translate(uint32_t id, bool set) {
  if (id <= 62) {
    // Built once, on the first small id, from kSmall; C++ guarantees that the initialisation of a
    // local static is thread-safe.
    static const auto byIndex = [] {
      std::array<Legacy, 63> t{};
      for (const Legacy& l : kSmall) t[l.legacy] = l;
      return t;
    }();
    const Legacy& l = byIndex[id];
    // The direction matters: id 9 gives 0 for a get but 0xA0000D00 for a set, since a still
    // capture can only be requested.
    return set ? l.set : l.get;
  }
  const Legacy* end = std::end(kWide);
  const Legacy* it = std::lower_bound(std::begin(kWide), end, id, [](const Legacy& l, uint32_t v) { return l.legacy < v; });
  // lower_bound stops at the first entry not below the id, which need not be the id itself. For
  // 0xC0000003 it lands on 0xC0000004, and the comparison turns that into 0.
  if (it == end || it->legacy != id) return 0;
  return set ? it->set : it->get;
}

}  // namespace

// Exposed for the tests of the tables.
uint32_t TranslateLegacyId(uint32_t id, int32_t set) { return Translate(id, set != 0); }

// ---- router ----

int32_t CHdPvr2::GetInfo(uint32_t id, void* value) {
  if (IsNewFormId(id)) return GetInfoByClass(id, value);
  const uint32_t to = Translate(id, false);
  // An id without a translation returns 0 and touches neither the caller's buffer nor lastResult_.
  if (!to) return 0;
  // A legacy get answers the handler's result like a new-form get does.
  return GetInfoByClass(to, value);
}

int32_t CHdPvr2::SetInfo(uint32_t id, void* value) {
  if (IsNewFormId(id)) return SetInfoByClass(id, value);
  const uint32_t to = Translate(id, true);
  if (!to) return 0;
  return SetInfoByClass(to, value);
}

// Without a player nothing is written to value and the previous lastResult_ is returned. That is
// why many handlers first write their own default and then call this: the player, if there is one,
// replaces it.
int32_t CHdPvr2::PlayerGet(uint32_t id, void* value) {
  if (player_) lastResult_ = player_->GetInfo(id, value);
  return lastResult_;
}

int32_t CHdPvr2::PlayerSet(uint32_t id, void* value) {
  if (player_) lastResult_ = player_->SetInfo(id, value);
  return lastResult_;
}

int32_t CHdPvr2::GetInfoByClass(uint32_t id, void* value) {
  // The low byte is the item and the rest is the class: 0xA0000508 masks to 0xA0000500 and goes to
  // GetTunerInfo, which then looks at the full id.
  switch (id & 0xFFFFFF00u) {
    case 0xA0000100: GetDeviceInfo(id, value); break;
    case 0xA0000200: GetSystemInfo(id, value); break;
    case 0xA0000300: GetAudioInfo(id, value); break;
    case 0xA0000400: GetVideoInfo(id, value); break;
    case 0xA0000500: GetTunerInfo(id, value); break;
    case 0xA0000600: GetPositionInfo(id, value); break;
    case 0xA0000700: GetFilePlayInfo(id, value); break;
    case 0xA0000800:
    case 0xA0000900:
    case 0xA0000C00:
    case 0xA0000E00:
    case 0xA0002000:
    case 0xA0003000: PlayerGet(id, value); break;
    case 0xA0000A00: GetAvRecordInfo(id, value); break;
    case 0xA0000B00: GetPsiInfo(id, value); break;
    // Still capture is a command, so reading it does nothing.
    case 0xA0000D00: break;
    case 0xA0000F00: GetTimeShiftInfo(id, value); break;
    case 0xA0001000: GetWallpaperInfo(id, value); break;
    case 0xA0004000: GetDmbInfo(id, value); break;
    default: graph::DebugPrint("CHdPvr2::GetInfo(INVALID_PARAM(0x%x))\n", id); break;
  }
  // The handlers report through lastResult_. A property answered from a member leaves it alone, so
  // the value returned is then that of the last device call.
  return lastResult_;
}

int32_t CHdPvr2::SetInfoByClass(uint32_t id, void* value) {
  switch (id & 0xFFFFFF00u) {
    case 0xA0000100: SetDeviceInfo(id, value); break;
    case 0xA0000200: SetSystemInfo(id, value); break;
    case 0xA0000300: SetAudioInfo(id, value); break;
    case 0xA0000400: SetVideoInfo(id, value); break;
    case 0xA0000500: SetTunerInfo(id, value); break;
    case 0xA0000600:
      // Positions have their own method on the player, separate from the general SetInfo that
      // PlayerSet uses.
      if (player_) lastResult_ = player_->SetPositionInfo(id, value);
      break;
    case 0xA0000700: SetFilePlayInfo(id, value); break;
    case 0xA0000800: SetRecordInfo(id, value); break;
    case 0xA0000900:
    case 0xA0000C00:
    case 0xA0000E00: PlayerSet(id, value); break;
    case 0xA0000A00: SetAvRecordInfo(id, value); break;
    case 0xA0000B00: SetPsiInfo(id, value); break;
    // The id is not passed on: any item in this class triggers the same capture.
    case 0xA0000D00: SetStillCapture(value); break;
    case 0xA0000F00: SetTimeShiftInfo(id, value); break;
    case 0xA0001000: SetWallpaperInfo(id, value); break;
    case 0xA0002000: SetTeletextInfo(id, value); break;
    case 0xA0003000:
      // The player's result is dropped here, so this class leaves lastResult_ as it was, unlike
      // the PlayerSet classes above.
      if (player_) player_->SetInfo(id, value);
      break;
    case 0xA0004000: SetDmbInfo(id, value); break;
    case 0xA0005000: SetCaptionInfo(id, value); break;
    default: graph::DebugPrint("CHdPvr2::SetInfo(INVALID_PARAM(0x%x))\n", id); break;
  }
  return lastResult_;
}

// ---- device access ----

void CHdPvr2::GetDeviceInfo(uint32_t id, void* value) {
  switch (id) {
    case 0xA0000100: Out(value, detailedError_); break;
    case 0xA0000101:
    case 0xA0000102:
    case 0xA0000103:
    case 0xA0000107:
      // While idle, a temporary tuner answers, so these items can be read before the first run.
      // That takes and returns an adapter and is far slower than asking a live tuner.
      lastResult_ = tuner_ ? tuner_->GetInfo(id, value) : HandleByTunerCreation(0, id, value);
      break;
    default: break;
  }
}

void CHdPvr2::SetDeviceInfo(uint32_t id, void* value) {
  switch (id) {
    case 0xA0000101:
    case 0xA0000102:
    case 0xA0000103:
    case 0xA0000108:
    case 0xA0000109:
    case 0xA000010A:
      lastResult_ = tuner_ ? tuner_->SetInfo(id, value) : HandleByTunerCreation(1, id, value);
      break;
    default: break;
  }
}

// ---- system ----

namespace {
int32_t DiskFreeKBytes(const char* recordFile) {
  // The folder comes from the record file. A bare name such as a.ts has no parent path, so it
  // falls back to the home folder just like an empty name.
  std::filesystem::path folder = recordFile && *recordFile ? std::filesystem::path(recordFile).parent_path()
                                                           : std::filesystem::path();
  if (folder.empty()) folder = win::vantra_home();
  auto space = win::seams::disk_space()(folder.string());
  // An unknown amount is reported as the largest value, so a caller comparing free space with a
  // limit does not see a full disk.
  if (!space) return 0x7FFFFFFF;
  const uint64_t kib = space->available_to_caller / 1024;
  // Saturates at 0x7FFFFFFF KiB, about 2 TiB. With 3 TiB free, kib is 3221225472, which would turn
  // negative in a 32-bit int.
  return kib > 0x7FFFFFFFu ? 0x7FFFFFFF : static_cast<int32_t>(kib);
}

// Tests for an installed filter by creating it and letting the ComPtr release it at once. COM must
// be initialised on the calling thread, or the creation fails and the answer is 0.
int32_t CanCreate(const CLSID& clsid) {
  ComPtr<IBaseFilter> f;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, iid_of<IBaseFilter>, f.put_void())) || !f) return 0;
  return 1;
}
}  // namespace

void CHdPvr2::GetSystemInfo(uint32_t id, void* value) {
  switch (id) {
    case 0xA0000200: Out(value, oem_); break;
    case 0xA0000201: {
      uint32_t caps = caps_;
      // Only the local copy loses the bit. caps_ keeps it, so mtsCap_ and other decisions based on
      // caps_ do not change.
      if (static_cast<uint32_t>(osCode_) <= 2448) caps &= ~graph::kCapMts;
      graph::DebugPrint("%s() caps=0x%08x\n", "CHdPvr2::GetSystemInfo", caps);
      Out(value, static_cast<int32_t>(caps));
      break;
    }
    case 0xA0000202: Out(value, source_); break;
    case 0xA0000203: Out(value, 0); break;
    case 0xA0000204: Out(value, DiskFreeKBytes(recordFile_)); break;
    case 0xA0000205: {
      char serial[12] = {};
      // Writes 12 bytes, so the caller's buffer must be at least that long.
      CopyOut(value, serial, sizeof serial);
      break;
    }
    case 0xA0000207:
      // Live and transport-stream file players answer for themselves. Otherwise the stored index
      // goes to offset 4 of the caller's block and its first 4 bytes are left alone; SetSystemInfo
      // reads it from the same offset.
      if ((playerType_ == 3 || playerType_ == 4) && player_) PlayerGet(id, value);
      else if (value) std::memcpy(static_cast<uint8_t*>(value) + 4, &videoDecoderIndex_, 4);
      break;
    case 0xA0000208:
      Out(value, graph::CDShowHelper::CountKsFilters(CLSID_VideoInputDeviceCategory, "AV/C Tape") > 0 ? 1 : 0);
      break;
    case 0xA000020A: {
      static constexpr uint32_t kAnalogTypes = (1u << 0) | (1u << 1) | (1u << 2) | (1u << 6) | (1u << 8) | (1u << 12) | (1u << 13);
      // The range test comes first because shifting by a negative count or by 32 and more is
      // undefined. Type 8 has its bit in the mask and gives 0; type 3 does not and gives 1. A live
      // player can then replace the answer.
      Out(value, (playerType_ >= 0 && playerType_ < 32 && ((kAnalogTypes >> playerType_) & 1)) ? 0 : 1);
      PlayerGet(id, value);
      break;
    }
    case 0xA000020B:
    case 0xA000020C:
    case 0xA000021E:
    case 0xA0000221:
    case 0xA0000250:
    case 0xA0000251: PlayerGet(id, value); break;
    case 0xA0000212: Out(value, (caps_ & graph::kCapQam) ? 1 : 0); break;
    // Inverted on purpose of the property: 1 means that the high-speed bit is missing.
    case 0xA0000214: Out(value, (caps_ & graph::kCapHighSpeedUsb) ? 0 : 1); break;
    case 0xA0000215: Out(value, servicePack_); break;
    case 0xA0000217: Out(value, renderer_); break;
    case 0xA000021A: {
      graph::DeviceUseInfo copy{};
      // A snapshot of the process-shared block. When the block could not be opened, the caller
      // gets the zeroed copy instead of stale memory.
      if (graph::DeviceUseBlock* b = DeviceUse()) copy = b->Read();
      CopyOut(value, &copy, sizeof copy);
      break;
    }
    case 0xA000021B: Out(value, deviceIndex_); break;
    case 0xA0000223: Out(value, CanCreate(guid("212690FB-83E5-4526-8FD7-74478B7939CD"))); break;
    case 0xA0000224: Out(value, CanCreate(guid("5083B9E8-713F-40AA-B5F3-2AD35D3D7498"))); break;
    case 0xA0000225: Out(value, static_cast<int32_t>(caps2_)); break;
    case 0xA0000226: {
      // The same word is input and output: codec in the low 16 bits, sub in the high 16.
      // 0x00010003 asks for codec 3 with sub 1 and comes back as 65; 0x00000003 comes back as 82.
      // An unknown codec gets its own word back, because bits starts as a copy.
      int32_t word = In(value);
      int32_t bits = word;
      GetCodecCapabilities(word & 0xFFFF, static_cast<uint32_t>(word) >> 16, &bits);
      Out(value, bits);
      break;
    }
    // Copies the whole list block, so the caller must provide a full FilterList and not just room
    // for the entries in use.
    case 0xA0000228: CopyOut(value, decoderList_.get(), sizeof(FilterList)); break;
    case 0xA000022A: CopyOut(value, h264List_.get(), sizeof(FilterList)); break;
    default: break;
  }
}

void CHdPvr2::SetSystemInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  switch (id) {
    case 0xA0000202: SetSource(v); break;
    case 0xA000020E: recordTarget_ = v; break;
    case 0xA0000210:
      fileRecType_ = v;
      PlayerSet(id, value);
      break;
    case 0xA0000207:
      if (value) std::memcpy(&videoDecoderIndex_, static_cast<uint8_t*>(value) + 4, 4);
      PlayerSet(id, value);
      break;
    case 0xA0000217:
      // Below OS code 8194 the request is ignored. File types 8 and 13 are tied to renderer 1
      // whatever was asked. A nonzero noOverlay_ is sent to the player in place of renderer_,
      // while renderer_ still remembers the choice.
      if (static_cast<uint32_t>(osCode_) >= 8194) {
        renderer_ = v;
        if (playerType_ == 8 || playerType_ == 13) renderer_ = 1;
        if (player_) lastResult_ = player_->SetInfo(id, noOverlay_ ? &noOverlay_ : &renderer_);
      }
      break;
    case 0xA000021B: {
      graph::DebugPrint("%s(INDEXOF_DEVICE)=%d\n", "CHdPvr2::SetSystemInfo", v);
      deviceIndex_ = v;
      // With a player running, the index is only remembered and passed on; the next CreatePlayer
      // selects by it. While idle, an adapter is selected at once so that capability queries
      // describe the new device. SelectAdapter may then replace deviceIndex_ with the index it
      // settled on.
      if (player_) {
        PlayerSet(id, value);
        break;
      }
      if (SelectAdapter(oem_, v, adapter_.get(), 1)) {
        caps_ = adapter_->capabilities;
        caps2_ = adapter_->capabilities2;
      }
      graph::DebugPrint("%s(INDEXOF_DEVICE)=%d, caps=0x%08x\n", "CHdPvr2::SetSystemInfo", v, caps_);
      break;
    }
    case 0xA000021F:
      d3dDevice_ = v;
      PlayerSet(id, value);
      break;
    case 0xA0000220:
      messageId_ = v;
      PlayerSet(id, value);
      break;
    case 0xA0000222:
      epgScan_ = v;
      PlayerSet(id, value);
      break;
    case 0xA0000228:
      // Two choices share one word: 0x00020005 makes entry 5 current in the decoder list and entry
      // 2 in the H.264 list. The player receives the packed word.
      decoderList_->current = v & 0xFFFF;
      h264List_->current = static_cast<int32_t>(static_cast<uint32_t>(v) >> 16);
      PlayerSet(id, value);
      break;
    default: PlayerSet(id, value); break;
  }
}

// ---- audio ----

int32_t CHdPvr2::SetAudioMixerSource(int32_t index) {
  graph::DebugPrint("%s(index=%d)\n", "CHdPvr2::SetAudioMixerSource", index);
  // mixerLines_ starts at 0 and is filled when GetAudioInfo reads 0xA0000306; while it is 0
  // nothing is selected. The test also keeps the upper bound of the clamp below from falling under
  // 0, which std::clamp does not allow.
  if (!mixer_ || mixerLines_ <= 0) return 0;
  // With 4 lines, index 9 becomes 3 and -1 becomes 0, so a bad index picks the nearest line
  // instead of failing.
  const int32_t clamped = std::clamp(index, 0, mixerLines_ - 1);
  graph::DebugPrint("%d --> %d\n", index, clamped);
  mixerSource_ = clamped;
  mixer_->SelectLine(clamped);
  if (player_) SetAudioValue(0xA0000306, clamped);
  return 1;
}

void CHdPvr2::GetAudioInfo(uint32_t id, void* value) {
  // Audio items go through the player's own audio method rather than PlayerGet. Without a player,
  // value and lastResult_ stay as they are, so a default written beforehand stands.
  auto player = [&] {
    if (player_) lastResult_ = player_->GetAudioInfo(id, value);
  };
  switch (id) {
    case 0xA0000300: Out(value, volume_); break;
    case 0xA0000302: Out(value, outputMode_); player(); break;
    case 0xA0000305: Out(value, graph::CDShowHelper::CanOpenSpdifWaveOut()); break;
    case 0xA0000306:
      // The mixer fills the caller's MixerInfo, and its first integer, the line count, is read
      // back from there. The count is held within 0 to 16 before SetAudioMixerSource relies on it.
      if (mixer_ && value && mixer_->GetMixerInfo(static_cast<players::MixerInfo*>(value)))
        mixerLines_ = std::clamp(In(value), 0, 16);
      break;
    case 0xA0000308: Out(value, mute_); player(); break;
    case 0xA0000309:
      Out(value, mtsCap_);
      // The crossbar, when present, can replace the default. Its result is not recorded in
      // lastResult_.
      if (xbar_) xbar_->GetInfo(id, value);
      break;
    case 0xA000030A:
    case 0xA0000312:
      if (xbar_) xbar_->GetInfo(id, value);
      break;
    case 0xA0000314: Out(value, volumeRestore_); player(); break;
    default: player(); break;
  }
}

// Settings are stored first and then passed on, so one made while idle is remembered by the object
// even though no player is there to take it.
void CHdPvr2::SetAudioInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  auto player = [&] {
    if (player_) lastResult_ = player_->SetAudioInfo(id, value);
  };
  switch (id) {
    case 0xA0000300: volume_ = v; player(); break;
    case 0xA0000302: outputMode_ = v; player(); break;
    case 0xA0000303:
      audioType_ = v;
      graph::DebugPrint("CHdPvr::SetAudioInfo(AUDIOINFO_TYPE_DATARATE=%d)\n", v);
      player();
      break;
    case 0xA0000306:
      graph::DebugPrint("%s(AUDIOINFO_MIXER_SOURCE), %d --> %d\n", "CHdPvr2::SetAudioInfo", mixerSource_, v);
      SetAudioMixerSource(v);
      break;
    case 0xA0000307: attenuation_ = v; player(); break;
    case 0xA0000308:
      graph::DebugPrint("%s(AUDIOINFO_MUTE), %d --> %d\n", "CHdPvr2::SetAudioInfo", mute_, v);
      mute_ = v;
      player();
      break;
    case 0xA000030A:
      multiSound_ = v;
      if (xbar_) xbar_->SetInfo(id, value);
      break;
    case 0xA000030F: audioRenderer_ = v; player(); break;
    case 0xA0000310: {
      int32_t flag = v;
      // High-speed USB adapters without a crossbar have chipAudio_ fixed at 1, whatever the caller
      // asks for.
      if ((caps_ & graph::kCapHighSpeedUsb) && !(caps_ & graph::kCapCrossbar)) flag = 1;
      chipAudio_ = flag ? 1 : 0;
      player();
      break;
    }
    // Sets both members, whereas 0xA0000313 changes compression_ alone. Send 0xA0000313 second if
    // the two are to differ.
    case 0xA0000311: audioCable_ = compression_ = v; player(); break;
    case 0xA0000313: compression_ = v; player(); break;
    case 0xA0000314: volumeRestore_ = v; player(); break;
    case 0xA0000315:
      // Sends a mute to the player without touching mute_, so the user's own mute setting
      // survives. On OS codes from 0x200501 up it does nothing.
      if (static_cast<uint32_t>(osCode_) < 0x200501 && player_) {
        int32_t copy = v;
        lastResult_ = player_->SetAudioInfo(0xA0000308, &copy);
        // Only on unmuting an analog capture player whose adapter has bit 21. lastResult_ then
        // holds the result of this second call, not that of the mute.
        if (playerType_ == 0 && (caps_ & (1u << 21)) && v == 0 && player_)
          lastResult_ = player_->SetInfo(0xA0000227, &playerType_);
      }
      break;
    default: player(); break;
  }
}

// ---- video ----

void CHdPvr2::GetVideoInfo(uint32_t id, void* value) {
  auto player = [&] {
    if (player_) lastResult_ = player_->GetVideoInfo(id, value);
  };
  switch (id) {
    case 0xA0000400:
      // 5 is the answer while there is no player; afterwards the player alone decides.
      if (!player_) Out(value, 5);
      else player();
      break;
    case 0xA0000401:
      if (!player_) Out(value, 0);
      else player();
      break;
    case 0xA0000403:
      // In digital mode the format is settled by the adapter, 16 with analog TV capability and 17
      // without, and the player is not asked.
      if (digitalMode_) Out(value, (caps_ & graph::kCapAnalogTv) ? 16 : 17);
      else player();
      break;
    case 0xA0000412: {
      // The renderer's own window under the preview window (the newest shown one: a renderer
      // made again leaves its old window behind for a moment), null without one.
      HWND video = nullptr;
      if (previewWnd_)
        for (HWND c = FindWindowEx(previewWnd_, nullptr, "VideoRenderer", "ActiveMovie Window"); c;
             c = FindWindowEx(previewWnd_, c, "VideoRenderer", "ActiveMovie Window"))
          if (IsWindowVisible(c)) video = c;
      // Writes a pointer-sized handle, so the caller's variable must be an HWND and not a 32-bit
      // integer.
      OutWindow(value, video);
      break;
    }
    case 0xA0000419: Out(value, dxva_); player(); break;
    case 0xA000041D: Out(value, 2); player(); break;
    default: player(); break;
  }
}

void CHdPvr2::SetVideoInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  auto player = [&] {
    if (player_) lastResult_ = player_->SetVideoInfo(id, value);
  };
  switch (id) {
    case 0xA0000400: resolution_ = v; player(); break;
    case 0xA0000402:
      // Sending the same aspect again must not end the wallpaper mode, so only a real change does.
      // Quality (0xA0000413) follows the same rule.
      if (v != aspect_) {
        aspect_ = v;
        SwitchWallpaperOff();
      }
      player();
      break;
    case 0xA0000403: tvFormat_ = v; player(); break;
    case 0xA0000404: colour_[0] = v; player(); break;
    case 0xA0000405: colour_[1] = v; player(); break;
    // The slots do not follow the id order: 0xA0000406 goes to slot 3 and 0xA0000407 to slot 2. A
    // caller that sets all six at once through 0xA000040A has to fill the block in slot order.
    case 0xA0000406: colour_[3] = v; player(); break;
    case 0xA0000407: colour_[2] = v; player(); break;
    case 0xA0000408: colour_[4] = v; player(); break;
    case 0xA0000409: colour_[5] = v; player(); break;
    case 0xA000040A: CopyIn(colour_, value, sizeof colour_); player(); break;
    case 0xA000040B: deinterlace_ = v; player(); break;
    case 0xA000040D:
      CopyIn(crop_, value, sizeof crop_);
      // Cropping is not compared with the old rectangle, so each crop request leaves wallpaper
      // mode, even one that changes nothing.
      SwitchWallpaperOff();
      player();
      break;
    case 0xA000040F: fullScreen_ = v; player(); break;
    case 0xA0000410: CopyIn(fullRect_, value, sizeof fullRect_); player(); break;
    case 0xA0000412:
      graph::DebugPrint("%s(VIDEOINFO_PLAYWINDOW)\n", "CHdPvr2::SetVideoInfo");
      [[fallthrough]];
    case 0xA0000416:
      previewWnd_ = InWindow(value);
      graph::DebugPrint("%s(VIDEOINFO_PLAYWINDOW_CHANGE), 0x%p\n", "CHdPvr2::SetVideoInfo", static_cast<void*>(previewWnd_));
      // Both window ids reach the player as 0xA0000416. The handle is kept in previewWnd_ as well,
      // where the wallpaper calls and the search for the renderer's window read it.
      if (player_) lastResult_ = player_->SetVideoInfo(0xA0000416, value);
      break;
    case 0xA0000413:
      if (v != quality_) {
        quality_ = v;
        SwitchWallpaperOff();
      }
      player();
      break;
    case 0xA0000414: analogDeinterlace_ = v; player(); break;
    case 0xA0000415: option415_ = v; player(); break;
    case 0xA0000419: dxva_ = v; player(); break;
    default: player(); break;  // 0xA0000417 reaches the player's desktop-resolution handler as itself
  }
}

// ---- tuner ----

void CHdPvr2::GetTunerInfo(uint32_t id, void* value) {
  auto tuner = [&] {
    if (tuner_) lastResult_ = tuner_->GetInfo(id, value);
  };
  switch (id) {
    // Answered from the value last set through SetTunerInfo, without asking the tuner.
    case 0xA0000501: Out(value, seenSignal_); break;
    case 0xA0000503: Out(value, seenCountry_); tuner(); break;
    case 0xA0000504:
      Out(value, seenModulation_);
      // Only QAM-capable adapters let the tuner correct the value; on others the last one set
      // stands.
      if (caps_ & graph::kCapQam) tuner();
      break;
    case 0xA0000505:
    case 0xA0000506: tuner(); break;
    case 0xA0000508:
      // The player answers first and a live tuner then overwrites it, so the order decides whose
      // value the caller sees.
      if (player_ && digitalMode_) PlayerGet(id, value);
      tuner();
      break;
    // The built-in satellite and transponder lists, whatever the tuner.
    case 0xA000051A: tuners::GetSatelliteDatabase(value); break;
    case 0xA000051B: tuners::GetTransponderDatabase(value); break;
    default: tuner(); break;
  }
  // In the T-DMB types the channel range comes from the band mask kept by SetDmbInfo, replacing
  // the tuner's answer. The player is asked last and can still change it.
  if (playerType_ == 9 || playerType_ == 11) {
    if (id == 0xA0000505) Out(value, dmbFirst_);
    if (id == 0xA0000506) Out(value, dmbLast_);
    if (player_) player_->GetInfo(id, value);
  }
}

void CHdPvr2::SetTunerInfo(uint32_t id, void* value) {
  graph::CFuncTrace trace("CHdPvr2::SetTunerInfo");
  const int32_t v = In(value);
  bool given = false;
  // A live tuner receives the value before the engine's own handling below. given records this, so
  // the call near the end does not send it twice. 0xA0000513 is held back because it may need a
  // temporary tuner first.
  if (tuner_ && id != 0xA0000513) {
    lastResult_ = tuner_->SetInfo(id, value);
    given = true;
  }
  bool temporary = false, selectedHere = false;
  IGraphBuilder* graph = nullptr;
  switch (id) {
    case 0xA0000501: {
      graph::DebugPrint("%s(SIGNAL_TYPE)=%d\n", "CHdPvr2::SetTunerInfo", v);
      signalType_ = seenSignal_ = v;
      int32_t copy = v;
      PlayerSet(id, &copy);
      break;
    }
    case 0xA0000503: {
      country_ = seenCountry_ = v;
      PlayerSet(id, value);
      break;
    }
    case 0xA0000504: {
      graph::DebugPrint("%s(MODULATION)=%d\n", "CHdPvr2::SetTunerInfo", v);
      modulation_ = v;
      // modulation_ takes the request at once and steers later player creation. seenModulation_,
      // which GetTunerInfo reports, and the player follow only when a tuner was there to be given
      // the value.
      if (given) {
        seenModulation_ = v;
        int32_t m = modulation_;
        PlayerSet(id, &m);
      }
      break;
    }
    case 0xA0000509: rfAttenuation_ = v; break;
    case 0xA000050B:
      // An adapter without analog TV is digital whatever the caller asks: v = 0 still gives
      // digitalMode_ 1.
      digitalMode_ = (v == 1 || !(caps_ & graph::kCapAnalogTv)) ? 1 : 0;
      graph::DebugPrint("SetTunerInfo(MODE=%s)\n", digitalMode_ ? "DTV" : "Analog");
      if (given) seenMode_ = digitalMode_;
      break;
    case 0xA000050C:
      // Blocks the calling thread for 100 ms on each frequency change, after a live tuner has
      // already received the new frequency.
      win::clock().sleep_ms(100);
      frequency_ = frequencyPair_[0] = v;
      if (player_) player_->SetInfo(0xA0000B0B, nullptr);
      else if (!tuner_) lastResult_ = HandleByTunerCreation(1, id, value);
      break;
    case 0xA000050E:
      // Two copies are kept, the setting and the one for the run. satelliteSet_ marks them as
      // filled, since a zeroed block alone would not tell whether it was set.
      CopyIn(satellite_, value, sizeof satellite_);
      CopyIn(satelliteRun_, value, sizeof satelliteRun_);
      satelliteSet_ = 1;
      break;
    case 0xA000050F:
      CopyIn(diseqc_, value, sizeof diseqc_);
      CopyIn(diseqcRun_, value, sizeof diseqcRun_);
      diseqcSet_ = 1;
      graph::DebugPrint("CHdPvr::SetTunerInfo(TUNERINFO_DISEQC) length=%d\n", In(diseqc_ + 4));
      break;
    case 0xA0000511: {
      // Without QAM, bits 1 and 2 are removed from the mask of modulations to scan: 7 becomes 1.
      scanModulations_ = (caps_ & graph::kCapQam) ? v : (v & ~6);
      PlayerSet(id, value);
      break;
    }
    case 0xA0000513:
      // A temporary tuner only when there is none: a running graph keeps its own. Without an
      // adapter held, one is taken for the call, so that the alarm can be set while idle.
      if (!tuner_) {
        if (adapter_->filterCount == 0) selectedHere = SelectAdapter(oem_, deviceIndex_, adapter_.get(), 0) != 0;
        graph::CDShowHelper::CreateFilterGraph(&graph);
        if (graph && CreateTuner(0, graph, &tuner_)) temporary = true;
      }
      break;
    default: break;
  }
  // In practice this serves 0xA0000513, with the live tuner or the temporary one made above; the
  // other ids either were sent at the top or have no tuner to go to.
  if (tuner_ && !given) lastResult_ = tuner_->SetInfo(id, value);
  // The temporary tuner goes before its graph, and the adapter last. tuner_ must be null again, or
  // the next DigitalTunerSetup would take the deleted tuner for a usable one.
  if (temporary) {
    delete tuner_;
    tuner_ = nullptr;
  }
  if (graph) graph->Release();
  if (selectedHere) ReleaseAdapter();
  // For type 11 CreatePlayer deletes the tuner because the scanner tunes by itself, so tuner
  // settings have to reach the player directly. The result is ignored.
  if (playerType_ == 11 && player_) player_->SetInfo(id, value);
}

// ---- positions, file play, recording ----

void CHdPvr2::GetPositionInfo(uint32_t id, void* value) {
  // With source 3 these two items read as 0 and the player is not asked.
  if (source_ == 3 && (id == 0xA0000609 || id == 0xA0000610)) {
    Out(value, 0);
    return;
  }
  if (player_) lastResult_ = player_->GetPositionInfo(id, value);
}

void CHdPvr2::GetFilePlayInfo(uint32_t id, void* value) {
  if (id == 0xA000070A) {
    Out(value, 1);
    return;
  }
  PlayerGet(id, value);
}

void CHdPvr2::SetFilePlayInfo(uint32_t id, void* value) {
  const uint32_t item = id - 0xA0000700;
  // Same shape as the play list taken by item 0: a count followed by fixed 256-byte names. It lets
  // a single name go through FileStart like a list of one entry.
  struct {
    int32_t count;
    char name[256];
  } one{};
  auto single = [&]() -> const void* {
    one.count = 1;
    CopyText(one.name, sizeof one.name, value);
    return &one;
  };
  const bool named = item == 0x02 || item == 0x08 || item == 0x0C || item == 0x0D;
  // Checked before anything is started, so a null or overlong name yields errParam and leaves the
  // current playback undisturbed.
  if (named && !FitsName(value, sizeof one.name)) {
    lastResult_ = errParam;
    return;
  }
  switch (item) {
    case 0x00: FileStart(4, value); break;
    // The first argument is the player type that CreatePlayer switches on. For these four items it
    // equals the item number, for instance 0x0C and type 12; item 0 is the exception and starts
    // type 4 with the caller's own list.
    case 0x02: FileStart(2, single()); break;
    case 0x08: FileStart(8, single()); break;
    case 0x0C: FileStart(12, single()); break;
    case 0x0D: FileStart(13, single()); break;
    case 0x09:
      repeat_ = In(value);
      PlayerSet(id, value);
      break;
    default: PlayerSet(id, value); break;
  }
}

void CHdPvr2::SetRecordInfo(uint32_t id, void* value) {
  switch (id) {
    case 0xA0000803:
      // Clears only the two recording bits, so the other bits of the run mode stay and viewing can
      // go on. The player gets the reduced mode before the property itself.
      runMode_ &= ~(players::kModeRecordFile | players::kModeRecordDvhs);
      if (player_) {
        player_->SetPlayMode(runMode_);
        PlayerSet(id, value);
        // The condition amounts to time-shift on, digital mode, and either native capture or a
        // player that is not a BDA one. With bdaPlayer_ 1 and nativeCapture_ 0 no switch takes
        // place.
        if (timeShift_ && digitalMode_ && !(!nativeCapture_ && bdaPlayer_)) TimeShiftSwitch();
      }
      UpdateMotion();
      break;
    case 0xA0000805:
      subChannelRecord_ = In(value);
      PlayerSet(id, value);
      break;
    case 0xA0000807:
      nativeCapture_ = In(value);
      PlayerSet(id, value);
      break;
    case 0xA000080A:
      // This item needs a running digital player, so an idle engine is first started in preview
      // with no recording bits set. The property is then sent to the player made by that run.
      if (!player_ || motion_ == 0) {
        digitalMode_ = 1;
        runMode_ = 0;
        RunWithPreview();
        motion_ = 1;
      }
      PlayerSet(id, value);
      break;
    default: PlayerSet(id, value); break;
  }
}

void CHdPvr2::GetAvRecordInfo(uint32_t id, void* value) {
  // A live player is the only source while it exists; the stored block and lists answer only when
  // idle.
  if (player_) {
    PlayerGet(id, value);
    return;
  }
  switch (id) {
    case 0xA0000A00: Out(value, avRecord_.profile); break;
    case 0xA0000A01: Out(value, avRecord_.bitrate); break;
    case 0xA0000A02: Out(value, avRecord_.frameRate); break;
    case 0xA0000A03: Out(value, avRecord_.quality); break;
    case 0xA0000A04: Out(value, avRecord_.width); break;
    case 0xA0000A05: Out(value, avRecord_.height); break;
    // The audio level is a double, so the caller needs 8 bytes here, unlike the 4-byte items
    // around it.
    case 0xA0000A06: CopyOut(value, &avRecord_.audioLevel, 8); break;
    case 0xA0000A07: CopyOut(value, &avRecord_, sizeof avRecord_); break;
    case 0xA0000A08: Out(value, avRecord_.audioBitrate); break;
    case 0xA0000A09: Out(value, avRecord_.item9); break;
    case 0xA0000A0A: CopyOut(value, profiles_.get(), sizeof(ProfileList)); break;
    case 0xA0000A0B: CopyOut(value, videoCompressors_.get(), sizeof(FilterList)); break;
    case 0xA0000A0C: CopyOut(value, audioCompressors_.get(), sizeof(FilterList)); break;
    default: break;
  }
}

void CHdPvr2::SetAvRecordInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  switch (id) {
    case 0xA0000A00: avRecord_.profile = v; break;
    case 0xA0000A01: avRecord_.bitrate = v; break;
    case 0xA0000A02: avRecord_.frameRate = v; break;
    case 0xA0000A03: avRecord_.quality = v; break;
    case 0xA0000A04: avRecord_.width = v; break;
    case 0xA0000A05: avRecord_.height = v; break;
    case 0xA0000A06: CopyIn(&avRecord_.audioLevel, value, 8); break;
    // Replaces all 40 bytes at once, including items set one by one before. Null changes nothing.
    case 0xA0000A07: CopyIn(&avRecord_, value, sizeof avRecord_); break;
    case 0xA0000A08: avRecord_.audioBitrate = v; break;
    case 0xA0000A09: avRecord_.item9 = v; break;
    // Only the current entry of the list is changed; the list itself was read once in the
    // constructor.
    case 0xA0000A0A: profiles_->current = v; break;
    case 0xA0000A0B: videoCompressors_->current = v; break;
    case 0xA0000A0C: audioCompressors_->current = v; break;
    default: break;
  }
  PlayerSet(id, value);
}

// ---- PSI, still capture, time-shift ----

void CHdPvr2::GetPsiInfo(uint32_t id, void* value) {
  switch (id) {
    case 0xA0000B01:
      // With a player, its own program number is wanted, so the stored one is written only when
      // idle. For the minor channel below, the stored value is written first and the player may
      // replace it.
      if (!player_) Out(value, programNumber_);
      break;
    case 0xA0000B10: Out(value, 0); break;
    case 0xA0000B11: Out(value, minorCh_); break;
    default: break;
  }
  PlayerGet(id, value);
}

void CHdPvr2::SetPsiInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  switch (id) {
    case 0xA0000B01:
      SwitchWallpaperOff();
      programNumber_ = v & 0xFFFF;
      // The high 16 bits may carry a channel. 0x00190003 means program 3 on channel 25, and
      // SetChannel is called only if channel_ is not 25 already. A value up to 0xFFFF changes the
      // program alone. The channel comes first, so the program is then chosen on the new channel.
      if (static_cast<uint32_t>(v) > 0xFFFF && static_cast<int32_t>(static_cast<uint32_t>(v) >> 16) != channel_)
        SetChannel(static_cast<int32_t>(static_cast<uint32_t>(v) >> 16));
      PlayerSet(id, value);
      break;
    case 0xA0000B04:
      audioLanguage_ = v;
      PlayerSet(id, value);
      break;
    case 0xA0000B0C:
      preProgram_ = programNumber_ = v;
      PlayerSet(id, value);
      break;
    case 0xA0000B0F:
      rfChannelB0F_ = v;
      PlayerSet(id, value);
      break;
    case 0xA0000B11:
      minorCh_ = v;
      // The minor channel goes to the tuner under a different id, 0xA0000550, and the player is
      // not told. While idle it is only stored.
      if (tuner_) {
        int32_t copy = v;
        tuner_->SetInfo(0xA0000550, &copy);
      }
      break;
    default: PlayerSet(id, value); break;
  }
}

void CHdPvr2::SetStillCapture(void* value) {
  // The caller's block is a 4-byte format followed by a name of up to 256 bytes. Without a player,
  // or with a name that does not end within its field, the request is dropped and lastResult_
  // stays unchanged.
  if (!player_ || !value || !FitsName(static_cast<uint8_t*>(value) + 4, 256)) return;
  StillCaptureBlock block{};
  std::memcpy(&block.format, value, 4);
  CopyText(block.fileName, sizeof block.fileName, static_cast<uint8_t*>(value) + 4);
  player_->StillCapture(block.format, block.fileName);
}

void CHdPvr2::GetTimeShiftInfo(uint32_t id, void* value) {
  switch (id) {
    // The stored value answers only while idle; a live player reports what it really uses.
    // 0xA0000F01 and 0xA0000F04 work the same way.
    case 0xA0000F00:
      if (!player_) Out(value, pauseSize_);
      else PlayerGet(id, value);
      break;
    case 0xA0000F01:
      if (!player_) Out(value, timeShift_);
      else PlayerGet(id, value);
      break;
    case 0xA0000F04:
      if (!player_) Out(value, pauseSeconds_);
      else PlayerGet(id, value);
      break;
    case 0xA0000F06: Out(value, bdaPlayer_); break;
    default: PlayerGet(id, value); break;
  }
}

void CHdPvr2::SetTimeShiftInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  switch (id) {
    case 0xA0000F00:
      pauseSize_ = v;
      PlayerSet(id, value);
      break;
    case 0xA0000F01: {
      timeShift_ = v;
      if (v == 0) pause_ = 0;
      int32_t result = lastResult_;
      // The player's answer decides the next step: 0 lets ChangeTimeShiftType pick the kind for
      // the current modulation, anything else may force a new player. Without a player, the
      // previous lastResult_ is used in its place. Turning time-shift off ends right after this.
      if (player_) result = lastResult_ = player_->SetInfo(id, value);
      if (!timeShift_) break;
      if (result == 0) {
        ChangeTimeShiftType(modulation_);
      } else if (bdaPlayer_ && !restarting_) {
        // The BDA player refused time-shift, so it is replaced. Clearing streamBuffer_ before Play
        // is what steers MakeTpCapturePlayer to TsStreamPlayer, and restarting_ stops a time-shift
        // request made during the restart from starting another one.
        restarting_ = 1;
        streamBuffer_ = 0;
        Stop();
        delete player_;
        player_ = nullptr;
        Play();
        restarting_ = 0;
      }
      break;
    }
    case 0xA0000F03:
      // A null or overlong path is refused before pauseFile_ is touched, so the previous file name
      // stays valid.
      if (!FitsName(value, sizeof pauseFile_)) {
        lastResult_ = errParam;
        break;
      }
      CopyText(pauseFile_, sizeof pauseFile_, value);
      PlayerSet(id, value);
      break;
    case 0xA0000F04:
      pauseSeconds_ = v;
      PlayerSet(id, value);
      break;
    default: PlayerSet(id, value); break;
  }
}

// ---- wallpaper ----

int32_t CHdPvr2::SetWallpaperMode(int32_t on) {
  if (!player_) return 0;
  IBaseFilter* renderer = nullptr;
  player_->GetVideoRenderer(&renderer);
  // Records what was asked, even when Start or Stop below fails; the return value alone tells
  // whether the switch worked.
  wallpaperOn_ = on;
  HRESULT hr;
  if (!on) {
    // The registered window is hidden while the wallpaper is on and shown again before it stops.
    if (wallpaperWnd_) ShowWindow(wallpaperWnd_, SW_SHOWNORMAL);
    hr = wallpaper_->Stop(renderer, previewWnd_);
  } else {
    if (wallpaperWnd_) ShowWindow(wallpaperWnd_, SW_HIDE);
    hr = wallpaper_->Start(renderer, previewWnd_);
  }
  return hr >= 0 ? 1 : 0;
}

int32_t CHdPvr2::RefreshWallpaper() {
  if (!player_) return 0;
  int32_t audioOnly = 0;
  player_->GetInfo(0xA0000B08, &audioOnly);
  // An audio-only program has no picture to refresh, so the color key is left alone.
  if (audioOnly) return 0;
  IGraphBuilder* graph = nullptr;
  IBaseFilter* renderer = nullptr;
  player_->GetGraph(&graph);
  player_->GetVideoRenderer(&renderer);
  // The renderer goes into the second argument for the overlay case (renderer_ 0, overlay allowed,
  // decoder index not 2) and into the third otherwise, with null in the other place.
  HRESULT hr = (renderer_ == 0 && noOverlay_ == 0 && videoDecoderIndex_ != 2)
                   ? wallpaper_->ApplyColorKey(graph, renderer, nullptr)
                   : wallpaper_->ApplyColorKey(graph, nullptr, renderer);
  return hr >= 0 ? 1 : 0;
}

void CHdPvr2::GetWallpaperInfo(uint32_t id, void* value) {
  if (id != 0xA0001005) return;
  // A live player with the stream buffer keeps the wallpaper state itself; in all other cases the
  // engine's own wallpaper object answers.
  if (streamBuffer_ && playerType_ == 3 && player_) player_->GetInfo(id, value);
  else Out(value, wallpaper_->IsActive() ? 1 : 0);
}

void CHdPvr2::SetWallpaperInfo(uint32_t id, void* value) {
  // Saved here and restored at the end, so wallpaper calls leave the result of the last real
  // operation visible to GetLastResult.
  const int32_t kept = lastResult_;
  const bool playerOwns = streamBuffer_ && playerType_ == 3 && player_;
  switch (id) {
    case 0xA0001000: RefreshWallpaper(); break;
    case 0xA0001001:
      if (playerOwns) player_->SetInfo(id, value);
      else SetWallpaperMode(1);
      break;
    case 0xA0001002:
      // Turning off is skipped when the engine's wallpaper is not on, so a stray request does not
      // show the registered window or touch the renderer.
      if (playerOwns) player_->SetInfo(id, value);
      else if (wallpaperOn_) SetWallpaperMode(0);
      break;
    // The sense is inverted: 0 switches the wallpaper on, any other value off. A null pointer
    // reads as 0 and so switches it on.
    case 0xA0001004: SetWallpaperMode(In(value) == 0 ? 1 : 0); break;
    case 0xA0001007:
      wallpaperWnd_ = InWindow(value);
      if (player_) player_->SetInfo(id, value);
      break;
    default: break;
  }
  lastResult_ = kept;
}

// ---- teletext, T-DMB, captions ----

void CHdPvr2::SetTeletextInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  switch (id) {
    // The two window items are read at pointer size instead of using v, which holds only 4 bytes
    // of the handle.
    case 0xA0002000: teletextWnd_ = InWindow(value); break;
    case 0xA0002002: ttxPosition_ = v; break;
    case 0xA0002003: CopyIn(ttxBack_, value, sizeof ttxBack_); break;
    case 0xA0002004: ttxEnabled_ = v; break;
    case 0xA0002007: ttxBold_ = v; break;
    case 0xA0002009: ttxAlpha_ = v; break;
    case 0xA0002020: subtitleWnd_ = InWindow(value); break;
    case 0xA0002022: subBack_ = v; break;
    case 0xA0002023: subEnabled_ = v; break;
    default: break;
  }
  // Each id is passed on, including those not stored above. The result is dropped, so teletext
  // settings do not change lastResult_.
  if (player_) player_->SetInfo(id, value);
}

void CHdPvr2::GetDmbInfo(uint32_t id, void* value) {
  // The stored band mask is the default; a live player can overwrite it.
  if (id == 0xA0004003) Out(value, dmbBand_);
  if (player_) player_->GetInfo(id, value);
}

void CHdPvr2::SetDmbInfo(uint32_t id, void* value) {
  const int32_t v = In(value);
  if (id == 0xA0004001) dmbItem1_ = v;
  if (id == 0xA0004003) {
    dmbBand_ = dmbBandMask_ = v;
    dmbFirst_ = 1;
    // Three channels per band, counting the low 7 bits of the mask: 0x7F gives 21, the starting
    // value of dmbLast_, and 0x05 gives 6. Higher bits are ignored, and an empty mask gives 0, a
    // range that ends before dmbFirst_. GetTunerInfo reports both ends for types 9 and 11.
    dmbLast_ = 3 * std::popcount(static_cast<uint32_t>(v) & 0x7Fu);
  }
  if (player_) player_->SetInfo(id, value);
}

void CHdPvr2::SetCaptionInfo(uint32_t id, void* value) {
  // Only one byte is read, so the caller may pass a single-byte variable. Null keeps the old value
  // but is still passed to the player.
  if (id == 0xA0005000 && value) cc_ = *static_cast<uint8_t*>(value);
  if (player_) player_->SetInfo(id, value);
}

}  // namespace pvr
