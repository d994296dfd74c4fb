// Graph helpers shared by the recording filters' tests: pins by id, filters from their
// class-factory makers, and running a graph to its end.
#pragma once

#include <gtest/gtest.h>

#include "dshow/base.h"
#include "dshow/graph.h"
#include "dshow/testfilters.h"

namespace tsrec_test {

using dshow::test::Pin;
inline ComPtr<IBaseFilter> MakeFilter(CUnknown* (*make)(IUnknown*, HRESULT*)) {
  HRESULT hr = S_OK;
  ComPtr<IBaseFilter> f;
  CUnknown* obj = make(nullptr, &hr);
  EXPECT_EQ(hr, S_OK);
  if (obj) obj->NonDelegatingQueryInterface(IID_IBaseFilter, f.put_void());
  return f;
}

inline ComPtr<IGraphBuilder> NewGraph() {
  ComPtr<IGraphBuilder> g;
  EXPECT_EQ(dshow::CreateFilterGraph(nullptr, IID_IGraphBuilder, g.put_void()), S_OK);
  return g;
}

// Runs until every renderer has finished (the graph is left running when `stop` is false).
inline void RunToCompletion(IGraphBuilder* g, bool stop = true) {
  auto mc = ComPtr<IGraphBuilder>(g).as<IMediaControl>();
  ASSERT_TRUE(SUCCEEDED(mc->Run()));
  LONG code = 0;
  EXPECT_EQ(ComPtr<IGraphBuilder>(g).as<IMediaEventEx>()->WaitForCompletion(LONG(dshow::kInfinite), &code), S_OK);
  EXPECT_EQ(code, EC_COMPLETE);
  if (stop) {
    EXPECT_EQ(mc->Stop(), S_OK);
  }
}

}  // namespace tsrec_test
