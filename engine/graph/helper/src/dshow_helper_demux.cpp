// Demultiplexer output pins and their PID maps.
#include <chrono>
#include <thread>

#include "dshow/mpeg2demux.h"
#include "graph/dshow_helper.h"
#include "win/text.h"

namespace graph {

namespace {

// Creates and deletes output pins on an MPEG-2 demultiplexer filter and edits the PID maps that
// route stream packets to those pins. Pins are known by name throughout: creating and deleting go
// straight to the demultiplexer interface, while the PID methods first turn the name into a pin's
// map through DemuxPidMap. Edits that remove PIDs enumerate the map and unmap entries one at a
// time. No state is kept between calls, and nothing is rolled back, so a call that returns 0 may
// have changed part of the map.
bool WideName(const char* name, WCHAR (&out)[MAX_PIN_NAME]) {
  if (!name) return false;
  win::copy_field(out, MAX_PIN_NAME, std::string_view(name));
  return true;
}

void PauseAfterUnmapping() { std::this_thread::sleep_for(std::chrono::milliseconds(10)); }

// Walks a pin's map: `fn` sees each (PID, content) pair and returns false to stop. False
// when the map cannot be walked.
template <class Fn>
bool WalkMap(IMPEG2PIDMap* map, Fn fn) {
  // A walk that `fn` stops early still returns true, so callers that stop on an error must record
  // it in a flag of their own.
  ComPtr<IEnumPIDMap> e;
  if (FAILED(map->EnumPIDMap(e.put())) || !e) return false;
  e->Reset();
  for (;;) {
    PID_MAP entry{};
    ULONG got = 0;
    if (e->Next(1, &entry, &got) != S_OK || got != 1) return true;
    if (!fn(entry)) return true;
  }
}

// UnmapPID takes a count and an array; the by-value parameter serves as a one-element array.
bool UnmapOne(IMPEG2PIDMap* map, ULONG pid) {
  if (SUCCEEDED(map->UnmapPID(1, &pid))) return true;
  DebugPrint("Failed to upmap the PID 0x%03x\n", static_cast<unsigned>(pid));
  return false;
}

}  // namespace

// The new pin's reference is dropped on return; the demultiplexer keeps the pin, and later calls
// look it up again by `name`.
int CDShowHelper::CreateDemuxOutputPin(IBaseFilter* demux, AM_MEDIA_TYPE* type, const char* name) {
  if (!demux) return 0;
  ComPtr<IMpeg2Demultiplexer> d;
  if (FAILED(demux->QueryInterface(iid_of<IMpeg2Demultiplexer>, d.put_void())) || !d) {
    DebugPrint("Demuxer queryinterface failed\n");
    return 0;
  }
  WCHAR wide[MAX_PIN_NAME];
  if (!WideName(name, wide)) return 0;
  ComPtr<IPin> pin;
  if (FAILED(d->CreateOutputPin(type, wide, pin.put()))) {
    DebugPrint("CreateOutputPin of %s failed\n", name);
    return 0;
  }
  return 1;
}

int CDShowHelper::DeleteDemuxOutputPin(IBaseFilter* demux, const char* name) {
  if (!demux) return 0;
  ComPtr<IMpeg2Demultiplexer> d;
  if (FAILED(demux->QueryInterface(iid_of<IMpeg2Demultiplexer>, d.put_void())) || !d) {
    DebugPrint("Failed to located IMpeg2Demultiplexer\n");
    return 0;
  }
  WCHAR wide[MAX_PIN_NAME];
  if (!WideName(name, wide) || FAILED(d->DeleteOutputPin(wide))) {
    DebugPrint("Failed to delete %s pin of demuxer\n", name ? name : "");
    return 0;
  }
  return 1;
}

// On success the caller owns one reference to the map, which outlives the local pin pointer. `map`
// itself must not be null, since `*map` is read after the query.
int CDShowHelper::DemuxPidMap(IBaseFilter* demux, const char* pinName, IMPEG2PIDMap** map) {
  ComPtr<IPin> pin;
  if (!demux || !pinName || !FindPin(demux, PINDIR_OUTPUT, pinName, pin.put(), 0)) {
    DebugPrint("Faild to find %s \n", pinName ? pinName : "");
    return 0;
  }
  if (FAILED(pin->QueryInterface(iid_of<IMPEG2PIDMap>, reinterpret_cast<void**>(map))) || !*map) {
    DebugPrint("IMpeg2PidMap creation failed.\n");
    return 0;
  }
  return 1;
}

// Unmaps what is not in `keep`, then maps `pid`. With 0x100 and 0x101 mapped, `keep` holding 0x100
// and `pid` 0x200, the pin ends with 0x100 and 0x200. A null `keep` keeps nothing.
int CDShowHelper::ChangeDemuxerPid(IBaseFilter* demux, const char* pinName, ULONG pid, int content, int keepCount,
                                   const WORD* keep) {
  CFuncTrace trace("CDShowHelper::ChangeDemuxerPid");
  ComPtr<IMPEG2PIDMap> map;
  if (!DemuxPidMap(demux, pinName, map.put())) return 0;
  bool failed = false;
  WalkMap(map.get(), [&](const PID_MAP& e) {
    for (int i = 0; keep && i < keepCount; ++i)
      if (keep[i] == e.ulPID) return true;
    if (!UnmapOne(map.get(), e.ulPID)) {
      failed = true;
      return false;
    }
    return true;
  });
  // Leaves before the new PID is mapped; entries unmapped earlier in the walk stay unmapped.
  if (failed) return 0;
  PauseAfterUnmapping();
  if (FAILED(map->MapPID(1, &pid, static_cast<MEDIA_SAMPLE_CONTENT>(content)))) {
    DebugPrint("Map PID (0x%03X) to %s failed!\n", static_cast<unsigned>(pid), pinName);
    return 0;
  }
  return 1;
}

int CDShowHelper::UnmapDemuxerPid(IBaseFilter* demux, const char* pinName) {
  CFuncTrace trace("CDShowHelper::UnmapDemuxerPid");
  ComPtr<IMPEG2PIDMap> map;
  if (!DemuxPidMap(demux, pinName, map.put())) return 0;
  bool failed = false;
  int count = 0;
  WalkMap(map.get(), [&](const PID_MAP& e) {
    if (!UnmapOne(map.get(), e.ulPID)) {
      failed = true;
      return false;
    }
    DebugPrint(" pid_map.ulPID(0x%x), count:%d\n", static_cast<unsigned>(e.ulPID), ++count);
    return true;
  });
  PauseAfterUnmapping();
  return failed ? 0 : 1;
}

// Stops at the first PID that fails, leaving the earlier ones mapped. A `count` of 0 succeeds once
// the pin's map is found.
int CDShowHelper::MapDemuxerPid(IBaseFilter* demux, const char* pinName, int count, const WORD* pids, int content) {
  ComPtr<IMPEG2PIDMap> map;
  if (!DemuxPidMap(demux, pinName, map.put())) return 0;
  for (int i = 0; i < count; ++i) {
    ULONG p = pids[i];
    if (FAILED(map->MapPID(1, &p, static_cast<MEDIA_SAMPLE_CONTENT>(content)))) {
      DebugPrint("Map PID (0x%03X) to %s failed!\n", static_cast<unsigned>(p), pinName);
      return 0;
    }
  }
  return 1;
}

int CDShowHelper::MapDemuxerOnePid(IBaseFilter* demux, const char* pinName, WORD pid, int content) {
  return MapDemuxerPid(demux, pinName, 1, &pid, content);
}

int CDShowHelper::DeleteDemuxerPids(IBaseFilter* demux, const char* pinName, int count, const WORD* pids, bool all) {
  ComPtr<IMPEG2PIDMap> map;
  if (!DemuxPidMap(demux, pinName, map.put())) return 0;
  bool failed = false;
  bool walked = WalkMap(map.get(), [&](const PID_MAP& e) {
    // Starting from `all` skips the list search, which is why DeleteDemuxerPid2 can pass a null
    // list. With `all` false and a null list nothing matches, and the call still returns 1.
    bool listed = all;
    for (int i = 0; !listed && pids && i < count; ++i) listed = pids[i] == e.ulPID;
    if (!listed) return true;
    if (!UnmapOne(map.get(), e.ulPID)) {
      failed = true;
      return false;
    }
    return true;
  });
  if (failed) return 0;
  // A map that cannot be enumerated is a failure here, whereas an empty one counts as walked and
  // gives 1.
  if (!walked) {
    DebugPrint("Delete PID failed!\n");
    return 0;
  }
  return 1;
}

int CDShowHelper::DeleteDemuxerPid(IBaseFilter* demux, const char* pinName, int count, const WORD* pids) {
  return DeleteDemuxerPids(demux, pinName, count, pids, false);
}

int CDShowHelper::DeleteDemuxerPid2(IBaseFilter* demux, const char* pinName) {
  return DeleteDemuxerPids(demux, pinName, 0, nullptr, true);
}

}  // namespace graph
