// Whether a filter belongs to a given graph: a player whose chains can play in a second graph
// (the stream buffer's source graph) checks before it re-joins them in its own.
#pragma once

#include "dshow/interfaces.h"

namespace players {

bool FilterInGraph(IBaseFilter* filter, IGraphBuilder* graph);

}  // namespace players
