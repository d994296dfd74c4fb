// The tuner driver's ensemble request end to end below the driver: FIC data fields read from
// the T-DMB board's controller through the chip library, fed to the parser pass by pass.
#include <gtest/gtest.h>

#include <cstring>

#include "chiplib/dmb.h"
#include "chiplib/tuner.h"
#include "fib_builder.h"
#include "fic/fic_parser.h"
#include "hw/bus.h"
#include "hw/chips.h"
#include "ks/ks.h"

using namespace fibtest;
using namespace x86tuner;

TEST(FicFromBoard, EnsembleReportFromTheControllersBlocks) {
  ks::SteppingClock clock;
  win::ScopedClock use{clock};
  hw::Board board;
  hw::Pnp3030 demod;
  hw::Itd3010 itd;
  hw::BoardController ctl;
  board.bus.attach8(0xD0, demod);
  board.bus.attach8(0xC2, itd, &demod);
  board.bus.attach8(0xFF, ctl);
  board.master.AddRef();
  chiplib::ChipProfile profile;
  profile.build = chiplib::ChipProfile::Build::X86New;
  chiplib::COskaTuner tuner(&board.master, &board.gpio, 256 + 23, 0, 0, nullptr, 0, profile);

  // Block 0 fails its CRC at the receiver (flagged in the mask) and must not count: the
  // unlabelled service it defines would keep the ensemble from completing.
  Bytes bad = Fic({Fig02(false, {{0xC999, {{0, 63, 6, 0, true, false}}}})});
  Bytes good = Fic({Fig00(0xCE15), Fig02(false, {{0xC221, {{0, 63, 5, 0, true, false}}}}),
                    Fig1(0, 0xCE15, "BOARD ENSEMBLE"), Fig1(1, 0xC221, "SERVICE ONE")});
  Bytes fic = bad;
  fic.insert(fic.end(), good.begin(), good.end());
  fic.resize(360, 0xFF);
  ctl.set_fic(fic, 0x0001);

  CFicParser parser;
  FicEnsembleReport report{};
  int complete = 0;
  for (int pass = 0; pass < 100 && !complete; ++pass) {
    chiplib::FicRecord rec{};
    ASSERT_EQ(tuner.getProperty(257, &rec, sizeof rec), 1u);
    ASSERT_LE(rec.count, sizeof rec.data);
    complete = parser.GetEnsembleInfo(rec.data, rec.count, &report);
  }
  ASSERT_EQ(complete, 1);
  EXPECT_EQ(report.eId, 0xCE15);
  EXPECT_EQ(std::string(report.label, 16), "BOARD ENSEMBLE  ");
  ASSERT_EQ(report.serviceCount, 1);
  EXPECT_EQ(report.services[0].sId, 0xC221u);
  EXPECT_EQ(report.services[0].subChId[0], 5);
}
