// Test helpers of the overlay decoder filters: pin look-up, accepted types and graph events in
// a graph, with the shared transport packet builders.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <utility>
#include <vector>

#include "dshow/guids.h"
#include "dshow/mediatype.h"
#include "dshow/testfilters.h"
#include "gtest/gtest.h"
#include "vantra/ts_packets.h"

namespace vantra::overlay::testing {

using ::vantra::testing::Packetise;
using ::vantra::testing::PcrPacket;
using ::vantra::testing::PesPacket;

using ::dshow::test::Pin;

inline CMediaType TransportType() {
  CMediaType mt;
  mt.SetType(&MEDIATYPE_Stream);
  mt.SetSubtype(&MEDIASUBTYPE_MPEG2_TRANSPORT);
  mt.SetFormatType(&FORMAT_None);
  return mt;
}

struct TypeCase {
  GUID major, sub, format;
  bool accepted;
};
// Each type is accepted by the pin, or not, as the case says.
inline void ExpectAccepts(IPin* pin, std::initializer_list<TypeCase> cases) {
  for (auto& c : cases) {
    CMediaType t;
    t.SetType(&c.major);
    t.SetSubtype(&c.sub);
    t.SetFormatType(&c.format);
    EXPECT_EQ(pin->QueryAccept(&t) == S_OK, c.accepted) << guid_to_string(c.major) << " " << guid_to_string(c.sub);
  }
}

// The parameters of the graph's waiting events of `code` (others are taken and dropped).
inline std::vector<std::pair<LONG_PTR, LONG_PTR>> TakeEvents(IGraphBuilder* graph, LONG code) {
  std::vector<std::pair<LONG_PTR, LONG_PTR>> out;
  ComPtr<IMediaEventEx> ev;
  graph->QueryInterface(IID_IMediaEventEx, ev.put_void());
  LONG c;
  LONG_PTR p1, p2;
  while (ev && ev->GetEvent(&c, &p1, &p2, 0) == S_OK) {
    if (c == code) out.push_back({p1, p2});
    ev->FreeEventParams(c, p1, p2);
  }
  return out;
}

}  // namespace vantra::overlay::testing
