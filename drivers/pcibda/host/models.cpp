/*
 * Hands the device host one factory per chip model; each call builds a new card on the caller's RF
 * scenario.
 */
#include "pcibda/models.h"

#include "hw/kq4406.h"
#include "ks/host.h"

namespace pcibda {

void register_models() {
  // Each factory captures `model` by value, so it stays valid after the loop ends.
  for (int model : {1, 2})
    ks::host::register_model(model == 1 ? "kq4406" : "kq4426",
                             [model](hw::RfScenario& rf, bool paced) -> std::unique_ptr<hw::BoardModel> {
                               return std::make_unique<hw::Kq4406Card>(
                                   rf, hw::Kq4406Card::Options{model, 0x05, 0, paced});
                             });
}

}  // namespace pcibda
