// The engine's converted DVB event blocks filed in the DVB stream guide's layout: BCD dates,
// times and durations, texts cut to the DVB fields, invalid starts left out; ATSC blocks told
// apart.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "shell/stream_events.h"
#include "stream/dvb_epg.h"

using namespace vantra::shell;

TEST(StreamEvents, ConvertedDvbEventsInTheDvbLayout) {
  auto in = std::make_unique<vantra::psi::EventBlock>();
  std::memset(in.get(), 0, sizeof *in);
  in->transport_stream_id = 0x1001;
  in->original_network_id = 0x20FA;
  in->source_id = 1;
  in->num_events = 3;
  auto& a = in->events[0];
  a.event_id = 7;
  a.start = {2026, 12, 5, 18, 23, 59, 30, 0};  // year, month, weekday, day, hour, minute, second
  a.length_seconds = 100 * 3600 + 61;  // over 99 hours: held
  std::strcpy(a.title, "Present show");
  std::memset(a.description, 'x', sizeof a.description);  // unterminated
  auto& b = in->events[1];
  b.start = {2026, 13, 0, 1, 1, 0, 0, 0};  // month 13: left out
  auto& c = in->events[2];
  c.event_id = 8;
  c.start = {2027, 1, 5, 1, 0, 5, 0, 0};
  c.length_seconds = 1800;
  std::strcpy(c.title, "Following");
  ASSERT_TRUE(IsConvertedDvbBlock(*in));

  vantra::psi::DvbEventBlock out;
  DvbBlockFromEventBlock(*in, out);
  EXPECT_EQ(out.service_id, 1u);
  ASSERT_EQ(out.num_events, 2u);
  EXPECT_EQ(out.events[0].start_date, 0x20261218u);
  EXPECT_EQ(out.events[0].start_time, 0x00235930u);
  EXPECT_EQ(out.events[0].duration, 0x00990101u);
  EXPECT_STREQ(out.events[0].name, "Present show");
  EXPECT_EQ(std::strlen(out.events[0].text), sizeof out.events[0].text - 1);
  EXPECT_EQ(out.events[1].event_id, 8u);
  EXPECT_EQ(out.events[1].duration, 0x00003000u);

  // The stream guide takes the block: present and following of the service.
  vantra::guide::TDvbEpg epg;
  epg.AddEvents(out);
  EXPECT_EQ(epg.GetEventCount(1), 2);

  in->original_network_id = 0;  // ATSC
  EXPECT_FALSE(IsConvertedDvbBlock(*in));
}
