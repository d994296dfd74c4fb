// What the video-capture property sets of the analog filters share across drivers: the words
// of a property record, a medium in an answer, the six-input crossbar of a tuner board (tuner,
// composite and S-video video; tuner and two line audio inputs; decoder outputs) with its pin
// categories and names, and the TV audio mode a decoder reports from what it detects.
#pragma once

#include <array>
#include <cstdint>
#include <cstring>

#include "ks/avstream.h"

namespace drvcommon::vidcap {

inline ULONG word_at(const void* p, size_t at) {
  ULONG v;
  std::memcpy(&v, static_cast<const uint8_t*>(p) + at, 4);
  return v;
}
inline void put_word(void* p, size_t at, ULONG v) { std::memcpy(static_cast<uint8_t*>(p) + at, &v, 4); }
// A KSPIN_MEDIUM at `at`: the set, the id (a board's number), flags 0.
inline void put_medium(void* data, size_t at, const GUID& set, ULONG id) {
  std::memcpy(static_cast<uint8_t*>(data) + at, &set, sizeof set);
  put_word(data, at + 16, id);
  put_word(data, at + 20, 0);
}

// The crossbar: pins 0-2 video in, 3-5 audio in, 6 video out, 7 audio out.
inline const GUID kCrossbarPinCategories[] = {guid("61611149-B9D7-43F9-B5CE-F6FC141745B3"),
                                              guid("4D13159A-08D8-4DE6-A688-6BE7F88011BB"),
                                              guid("446D43F7-D2AD-4729-A3DC-7A03EE5572D3"),
                                              guid("A43D6DF2-9588-4AC9-BBD9-63E9B1BF7955")};
inline const GUID kCrossbarPinNames[] = {
    guid("9373D5A6-502E-48D6-A4E8-3A512A81CE4A"), guid("DF744A0B-83D3-4479-B8E1-A4FBE2BE51F3"),
    guid("97D6F8BE-FAAB-4CF9-8C98-D4A9FA37958D"), guid("7557C9F2-B651-4948-B916-CDDC8D288CFB"),
    guid("1303D44C-99D7-45AC-86BE-3BFA1EA1C9B2"), guid("40872E71-7593-4EC3-A13F-609D6EDD74AB"),
    guid("B8903AA7-F5A0-40DE-8E27-899770CB2341"), guid("4CE75CDC-277E-4D62-BE2C-5DEC1D33DED8")};
constexpr ULONG kCrossbarInputs = 6, kCrossbarOutputs = 2, kNoInput = 0xFFFFFFFF;
// The physical types of the inputs and the input related to each.
constexpr ULONG kInputTypes[kCrossbarInputs] = {1, 2, 3, 0x1000, 0x1001, 0x1001};
constexpr ULONG kRelatedInputs[kCrossbarInputs] = {3, 4, 5, 0, 1, 2};

// No input (mute) to the audio output; video inputs to output 0, audio inputs to output 1.
inline bool can_route(ULONG input, ULONG output) {
  if (input == kNoInput) return output == 1;
  if (input >= kCrossbarInputs || output >= kCrossbarOutputs) return false;
  return input < 3 ? output == 0 : output == 1;
}

// The crossbar's property items: capabilities, pin information, can-route, and the route
// (read and set), with the sizes of their requests and answers.
constexpr std::array<KSPROPERTY_ITEM, 4> crossbar_items(PFNKSHANDLER caps, PFNKSHANDLER pinInfo, PFNKSHANDLER canRoute,
                                                        PFNKSHANDLER routeGet, PFNKSHANDLER routeSet) {
  return {{{0, caps, 24, 32, nullptr, nullptr, 0, nullptr, nullptr, 0},
           {1, pinInfo, 32, 64, nullptr, nullptr, 0, nullptr, nullptr, 0},
           {2, canRoute, 32, 40, nullptr, nullptr, 0, nullptr, nullptr, 0},
           {3, routeGet, 32, 40, routeSet, nullptr, 0, nullptr, nullptr, 0}}};
}
// The crossbar's topology: inputs 0-2 to output 6, inputs 3-5 to output 7.
inline constexpr KSTOPOLOGY_CONNECTION kCrossbarConnections[] = {
    {KSFILTER_NODE, 0, KSFILTER_NODE, 6}, {KSFILTER_NODE, 1, KSFILTER_NODE, 6}, {KSFILTER_NODE, 2, KSFILTER_NODE, 6},
    {KSFILTER_NODE, 3, KSFILTER_NODE, 7}, {KSFILTER_NODE, 4, KSFILTER_NODE, 7}, {KSFILTER_NODE, 5, KSFILTER_NODE, 7}};
// The capabilities answer: the number of inputs and outputs.
inline void crossbar_caps(void* data) {
  put_word(data, 24, kCrossbarInputs);
  put_word(data, 28, kCrossbarOutputs);
}

// The pin-information answer (direction 1 in, 2 out; index among them): the pin's number,
// its type and related pin, and its medium with the board's number. `inputMedium(index)` and
// `outputMedium(index)` name the media (a null set for none). False for another direction or
// an index past the pins.
template <typename InMedium, typename OutMedium>
bool pin_info(ULONG direction, ULONG index, ULONG board, void* data, InMedium inputMedium, OutMedium outputMedium) {
  ULONG type, related, pin;
  GUID medium;
  if (direction == 1 && index < kCrossbarInputs) {
    type = kInputTypes[index];
    related = kRelatedInputs[index];
    pin = index;
    medium = inputMedium(index);
  } else if (direction == 2 && index < kCrossbarOutputs) {
    type = index == 0 ? 12 : 0x1009;  // video decoder, audio decoder
    related = index == 0 ? 1 : 0;
    pin = index + kCrossbarInputs;
    medium = outputMedium(index);
  } else {
    return false;
  }
  put_word(data, 24, direction);
  put_word(data, 28, pin);
  put_word(data, 32, type);
  put_word(data, 36, related);
  put_medium(data, 40, medium, board);
  return true;
}

// TV audio modes (KS_TVAUDIO_MODE bits).
constexpr ULONG kMono = 0x1, kStereo = 0x2, kLangA = 0x10, kLangB = 0x20, kLangC = 0x40;
// The TV audio capabilities answer: mono, stereo and languages A and B, the tuner's audio
// medium in and the audio output's medium, each with the board's number.
inline void tv_audio_caps(void* data, const GUID& inMedium, const GUID& outMedium, ULONG board) {
  put_word(data, 24, kMono | kStereo | kLangA | kLangB);
  put_medium(data, 28, inMedium, board);
  put_medium(data, 52, outMedium, board);
}
// What is available, from stereo and a second language detected.
inline ULONG available_modes(bool stereo, bool second) {
  return kMono | kLangA | (stereo ? kStereo : 0) | (second ? kLangB | kLangC : 0);
}
// The mode heard for the mode asked: stereo when broadcast and asked, else mono; with a
// second language, the language asked (B, C) or A.
inline ULONG current_mode(bool stereo, bool second, ULONG asked) {
  if (second) return asked & kLangB ? kMono | kLangB : asked & kLangC ? kStereo | kLangC : kMono | kLangA;
  return stereo && (asked & kStereo) ? kStereo : kMono;
}

}  // namespace drvcommon::vidcap
