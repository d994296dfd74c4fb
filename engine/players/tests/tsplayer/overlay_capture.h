// What the teletext and subtitle tests of the recorded-file player share: the player rendered on
// one file as a DVB-T adapter's (teletext and subtitles on), and an overlay decoder's output
// taken by a capture sink in place of the null renderer the player gave it.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "dshow/testfilters.h"
#include "players/ts_file_player.h"

namespace tsplayer_test {

// Plays `file` in preview with its messages to `notify`; the player's result of Render.
inline int32_t RenderCapture(players::CTsFilePlayer& p, const std::string& file, HWND notify,
                             std::vector<std::string>& errors) {
  uint32_t dvbT = 1u << 19;
  p.SetInfo(players::kPropSystemInfo, &dvbT);
  std::vector<uint8_t> list(4 + players::kPlayListNameBytes, 0);
  list[0] = 1;
  std::memcpy(list.data() + 4, file.data(), std::min(file.size(), size_t(players::kPlayListNameBytes) - 1));
  if (p.SetPlayList(0, list.data()) != 0) return -1;
  p.SetErrorSink([&errors](const char* t) { errors.push_back(t); });
  p.SetNotifyWindow(notify);
  p.SetPlayMode(players::kModePreview);
  return p.Render();
}

// The decoder `name` of the player's graph, its "Out" pin reconnected to a new capture sink.
struct OverlayCapture {
  ComPtr<IBaseFilter> decoder, sinkFilter;
  dshow::test::CaptureSink* sink = nullptr;
};
inline ::testing::AssertionResult TapOverlayOutput(players::CTsPlayer& p, const char16_t* name, OverlayCapture& c) {
  ComPtr<IGraphBuilder> graph;
  p.GetGraph(graph.put());
  if (!graph || graph->FindFilterByName(name, c.decoder.put()) != S_OK) return ::testing::AssertionFailure() << "no decoder";
  c.sinkFilter = dshow::test::CaptureSink::Create(&c.sink);
  ComPtr<IPin> out, null, in;
  if (c.decoder->FindPin(u"Out", out.put()) != S_OK || out->ConnectedTo(null.put()) != S_OK)
    return ::testing::AssertionFailure() << "the decoder's output is not connected";
  graph->Disconnect(out.get());
  graph->Disconnect(null.get());
  if (graph->AddFilter(c.sinkFilter.get(), u"overlay sink") != S_OK || c.sinkFilter->FindPin(u"In", in.put()) != S_OK ||
      graph->ConnectDirect(out.get(), in.get(), nullptr) != S_OK)
    return ::testing::AssertionFailure() << "the sink does not take the decoder's output";
  return ::testing::AssertionSuccess();
}

}  // namespace tsplayer_test
