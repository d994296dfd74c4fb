// The board table of the PCIe revision: how the boards this driver knows are told apart by
// their chips on tuner 1's bus, and what is recorded of each. The product numbers, model codes
// and captions are this project's own (the boards of the simulated machine use them).
#include "frontend/combinations.h"

namespace frontend {
namespace {

using chiplib::BoardProbe;
using chiplib::BoardRecord;
constexpr uint16_t kNone = BoardProbe::kNone;

// Tried in order: the two-chip entries before the one-chip entries of the same chip.
constexpr BoardProbe kProbes[] = {
    // Two DiB7070P front ends (vendor and device id registers).
    {88514, {0x02, 0x01}, {0x12, 0x22}, 0x300, 0x01B3, 0x301, 0x4000, 1, 0, 0, "VT885-DT2"},
    {88512, {0x02, 0}, {0x12, 0}, 0x300, 0x01B3, 0x301, 0x4000, 1, 0, 0, "VT885-DT"},
    // Two S5H1411 demodulators, then one.
    {88534, {0x01, 0x02}, {0x32, 0x72}, 0x38, 7140, 0x39, 13909, 0, 1, 0, "VT885-AT2"},
    {88533, {0x02, 0}, {0x32, 0}, 0x38, 7140, 0x39, 13909, 0, 1, 0, "VT885-AT"},
    {88535, {0x02, 0}, {0x32, 0}, 0x00, 0x0F, kNone, 0, 0, 0, 0, "VT885-AS"},
    {88536, {0x02, 0}, {0x00, 0}, 0x00, 0x60, kNone, 0, 0, 0, 0, "VT885-AL"},
    // A ZL10353-family demodulator (its id register needs a repeated start).
    {88537, {0x02, 0}, {0x1C, 0}, 0x7F, 0x14, kNone, 0, 0, 0, 1, "VT885-DZ"},
    // An XC5000 in front: product register before (0x2000) or after its firmware (5000).
    {88538, {0x01, 0}, {0xC8, 0}, 0x08, 0x2000, 0x08, 5000, 1, 0, 0, "VT885-X"},
};

constexpr BoardRecord::Tuner Tuner(uint32_t type, uint8_t tuner, uint8_t demod, uint8_t gpio) {
  return {256 + type, tuner, demod, gpio, 0, 0, 0};
}

// Product 0 first: what a board without a known product number gets.
constexpr BoardRecord kRecords[] = {
    {0, 82, 6, 0, {Tuner(0, 0, 0, 0), {}}, "VantraHDTV"},
    {88512, 82, 8, 0, {Tuner(32, 0xC0, 0x12, 0x02), {}}, "VantraHDTV DVB-T"},
    {88514, 82, 8, BoardRecord::kDualTuner, {Tuner(32, 0xC0, 0x12, 0x02), Tuner(32, 0xC0, 0x22, 0x01)},
     "VantraHDTV DVB-T Dual"},
    {88531, 82, 6, 0, {Tuner(31, 0xC2, 0x32, 0x01), {}}, "VantraHDTV ATSC"},
    {88533, 82, 6, 0, {Tuner(31, 0xC2, 0x32, 0x02), {}}, "VantraHDTV ATSC/QAM"},
    {88534, 82, 6, BoardRecord::kDualTuner, {Tuner(31, 0xC2, 0x32, 0x01), Tuner(31, 0xC2, 0x72, 0x02)},
     "VantraHDTV ATSC/QAM Dual"},
    {88535, 86, 8, 0, {Tuner(27, 0xC2, 0x32, 0x02), {}}, "VantraHDTV ATSC X"},
    {88536, 34, 8, 0, {Tuner(28, 0xC2, 0x00, 0x02), {}}, "VantraHDTV Analog X"},
    {88537, 34, 8, 0, {Tuner(37, 0xC2, 0x1C, 0x02), {}}, "VantraHDTV DVB-T Z"},
    {88538, 86, 8, 0, {Tuner(35, 0xC8, 0x8C, 0x01), {}}, "VantraHDTV DVB-T X"},
};

}  // namespace

std::span<const BoardProbe> Pcie885BoardProbes() { return kProbes; }
std::span<const BoardRecord> Pcie885BoardRecords() { return kRecords; }

}  // namespace frontend
