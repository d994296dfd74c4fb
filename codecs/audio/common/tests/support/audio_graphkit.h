// Graph tests of the audio filters: test push source -> filter -> capture sink, with the
// input cut and stamped as RandomCuts says.
#pragma once

#include <vector>

#include "audio_testkit.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"

namespace audiotest {

// The filter interface of an object a filter's creation function made.
ComPtr<IBaseFilter> AsFilter(CUnknown* object);

CMediaType AudioInputType(const GUID& major, const GUID& sub, int channels, int rate, WORD tag = 0);

struct GraphResult {
  HRESULT connect = E_FAIL;  // filter output -> sink
  CMediaType out_type;
  std::vector<dshow::test::CapturedSample> samples;
  std::vector<uint8_t> bytes;
};

// Connects source -> filter -> sink, pushes `data` cut as `cuts` and runs to the end.
GraphResult RunThrough(IBaseFilter* filter, const CMediaType& in_type, const std::vector<uint8_t>& data,
                       const std::vector<Cut>& cuts);

}  // namespace audiotest
