// The "AV/C Tape" device filter: a D-VHS tape deck on the IEEE 1394 bus as the graph sees it.
// Its transport (IAMExtTransport modes), time-code reader and device interfaces become AV/C
// commands to the deck; its output pin "MPEG2TS Out" sends what the deck plays (192-byte
// source packets, the stride type), its input pin "MPEG2TS In" takes what the deck records.
// A plugged deck is listed in the video input device category under the name "AV/C Tape".
#pragma once

#include <filesystem>
#include <memory>

#include "dshow/interfaces.h"
#include "hw/avc_tape.h"

namespace avctape {

inline constexpr CLSID CLSID_AvcTapeFilter = guid("6C3F0B52-1D8E-4A7B-9E25-7B0A94C1D3E6");
inline constexpr const char* kDeckName = "AV/C Tape";

// A new filter over `deck` (one reference).
HRESULT CreateAvcTapeFilter(std::shared_ptr<hw::AvcTapeDeck> deck, IBaseFilter** out);
// The AV/C frame a transport mode sends ({ctype, subunit, opcode, operand}); false for a mode
// the deck has no command for. Freeze while recording is the record pause.
bool CommandForMode(long mode, bool recording, uint8_t frame[4]);
// The transport mode a deck state reads as.
long ModeOfState(const hw::AvcTapeDeck::State& s);

// Lists the deck in the video input category until unplugged; returns the token.
int PlugDeck(std::shared_ptr<hw::AvcTapeDeck> deck);
void UnplugDeck(int token);

// This machine's deck: connected while its tape image exists (HomeTapeImage, under
// VANTRA_HOME). OfferHomeDeck lists it from then on (once per process; safe to call again).
std::filesystem::path HomeTapeImage();
void OfferHomeDeck();

}  // namespace avctape
