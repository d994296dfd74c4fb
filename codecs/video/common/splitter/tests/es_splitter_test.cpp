// The splitter's units against ffprobe's packets of the same elementary streams, whatever the
// sizes of the pieces the stream arrives in.
#include "splitter/es_splitter.h"

#include <gtest/gtest.h>

#include <sstream>

#include "vantra/testing.h"

using vantra::splitter::Codec;
using vantra::splitter::EsSplitter;

namespace {

TEST(EsSplitterReference, UnitsAreFfprobesPackets) {
  struct Case {
    const char* capture;
    const char* format;
    Codec codec;
  };
  vantra::testing::TempDir dir;
  for (const Case& c : {Case{"dvb-mpeg2-sd-mp2.ts", "mpeg2video", Codec::kMpeg2}, Case{"dvb-h264-mp2.ts", "h264", Codec::kH264}}) {
    SCOPED_TRACE(c.capture);
    const auto es = dir / (std::string("es.") + c.format);
    ASSERT_EQ(vantra::testing::run("ffmpeg -nostdin -v error -y -i " +
                                   vantra::testing::shell_quote(vantra::testing::testdata(std::string("broadcast/") + c.capture).string()) +
                                   " -map 0:v:0 -c copy -f " + c.format + " " + vantra::testing::shell_quote(es.string())),
              0);
    std::string listing;
    ASSERT_EQ(vantra::testing::run("ffprobe -v error -show_packets -show_entries packet=size -of csv=p=0 " +
                                       vantra::testing::shell_quote(es.string()),
                                   &listing),
              0);
    std::vector<size_t> want;
    std::istringstream in(listing);
    for (size_t n; in >> n;) want.push_back(n);
    ASSERT_GT(want.size(), 20u);

    for (size_t piece : {size_t{188}, size_t{4096}, size_t{65536}}) {
      SCOPED_TRACE(piece);
      const std::vector<uint8_t> data = vantra::testing::read_file(es);
      EsSplitter s;
      s.SetCodec(c.codec);
      std::vector<size_t> got;
      std::vector<uint8_t> unit(EsSplitter::kMaxUnit);
      for (size_t at = 0; at < data.size(); at += piece) {
        s.Put(data.data() + at, std::min(piece, data.size() - at), false, 0);
        EsSplitter::Unit u;
        while (s.Next(unit.data(), u)) got.push_back(u.length);
      }
      // The last unit has no end yet; every other is ffprobe's packet.
      ASSERT_EQ(got.size() + 1, want.size());
      for (size_t i = 0; i < got.size(); ++i) ASSERT_EQ(got[i], want[i]) << "unit " << i;
    }
  }
}

}  // namespace
