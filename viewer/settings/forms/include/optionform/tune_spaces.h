// Lookups over the settings window's station memory: the tune spaces' station entries and
// modulation strings, and the main channel table, translated between channel codes, major and
// minor numbers, programme numbers and station names. Indexes and positions from callers are
// range-checked: out of range reads as absent and writes nothing.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "settings/settings.h"
#include "shell/ch_manager.h"

namespace vantra::optionform {

// Station name of a channel code in a tune space; empty when its RF lies outside the space.
std::string GetStationName(const settings::TTuneSpace& ts, int32_t code);

// The modulation digit at 1-based position 1..272 (0 for anything else); the write stores the
// first digit of the number.
int GetChannelModulation(const settings::TTuneSpace& ts, int position);
bool SetChannelModulation(settings::TTuneSpace& ts, int position, int value);

// Station entries 0..272 (0: no RF channel).
bool SetStation(settings::TTuneSpace& ts, int index, const std::string& name, int32_t number, int32_t code,
                bool digital, bool analog);
bool ClearStation(settings::TTuneSpace& ts, int index);

// The present stations sorted by channel number (a number that is itself a digital code
// sorts 1000 lower).
std::vector<settings::TTunedStation> GetSortedStations(const settings::TTuneSpace& ts);
// First present analog (entries 1..136) or digital (137..272) station's code; 0 when none.
int32_t Get1stAtvChannel(const settings::TTuneSpace& ts);
int32_t Get1stDtvChannel(const settings::TTuneSpace& ts);
// The code itself when that kind of station is on its RF, else the first station of that
// kind, else of the other.
int32_t GetNewChannel(const settings::TTuneSpace& ts, bool wantDigital, int32_t code);
// A default channel that exists in the space.
int32_t CheckValidDefaultChannel(const settings::TTuneSpace& ts);

// Over the main channel table. Tunings are (channel code << 16) | programme number.
int32_t FindMajorChannelTuning(const shell::TChManager& main, int32_t major, int kind, bool dvb);
int32_t FindRfChannelOfMajor(const shell::TChManager& main, int32_t major, int32_t program, bool dvb);
int32_t FindSubChannelTuning(const shell::TChManager& main, int32_t major, int32_t minor);
int32_t RfKeyToMajorKey(const shell::TChManager& main, int32_t code, int32_t currentProgram);

// The encrypted-programme list of the "Data2" key: read when a scan starts (kept stored), and
// written back whole.
std::vector<int32_t> ReadProgramFilter();
void WriteProgramFilter(const std::vector<int32_t>& programs);

}  // namespace vantra::optionform
