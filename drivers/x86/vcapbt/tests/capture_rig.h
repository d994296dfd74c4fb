// OskaVcap started on function 0 of the Bt878 card model in a machine of its own, the picture
// of the start-up standard at the decoder and the capture filter open; the card's DMA
// processor runs the driver's master program one field at a time (the streams' tests and the
// capture bench).
#pragma once

#include <string>
#include <vector>

#include "drvtesting/pci_capture_rig.h"
#include "hw/analog.h"
#include "hw/bt878.h"
#include "vcapbt/adapter.h"

namespace vcapbt_test {

struct CaptureRig : drvtesting::PciCaptureRig {
  hw::Bt878Card card{0x5654, 0x036E};

  ~CaptureRig() { unplug(); }
  void plug() { PciCaptureRig::plug(card, 7); }
  // What failed, "" when the driver started with `standard` (and the `bobMode` setting, when
  // one is given) and the filter opened.
  std::string start(uint32_t standard = 1, int bobMode = -1) {
    std::vector<ks::SeedValue> seeds = {ks::seed_dword("VideoStandard", standard)};
    if (bobMode >= 0) seeds.push_back(ks::seed_dword("BobMode", DWORD(bobMode)));
    if (auto failed = start_driver("OskaVcap", vcapbt::DriverEntry, seeds); !failed.empty()) return failed;
    hw::AnalogProgramme p;
    p.standard = standard <= 15 ? hw::TvStandard::NtscM : hw::TvStandard::PalBG;
    card.set_picture(p);
    return open_filter(vcapbt::KSCATEGORY_CAPTURE);
  }
  // Both fields of the next frame through the card's processor, each field's interrupt taken
  // and its DPC run.
  void frame() {
    for (int f = 0; f < 2; ++f) {
      card.run_field();
      KeFlushQueuedDpcs();
    }
  }
};

}  // namespace vcapbt_test
