// For tests: the PIDs a demultiplexer output pin carries, read from its PID map.
#pragma once

#include <set>

#include "dshow/mpeg2demux.h"

namespace graph_test {

inline std::set<ULONG> MappedPids(IPin* pin) {
  std::set<ULONG> out;
  ComPtr<IMPEG2PIDMap> map;
  if (!pin || FAILED(pin->QueryInterface(iid_of<IMPEG2PIDMap>, map.put_void()))) return out;
  ComPtr<IEnumPIDMap> e;
  if (FAILED(map->EnumPIDMap(e.put())) || !e) return out;
  PID_MAP m;
  ULONG got;
  while (e->Next(1, &m, &got) == S_OK && got == 1) out.insert(m.ulPID);
  return out;
}

}  // namespace graph_test
