// The CX2388x TV sound decoder's programming per sound system and the tracking of what each
// system receives: pilot and SAP for BTSC, identification tones for A2 and EIAJ, the NICAM
// status and its hand-over to and from the analogue carrier beside it.
#include "cx88/tv_audio.h"

#include <algorithm>
#include <chrono>
#include <iterator>
#include <thread>

#include "cx88/gpio.h"

namespace cx88 {

namespace {

using Row = std::pair<uint32_t, uint32_t>;

// Decoder register images per system, written in this order.
constexpr Row kBtsc[] = {
    {0x320498, 0x13}, {0x32049C, 0x0}, {0x320270, 0x12010C}, {0x3205BC, 0xC33EF7}, {0x320608, 0x1E}, {0x320604, 0x0},
    {0x32060C, 0xE542}, {0x320500, 0x4734}, {0x320504, 0x4640}, {0x320508, 0x8D31}, {0x320320, 0x1A},
    {0x320170, 0x21}, {0x320350, 0x3}, {0x320328, 0xA}, {0x32032C, 0x8}, {0x320338, 0xA}, {0x32033C, 0x8},
    {0x320448, 0x1323}, {0x320464, 0x1323}, {0x320274, 0x283B}, {0x320298, 0x8}, {0x32028C, 0x3000}, {0x320294, 0x2},
    {0x32029C, 0x0}, {0x3201A0, 0x20}, {0x3201A4, 0x0}, {0x3201A8, 0x1F}, {0x3201AC, 0x0}, {0x32030C, 0x3CE},
    {0x320310, 0x0}, {0x320314, 0x7}, {0x320330, 0x1B}, {0x320334, 0x0}, {0x3204A0, 0x7}, {0x3204A8, 0x7},
    {0x3204A4, 0x0}, {0x3204AC, 0x0}, {0x3205B8, 0x3}, {0x3205B0, 0x0}
};
// Written by BTSCAudio::Sap(). Like the other full images it ends with a zero to 0x3205B0, which
// the short supplements below do not write.
constexpr Row kSap[] = {
    {0x320500, 0x7200}, {0x320504, 0x6200}, {0x320508, 0x6200}, {0x320158, 0x0}, {0x320168, 0x1}, {0x320284, 0x7},
    {0x32017C, 0x6}, {0x32019C, 0x0}, {0x3201A4, 0x0}, {0x3201C4, 0x0}, {0x3201CC, 0x0}, {0x3201C0, 0xD},
    {0x3201C8, 0xE}, {0x32045C, 0x14}, {0x320460, 0x0}, {0x320464, 0x4000}, {0x320468, 0x0}, {0x32046C, 0x0},
    {0x320470, 0x0}, {0x320474, 0x0}, {0x320490, 0x3F}, {0x320498, 0x3F}, {0x320280, 0x2}, {0x320328, 0xA},
    {0x32032C, 0x8}, {0x320338, 0xA}, {0x32033C, 0x8}, {0x320150, 0x1D}, {0x320160, 0x1E}, {0x320198, 0x2},
    {0x3201A0, 0x4}, {0x3201D0, 0xF}, {0x320344, 0x1}, {0x3201D4, 0x1}, {0x320440, 0x14}, {0x320314, 0x6},
    {0x320270, 0xE4DB2}, {0x3205BC, 0xF5C28F}, {0x320608, 0x1E}, {0x320604, 0x0}, {0x32060C, 0xE542},
    {0x3201A8, 0x25}, {0x320170, 0x21}, {0x320274, 0x283B}, {0x320278, 0xC965}, {0x320350, 0x3}, {0x320320, 0x1A},
    {0x320330, 0x1B}, {0x320334, 0x0}, {0x3204A0, 0x9}, {0x3204A8, 0x9}, {0x3204A4, 0x0}, {0x3204AC, 0x0},
    {0x3205B8, 0x3}, {0x3205B0, 0x0}
};
// Written for FM radio when fmDeemphasis is 1. Both de-emphasis tables cover the same six
// registers, so either one fully replaces the other.
constexpr Row kDeemphA[] = {
    {0x320448, 0xC45}, {0x32044C, 0x6262}, {0x320450, 0x1C29}, {0x320464, 0xD80}, {0x320468, 0x6262},
    {0x32046C, 0x1C29}
};
constexpr Row kDeemphB[] = {
    {0x320448, 0x13DD}, {0x32044C, 0x6B68}, {0x320450, 0x11EC}, {0x320464, 0xC42}, {0x320468, 0x6B68},
    {0x32046C, 0x11EC}
};
// Written after one of the de-emphasis tables and shares no register with them.
constexpr Row kFmRadio[] = {
    {0x320470, 0x3FC66}, {0x320474, 0x399A}, {0x320408, 0x2}, {0x3205B8, 0x3}, {0x3205D8, 0x100}, {0x3205DC, 0x200},
    {0x3205E0, 0x300}, {0x3205E4, 0x400}, {0x3205E8, 0x500}, {0x3205BC, 0xA1AF28}, {0x320604, 0x0}, {0x320608, 0x1E},
    {0x32060C, 0xE542}, {0x3205B0, 0x0}
};
// Common base for the A2 systems. The supplements below are written after it and override some of
// its rows.
constexpr Row kA2[] = {
    {0x3205D8, 0x100}, {0x3205DC, 0x200}, {0x3205E0, 0x300}, {0x3205E4, 0x400}, {0x3205E8, 0x500}, {0x3203C0, 0x0},
    {0x320134, 0xA}, {0x320380, 0x755B}, {0x320384, 0x551340}, {0x320388, 0x6D30BE}, {0x32038C, 0xFFD394AF},
    {0x320390, 0x400000}, {0x320394, 0x40000}, {0x320398, 0x2A4841}, {0x32039C, 0x400000}, {0x3203A0, 0x0},
    {0x3203A4, 0x0}, {0x3205B4, 0x40}, {0x320628, 0x1}, {0x320308, 0x7}, {0x320314, 0x7}, {0x320448, 0x380},
    {0x320464, 0x380}, {0x320320, 0x1A}, {0x320324, 0x0}, {0x320328, 0xA}, {0x32032C, 0x8}, {0x320350, 0x3},
    {0x3201C0, 0x21}, {0x320294, 0x2}, {0x320330, 0x1B}, {0x320334, 0x0}, {0x320338, 0xA}, {0x32033C, 0x8},
    {0x3201C8, 0x23}, {0x3204A0, 0x17}, {0x3204A4, 0x0}, {0x3204A8, 0x17}, {0x3204AC, 0x0}, {0x320608, 0x1E},
    {0x320604, 0x0}, {0x32060C, 0xE542}, {0x3205B8, 0x1}, {0x3205B0, 0x0}
};
// Added when the revision is above 4. It replaces values kA2 has just set, such as 0x3201C0 going
// from 0x21 to 0x4.
constexpr Row kA2Rev[] = {
    {0x320300, 0x501}, {0x320150, 0x1}, {0x320158, 0x0}, {0x3201D0, 0x3}, {0x3201D4, 0x0}, {0x320190, 0x21},
    {0x320194, 0x2}, {0x320440, 0xB}, {0x32030C, 0x453}, {0x3201C0, 0x4}, {0x3201C8, 0x5}, {0x320198, 0x23},
    {0x32019C, 0x2}, {0x32045C, 0xD}, {0x320170, 0xD}
};
// For the A2 systems other than system M.
constexpr Row kA25[] = {
    {0x3205BC, 0x2A4F1D}, {0x3203D0, 0x7000}, {0x3203D4, 0x5400}, {0x3203D8, 0x5400}, {0x3203DC, 0x3000}
};
// Goes on top of kA25 for A2DK only.
constexpr Row kA26Extra[] = {{0x320274, 0x3A1C}, {0x32028C, 0xD2E0}};
// The system-M counterpart of kA25. A2Audio replaces the value of row index 7 (0x320448) by
// position, so rows must not be moved or inserted before it.
constexpr Row kA27[] = {
    {0x3205BC, 0x2A0425}, {0x3203D0, 0x3C00}, {0x3203D4, 0x3000}, {0x3203D8, 0x6000}, {0x3203DC, 0x3C00},
    {0x32044C, 0x7A80}, {0x320468, 0x7A80}, {0x320448, 0x600}, {0x320464, 0x600}, {0x320274, 0x283B},
    {0x320278, 0x3418}, {0x32028C, 0x29C7}, {0x320270, 0xA7540}
};
// Used when selection_ is 0, where the sound comes from an external source switched by a GPIO pin.
constexpr Row kAmExternal[] = {
    {0x32013C, 0x20}, {0x320628, 0x0}, {0x320274, 0x0}, {0x320270, 0x89504}, {0x320150, 0x0}, {0x320154, 0x4},
    {0x320158, 0x2}, {0x32015C, 0x7}, {0x320160, 0x3}, {0x320164, 0x0}, {0x320330, 0x4}, {0x320334, 0x0},
    {0x320168, 0x23}, {0x32016C, 0x0}, {0x3201C0, 0x5}, {0x3201C4, 0x7}, {0x320490, 0x11}, {0x320498, 0x11},
    {0x3205BC, 0xCCCCCC}, {0x320608, 0x1E}, {0x320604, 0x0}, {0x32060C, 0xE542}, {0x3205B0, 0x0}
};
// AM image for revisions below 4; kAm4 serves the later ones.
constexpr Row kAm3[] = {
    {0x320138, 0x0}, {0x320134, 0x10}, {0x320274, 0x3A77}, {0x320270, 0xB715B}, {0x320150, 0x0}, {0x320154, 0x6},
    {0x320158, 0x2}, {0x32015C, 0x7}, {0x320160, 0x3}, {0x320164, 0x0}, {0x3201F0, 0x4}, {0x3201F4, 0x7},
    {0x320400, 0x1}, {0x320404, 0x19}, {0x320408, 0x0}, {0x32040C, 0x3}, {0x320410, 0x0}, {0x320330, 0x1C},
    {0x320334, 0x0}, {0x320168, 0x23}, {0x32016C, 0x2}, {0x320170, 0x5}, {0x32017C, 0x7}, {0x320490, 0x7},
    {0x320498, 0x7}, {0x3205BC, 0x999999}, {0x320608, 0x1E}, {0x320604, 0x0}, {0x32060C, 0xE542}, {0x3205B0, 0x0}
};
constexpr Row kAm4[] = {
    {0x320538, 0x6680}, {0x32053C, 0x353DE}, {0x320540, 0x1B1}, {0x320544, 0xF3D0}, {0x320548, 0x0}, {0x320258, 0x7},
    {0x3205B8, 0x3}, {0x320628, 0x1}, {0x320138, 0x0}, {0x320134, 0x18}, {0x32013C, 0x20}, {0x320274, 0x0},
    {0x320270, 0xE4DB2}, {0x320320, 0x21}, {0x320150, 0x0}, {0x320154, 0x7}, {0x320158, 0x2}, {0x32015C, 0x0},
    {0x320330, 0x3}, {0x320334, 0x0}, {0x320350, 0x0}, {0x320160, 0x23}, {0x320164, 0x0}, {0x320168, 0x4},
    {0x32016C, 0x7}, {0x320170, 0x5}, {0x32017C, 0x7}, {0x3201C0, 0x7}, {0x3201C4, 0x0}, {0x320440, 0x11},
    {0x320444, 0x0}, {0x320448, 0x7000}, {0x32044C, 0x0}, {0x320450, 0x0}, {0x320454, 0x0}, {0x320458, 0x0},
    {0x32045C, 0x11}, {0x320460, 0x0}, {0x320464, 0x7000}, {0x320468, 0x0}, {0x32046C, 0x0}, {0x320470, 0x0},
    {0x320474, 0x0}, {0x320490, 0x3F}, {0x320498, 0x3F}, {0x3205BC, 0xF5C285}, {0x320608, 0x1E}, {0x320604, 0x0},
    {0x32060C, 0xE542}, {0x3205B0, 0x0}
};
// 0x3201C0 appears twice, first as 0x21 and later as 0x2, so the row order decides what it ends
// with.
constexpr Row kFmMono[] = {
    {0x3205BC, 0x2A4F2F}, {0x320608, 0x1E}, {0x320604, 0x0}, {0x32060C, 0xE542}, {0x3205D8, 0x100},
    {0x3205DC, 0x200}, {0x3205E0, 0x300}, {0x3205E4, 0x400}, {0x3205E8, 0x500}, {0x3203C0, 0x0}, {0x320380, 0x755B},
    {0x320384, 0x551340}, {0x320388, 0x6D30BE}, {0x32038C, 0xFFD394AF}, {0x320390, 0x400000}, {0x320394, 0x40000},
    {0x320398, 0x2A4841}, {0x32039C, 0x400000}, {0x3203A0, 0x0}, {0x3203A4, 0x0}, {0x3205B4, 0x40}, {0x320628, 0x1},
    {0x320134, 0xA}, {0x320308, 0x7}, {0x320314, 0x7}, {0x3203D0, 0x7000}, {0x3203D4, 0x5400}, {0x3203D8, 0x5400},
    {0x3203DC, 0x3000}, {0x320320, 0x1A}, {0x320324, 0x0}, {0x320328, 0xA}, {0x32032C, 0x8}, {0x320350, 0x3},
    {0x3201C0, 0x21}, {0x320294, 0x2}, {0x320330, 0x1B}, {0x320334, 0x0}, {0x320338, 0xA}, {0x32033C, 0x8},
    {0x3201C8, 0x23}, {0x320274, 0x35A3}, {0x32028C, 0x29C7}, {0x320300, 0x511}, {0x320150, 0x1}, {0x320158, 0x0},
    {0x3201D0, 0x3}, {0x3201D4, 0x0}, {0x3201C0, 0x2}, {0x320190, 0x21}, {0x320194, 0x2}, {0x320440, 0xB},
    {0x32045C, 0xB}, {0x3205B8, 0x1}, {0x3205B0, 0x0}
};
// Covers the same five registers as kFmMonoRev4, and exactly one of the two is written after
// kFmMono.
constexpr Row kFmMonoRev3[] = {
    {0x320448, 0x380}, {0x320464, 0x380}, {0x320538, 0x11E1}, {0x32053C, 0x2A7BC}, {0x320540, 0x3023E}
};
constexpr Row kFmMonoRev4[] = {
    {0x320448, 0x480}, {0x320464, 0x480}, {0x320538, 0x9000}, {0x32053C, 0x353DE}, {0x320540, 0x1B1}
};
constexpr Row kNicam[] = {
    {0x3205D8, 0x60}, {0x3205DC, 0xF9}, {0x3205E0, 0x1CC}, {0x3205E4, 0x2B3}, {0x3205E8, 0x726}, {0x320544, 0xF3D0},
    {0x320548, 0x0}, {0x32054C, 0x64}, {0x320550, 0xFFF}, {0x320554, 0x1F}, {0x320558, 0xF}, {0x3205B8, 0x3},
    {0x3205BC, 0xC00000}, {0x320608, 0x1E}, {0x320604, 0x0}, {0x32060C, 0xE542}, {0x3205B0, 0x0}
};
constexpr Row kNicamRev3[] = {{0x32053C, 0x2A7BC}, {0x320540, 0x3023E}};
constexpr Row kNicamRev4[] = {{0x32053C, 0x353DE}, {0x320540, 0x1B1}};
// The 0x320448 and 0x320464 values are also the ones EIAJAudio::ProgramType() writes for stereo
// without equalizing.
constexpr Row kEiaj[] = {
    {0x320120, 0x4}, {0x320128, 0x0}, {0x320134, 0x1A}, {0x320138, 0x0}, {0x32013C, 0x0}, {0x320150, 0x0},
    {0x320154, 0x0}, {0x320158, 0x2}, {0x32015C, 0x7}, {0x320160, 0x1}, {0x320164, 0x0}, {0x320168, 0x4},
    {0x32016C, 0x7}, {0x320170, 0x23}, {0x32017C, 0x0}, {0x320180, 0x7}, {0x320184, 0x7}, {0x320190, 0x9},
    {0x320194, 0x7}, {0x320198, 0x1D}, {0x32019C, 0x0}, {0x3201A0, 0x1E}, {0x3201A4, 0x0}, {0x3201A8, 0x16},
    {0x3201AC, 0x0}, {0x3201C0, 0xB}, {0x3201C4, 0x0}, {0x3201C8, 0xD}, {0x3201CC, 0x0}, {0x3201D0, 0xE},
    {0x3201D4, 0x0}, {0x3201E0, 0x1F}, {0x3201E4, 0x7}, {0x3201E8, 0x19}, {0x3201EC, 0x0}, {0x3201F0, 0x7},
    {0x3201F4, 0x6}, {0x320200, 0x392AD}, {0x320204, 0x7543}, {0x320208, 0x30DC3}, {0x32020C, 0x6439},
    {0x320210, 0x31E98}, {0x320214, 0x4137}, {0x320218, 0x692D}, {0x32021C, 0xBCA5}, {0x320220, 0x3BD4},
    {0x320224, 0x97F3}, {0x320228, 0x4137}, {0x32022C, 0x692D}, {0x320230, 0xBCA5}, {0x320234, 0x3BD4},
    {0x320238, 0x97F3}, {0x320250, 0x1}, {0x320254, 0x19}, {0x320258, 0x1}, {0x320270, 0x12010C}, {0x320274, 0x283B},
    {0x320278, 0x4000}, {0x32027C, 0x0}, {0x320280, 0x0}, {0x320284, 0x9}, {0x320288, 0x7}, {0x32028C, 0x3700},
    {0x320290, 0x0}, {0x320294, 0x0}, {0x320298, 0x5DF}, {0x32029C, 0x0}, {0x320300, 0xC5}, {0x320304, 0x0},
    {0x320308, 0x6}, {0x32030C, 0x4D4}, {0x320310, 0x0}, {0x320314, 0x6}, {0x320320, 0x21}, {0x320324, 0x0},
    {0x320328, 0xA}, {0x32032C, 0x8}, {0x320330, 0x1A}, {0x320334, 0x0}, {0x320338, 0xA}, {0x32033C, 0x8},
    {0x320340, 0x1B}, {0x320344, 0x0}, {0x320348, 0xA}, {0x32034C, 0x8}, {0x320350, 0x0}, {0x320370, 0xF},
    {0x320374, 0x0}, {0x320380, 0x755B}, {0x320384, 0x551340}, {0x320388, 0x6D30BE}, {0x32038C, 0xFFD394AF},
    {0x320390, 0x400000}, {0x320394, 0x40000}, {0x320398, 0x2A4841}, {0x32039C, 0x400000}, {0x3203A0, 0x0},
    {0x3203A4, 0x0}, {0x3203C0, 0x1}, {0x3203C4, 0x8}, {0x3203C8, 0x2000000}, {0x3203CC, 0x1}, {0x3203D0, 0x1300},
    {0x3203D4, 0x1000}, {0x3203D8, 0x1000}, {0x3203DC, 0x800}, {0x320400, 0x0}, {0x320404, 0x19}, {0x320408, 0x2},
    {0x32040C, 0x9}, {0x320410, 0x0}, {0x320414, 0x8A68}, {0x320418, 0x92305}, {0x32041C, 0x100000},
    {0x320420, 0xFCB368}, {0x320424, 0x80000}, {0x320440, 0x11}, {0x320444, 0x0}, {0x320448, 0xB02},
    {0x32044C, 0x67A0}, {0x320450, 0xE20}, {0x320454, 0x3C280}, {0x320458, 0x3D80}, {0x32045C, 0x25},
    {0x320460, 0x0}, {0x320464, 0xDA6}, {0x320468, 0x67A0}, {0x32046C, 0xE20}, {0x320470, 0x3C280},
    {0x320474, 0x3D80}, {0x320490, 0x3F}, {0x320494, 0x0}, {0x320498, 0x3F}, {0x32049C, 0x0}, {0x3204A0, 0x17},
    {0x3204A4, 0x0}, {0x3204A8, 0x17}, {0x3204AC, 0x0}, {0x320500, 0x74C0}, {0x320504, 0x3F83}, {0x320508, 0x804A},
    {0x320514, 0x0}, {0x320530, 0x678}, {0x320534, 0x12D6}, {0x320538, 0x10000}, {0x32053C, 0x0}, {0x320540, 0x0},
    {0x320544, 0x0}, {0x320548, 0x0}, {0x32054C, 0x3E8}, {0x320550, 0xFFF}, {0x320554, 0xFFF}, {0x320558, 0xFFF},
    {0x320580, 0x0}, {0x320584, 0x0}, {0x320588, 0x0}, {0x32058C, 0x1014}, {0x320594, 0x14}, {0x320598, 0x0},
    {0x3205B4, 0xA0}, {0x3205B8, 0x3}, {0x3205BC, 0xC33EF7}, {0x3205C0, 0x400000}, {0x3205D4, 0x5},
    {0x3205D8, 0x100}, {0x3205DC, 0x200}, {0x3205E0, 0x300}, {0x3205E4, 0x400}, {0x3205E8, 0x500}, {0x3205EC, 0x0},
    {0x3205F0, 0x0}, {0x320600, 0x2}, {0x320604, 0x0}, {0x320608, 0x1E}, {0x32060C, 0xE542}, {0x320620, 0x0},
    {0x320624, 0x4}, {0x320628, 0x1}, {0x3205B0, 0x0}
};

constexpr uint32_t kPicture = 0x40;  // decoder status: a picture is present
constexpr uint32_t kDecoderStatus = 0x310100, kDecoderInput = 0x310104;
constexpr uint32_t kGpio = 0x350010;

// Turns a detected type into the mask of modes on offer: type 0 gives mono only (0x11), type 3
// adds stereo (0x13), and the rest give the caller's two-language mask.
uint32_t ModesFor(uint32_t type, uint32_t dual) { return type == 0 ? 0x11 : type == 3 ? 0x13 : dual; }

}  // namespace

void AudioOwner::Sleep(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// ---- base ----

TVAudio::TVAudio(AudioOwner* owner) : owner_(owner), reasons_(owner->InitialReasons()) {
  // The output starts muted, in the same form ApplyOutput() uses: attenuation plus 0x100 if the
  // DACs are to be muted, otherwise 0x1C0.
  Write(kVolume, owner_->muteDacs ? (std::min(owner_->volume, 63u) | 0x100) : 0x1C0);
}

// Adds a reason that nothing here clears again, so the output stays muted once the object is gone.
TVAudio::~TVAudio() { SetReason(mutereason::Destroyed); }

void TVAudio::WriteByte(uint32_t off, uint8_t v) {
  // Registers are written as whole words, so the byte is merged into its word: offset 0x320D2A
  // becomes word 0x320D28 with a shift of 16.
  const uint32_t word = off & ~3u, shift = (off & 3) * 8;
  Write(word, (Read(word) & ~(0xFFu << shift)) | (uint32_t(v) << shift));
}

void TVAudio::WriteTable(const std::pair<uint32_t, uint32_t>* t, size_t n) {
  for (size_t i = 0; i < n; ++i) Write(t[i].first, t[i].second);
}

// Clearing comes before setting, so a bit in both masks ends up set.
void TVAudio::Control(uint32_t clear, uint32_t set) { Write(kControl, (Read(kControl) & ~clear) | set); }

// Opens each programming sequence; the register tables follow, and Release() closes it.
void TVAudio::Frame(uint32_t code) {
  Write(0x320100, code);
  Write(0x320104, 1);
  Write(0x320108, 1);
}

void TVAudio::I2sStep() {
  if (!owner_->i2sOutEnable) return;
  Control(0, 0x2000);
  Write(0x320128, owner_->i2sOutFormat);
  Write(0x3205EC, 0);
}

// Reasons are separate bits, so one caller clearing its own cannot unmute what another still holds
// muted. Sound returns only when none is left.
void TVAudio::SetReason(uint32_t bits) {
  reasons_.fetch_or(bits);
  ApplyOutput();
}

void TVAudio::ClearReason(uint32_t bits) {
  reasons_.fetch_and(~bits);
  ApplyOutput();
}

void TVAudio::ApplyOutput() {
  // One application at a time, so the register ends with the latest reasons.
  std::lock_guard g(outputLock_);
  // Read inside the lock and not passed in, so a thread that waited here applies the state as it
  // is now.
  const bool muted = reasons_.load() != 0;
  const uint32_t att = std::min(owner_->volume, 63u);
  Write(kVolume, muted ? (owner_->muteDacs ? (att | 0x100) : 0x1C0) : att);
  // In this configuration the mute also goes to a GPIO output; the low byte is 0x08 when muted and
  // 0 when not.
  if (owner_->zType == 0 && owner_->enableAF && owner_->currentInput == 2)
    Write(kGpio, muted ? 0x080808 : 0x080800);
}

bool TVAudio::Picture() { return (Read(kDecoderStatus) & kPicture) != 0; }

// Without a picture only mono is reported. The detected modes stay stored and show again when the
// picture returns.
uint32_t TVAudio::GetAvailableModes() { return Picture() ? available_.load() : 0x11; }
uint32_t TVAudio::GetCurrentMode() { return Picture() ? current_.load() : 0x11; }

void TVAudio::Enable(bool on) {
  if (on)
    ClearReason(mutereason::Disabled);
  else
    SetReason(mutereason::Disabled);
}

void TVAudio::PresenceUpdate() {
  const bool picture = Picture();
  // Sound is also muted while no stream runs, unless the I2S bypass is on. The partner bit below
  // follows the picture alone.
  if (!picture || (owner_->i2sBypass == 0 && owner_->runningStreams.load() <= 0))
    SetReason(mutereason::NoPicture);
  else
    ClearReason(mutereason::NoPicture);
  if (picture)
    owner_->PartnerClear(0x20);
  else
    owner_->PartnerSet(0x20);
}

bool TVAudio::CarrierOk() {
  const uint32_t in = Read(kDecoderInput), mux = (in >> 14) & 3;
  // These two input selections skip the carrier test and count as good.
  if (mux == 1 || (mux == 2 && (in & 0x10))) return true;
  int32_t v = int32_t((Read(kStatus) >> 6) & 0x3FF);
  // The offset is a signed 10-bit number: 0x3F0 reads as 1008, becomes -16 and is within the limit
  // of 20.
  if (v & 0x200) v -= 0x400;
  return v >= -20 && v <= 20;
}

// Checks for a stop before and after the wait, so false means leave now. A stop can go unnoticed
// for up to one wait.
bool TVAudio::SleepMs(uint32_t ms) {
  if (stop_) return false;
  owner_->Sleep(ms);
  return !stop_;
}

bool TVAudio::Poll() { return SleepMs(owner_->pollMs.load()); }

bool TVAudio::TrackingThread() {
  while (Poll()) {
  }
  return false;
}

void TVAudio::SetupSampleDma() {
  // The low bits are dropped before the descriptors change and the enabling value is written last,
  // so the channels are not started on half-written descriptors.
  Write(0x32C040, Read(0x32C040) & ~7u);
  const Row descriptors[] = {{0x184AA0, 0x184AD0}, {0x184AB0, 0x184CB8}, {0x184AC0, 0x184EA0},
                             {0x185128, 0x185158}, {0x185138, 0x185960}, {0x185148, 0x186168},
                             {0x300110, 0x3C},     {0x3000D0, 0x184AA0}, {0x300150, 6},
                             {0x300114, 0x3C},     {0x3000D4, 0x184AA0}, {0x300154, 6},
                             {0x300118, 0x100},    {0x3000D8, 0x185128}, {0x300158, 6},
                             {0x3205D0, 0xB4},     {0x32C048, 0x1E0},    {0x32C04C, 0x800}};
  WriteTable(descriptors);
  if (owner_->audioCapture) {
    // The audio capture channel's own command block (0x180140 on): its queue and cluster table.
    const Row capture[] = {{0x18014C, 0x184A60}, {0x180150, 0x10}, {0x180144, 0x184AA0}, {0x180148, 6}, {0x32C040, 0x15}};
    WriteTable(capture);
  } else {
    Write(0x32C040, 7);
  }
}

// The same four values kNicam holds, for the systems whose own tables lack them.
void TVAudio::CarrierLevels() {
  const Row levels[] = {{0x32054C, 100}, {0x320550, 4095}, {0x320554, 31}, {0x320558, 15}};
  WriteTable(levels);
}

// The first four bytes are the same for each system and only a and b differ: 52 and 76 for A2, AM
// and NicamBgdkl, 58 and 147 for NicamI and FM mono.
void TVAudio::CarrierBytes(uint8_t a, uint8_t b) {
  WriteByte(0x320D01, 6);
  WriteByte(0x320D02, 130);
  WriteByte(0x320D03, 18);
  WriteByte(0x320D04, 5);
  WriteByte(0x320D2A, a);
  WriteByte(0x320D2B, b);
}

// ---- BTSC ----

BTSCAudio::BTSCAudio(AudioOwner* owner) : TVAudio(owner), tones_(owner->space) {
  // current_ is not set yet, so programming is forced instead of being compared with it.
  available_ = 0x33;
  ProgramByPreference(true);
}

// Writes the registers only. The caller must follow with SetupSampleDma(), I2sStep() and
// Release().
void BTSCAudio::Sap() {
  sapActive_ = 1;
  Frame(8);
  WriteTable(kSap);
  Control(0xDFD, 0x1202);
  current_ = 0x21;
}

void BTSCAudio::MainChannel(uint32_t pref) {
  sapActive_ = 0;
  Frame(1);
  WriteTable(kBtsc);
  const bool stereo = pref & tvmode::Stereo;
  Control(0xDFF, stereo ? 0x1203 : 0x1200);
  // A stereo preference without the second language gives 0x02 | 0x10 = 0x12.
  current_ = (stereo ? 0x02u : 0x01u) | ((pref & tvmode::LangB) ? 0x20u : 0x10u);
}

void BTSCAudio::ProgramByPreference(bool force) {
  const uint32_t pref = owner_->preferredMode;
  // Asking for the second language together with mono is how SAP is selected.
  if ((pref & tvmode::LangB) && (pref & tvmode::Mono)) {
    if (!force && sapActive_) return;
    Sap();
    // Keeps the sound muted until the next PresenceUpdate() finds a picture and a running stream.
    SetReason(mutereason::NoPicture);
  } else {
    const uint32_t diff = pref ^ current_;
    // Away from SAP, only a real swap between mono and stereo is worth reprogramming. From 0x12 to
    // 0x11 both bits differ and it goes ahead; from 0x12 to 0x13 only one does and nothing is
    // written.
    if (!force && !sapActive_ && !((diff & tvmode::Stereo) && (diff & tvmode::Mono))) return;
    MainChannel(pref);
    PresenceUpdate();
  }
  SetupSampleDma();
  I2sStep();
  Release();
}

// Ignores its argument and works from owner_->preferredMode, which must be updated before the
// call.
void BTSCAudio::SetMode(uint32_t) {
  std::lock_guard g(lock_);
  ProgramByPreference(false);
}

// Always programs stereo, whatever the preference. The tracking thread calls it with lock_ held.
void BTSCAudio::InitializeBTSCRegisters() {
  sapActive_ = 0;
  Frame(1);
  WriteTable(kBtsc);
  current_ = 0x12;
  Control(0xDFF, 0x1203);
  SetupSampleDma();
  I2sStep();
  Release();
}

void BTSCAudio::InitializeBTSCSAPRegisters() {
  Sap();
  SetupSampleDma();
  I2sStep();
  Release();
}

void BTSCAudio::StatusUpdate() {
  bool confirm = false;
  {
    std::lock_guard g(lock_);
    const uint32_t s = Read(kStatus);
    // In this state the decoder is playing mono. Bits 2 and 3 then tell whether a pilot is
    // present, which decides if stereo is offered.
    if ((s & 3) == 2) {
      current_ = (current_ & ~tvmode::Stereo) | tvmode::Mono;
      available_ = 0x11;
      // A missing pilot withdraws the confirmation at once, while a new one must first pass the
      // repeated reads below.
      if (((s >> 2) & 3) == 0)
        stereoConfirmed_ = false;
      else
        confirm = !stereoConfirmed_;
      if (stereoConfirmed_) available_ = 0x13;
    } else if (owner_->preferredMode & tvmode::Stereo) {
      current_ = (current_ & ~0x21u) | 0x12;
      available_ = 0x13;
    }
  }
  // The pilot must hold for ten reads 10 ms apart; the waits are outside the lock.
  if (confirm) {
    bool held = true;
    for (int i = 0; i < 10 && held; ++i) {
      if (!SleepMs(10)) return;
      held = ((Read(kStatus) >> 2) & 3) != 0;
    }
    std::lock_guard g(lock_);
    stereoConfirmed_ = held;
    if (held) available_ = 0x13;
  }
  const bool sap = tones_.DetectSap(sapActive_) == 2;
  // While SAP is playing, one failed detection is enough to drop it. Any other change must be seen
  // ten more times, 10 ms apart.
  if (sapActive_ && !sap) {
    sapAvailable_ = false;
  } else if (sap != sapAvailable_) {
    bool held = true;
    for (int i = 0; i < 10 && held; ++i) {
      if (!SleepMs(10)) return;
      PresenceUpdate();
      held = (tones_.DetectSap(sapActive_) == 2) == sap;
    }
    if (held) sapAvailable_ = sap;
  }
  std::lock_guard g(lock_);
  // Merged last because the status part above may have rewritten available_ without the language
  // bit.
  if (sapAvailable_)
    available_ |= tvmode::LangB;
  else
    available_ &= ~tvmode::LangB;
}

bool BTSCAudio::TrackingThread() {
  if (sapActive_ && !SleepMs(200)) return false;
  while (!stopped()) {
    StatusUpdate();
    const uint32_t pref = owner_->preferredMode;
    const bool wantSap = (pref & tvmode::LangB) && (pref & tvmode::Mono);
    // The preference is kept when SAP disappears: the main channel plays meanwhile and SAP returns
    // once it is detected again.
    const bool toSap = sapAvailable_ && wantSap && !sapActive_, toMain = wantSap && sapActive_ && !sapAvailable_;
    if (toSap || toMain) {
      // The partner is told and the sound muted before the registers change; both are undone in
      // reverse order afterwards.
      owner_->PartnerSet(0x01);
      SetReason(mutereason::Reprogramming);
      {
        std::lock_guard g(lock_);
        if (toSap)
          InitializeBTSCSAPRegisters();
        else
          InitializeBTSCRegisters();
      }
      ClearReason(mutereason::Reprogramming);
      owner_->PartnerClear(0x01);
    }
    PresenceUpdate();
    if (Picture() && !CarrierOk()) {
      owner_->PartnerSet(0x02);
      // With a picture present but the carrier off centre, the register is set and cleared again
      // to restart the decoder, without reloading the tables.
      Write(0x320108, 1);
      Write(0x320108, 0);
      owner_->PartnerClear(0x02);
    }
    SleepMs(100);
  }
  return false;
}

// ---- A2 ----

A2Audio::A2Audio(AudioOwner* owner, uint32_t standard, uint32_t stereoPreference)
    : TVAudio(owner), standard_(standard), tones_(owner->space) {
  const uint32_t rev = owner_->revision, gain = owner_->systemMGain;
  Frame(4);
  CarrierLevels();
  CarrierBytes(52, 76);
  // The base comes first and the supplements after it, since later writes to the same register
  // win.
  WriteTable(kA2);
  if (rev > 4) WriteTable(kA2Rev);
  if (standard_ == astd::A2M) {
    // The eighth row carries the system-M gain.
    for (size_t i = 0; i < std::size(kA27); ++i) Write(kA27[i].first, i == 7 ? gain : kA27[i].second);
    // Revisions below 4 take the gain on both registers; later ones keep the table's 0x600 in
    // 0x320464.
    if (rev < 4) {
      Write(0x320448, gain);
      Write(0x320464, gain);
    }
  } else {
    WriteTable(kA25);
    if (standard_ == astd::A2DK) WriteTable(kA26Extra);
  }
  Control(0xDFF, 0x200);
  if (owner_->equalize && rev > 3) {
    // System M keeps its configured gain, and only the other standards get the fixed equalizer
    // value.
    if (standard_ != astd::A2M) {
      Write(0x320448, 0x800);
      Write(0x320464, 0x800);
    }
    const Row eq[] = {{0x320538, 0x6680}, {0x32053C, 0x353DE}, {0x320540, 0x1B1}};
    WriteTable(eq);
  }
  SetupSampleDma();
  // Only the picture counts here; running streams are considered from the first PresenceUpdate()
  // on.
  if (Picture())
    ClearReason(mutereason::NoPicture);
  else
    SetReason(mutereason::NoPicture);
  I2sStep();
  Release();
  stereoPreference_ = stereoPreference;
}

void A2Audio::ProgramType(uint32_t type, bool force) {
  SetReason(mutereason::Reprogramming);
  // type_ keeps the detected type while the local copy may be narrowed below. That lets SetMode()
  // run this again when the preference changes.
  type_ = type;
  available_ = ModesFor(type, 0x31);
  const uint32_t pref = owner_->preferredMode;
  // NICAM is on air but the analogue carrier was chosen over it. The carrier is played as mono,
  // reported as the third language (0x41), and the NICAM modes stay on offer in 0x71.
  const bool nicamBeside = NicamReported(owner_->space) && !owner_->nicamAllowed;
  if (nicamBeside) {
    type = 0;
    available_ = 0x71;
  }
  // A mono preference turns detected stereo into mono unless the caller forces stereo.
  if (!force && type == 3 && (pref & tvmode::Mono)) type = 0;
  // These revisions need the two output sides routed by hand. For two languages, LangB puts the
  // second on both sides and LangC puts it on the right only.
  if (owner_->revision <= 4) {
    uint32_t left = 0x11, right = 0x11;
    if (type == 1) {
      if (pref & tvmode::LangB)
        left = right = 0x13;
      else if (pref & tvmode::LangC)
        right = 0x13;
    } else if (type == 3) {
      right = 0x13;
    }
    Write(0x320440, left);
    Write(0x32045C, right);
  }
  const uint32_t stereoBits = standard_ == astd::A2M ? 0x19 : 0x0A;
  if (type == 3) {
    Write(0x3205F0, 1);
    Control(0xDFF, stereoBits);
    Write(0x3205B4, 0xF0);
    current_ = 0x12;
  } else if (type == 1) {
    if (pref & tvmode::LangB) {
      Control(0xDF6, 0x09);
      current_ = 0x21;
    } else if (pref & tvmode::LangC) {
      Control(0xDFF, stereoBits | 0x900);
      current_ = 0x41;
    } else {
      Control(0xDF7, 0x08);
      current_ = 0x11;
    }
    Write(0x3205B4, 0x120);
  } else {
    Control(0xDF7, 0x08);
    Write(0x3205B4, 0x60);
    current_ = nicamBeside ? 0x41 : 0x11;
  }
  ClearReason(mutereason::Reprogramming);
}

void A2Audio::SetMode(uint32_t mode) {
  // A request for mono in the first or second language while NICAM is held off means going back to
  // it. Only the flag is set; the tracking thread makes the switch through HandOver().
  if (owner_->revision > 3 && (mode & tvmode::Mono) && (mode & (tvmode::LangA | tvmode::LangB)) &&
      !owner_->nicamAllowed) {
    owner_->nicamAllowed = true;
    return;
  }
  std::lock_guard g(lock_);
  // Mono has no choice to make, so only two-language (1) and stereo (3) are programmed again.
  if (type_ == 1 || type_ == 3) ProgramType(type_, false);
}

int A2Audio::Detect() {
  const int r = tones_.DetectA2Tones(standard_);
  // Converts the detector's answer to a type: first tone stronger means stereo (3), second means
  // two languages (1), neither means mono (0).
  return r == 1 ? 3 : r == 2 ? 1 : 0;
}

// Requires the same type on every check, so 5 checks take at least 50 ms. A stop also counts as
// not held.
bool A2Audio::Holds(uint32_t t, int checks) {
  for (int i = 0; i < checks; ++i) {
    if (!SleepMs(10)) return false;
    PresenceUpdate();
    if (uint32_t(Detect()) != t) return false;
  }
  return true;
}

void A2Audio::Switch(uint32_t t) {
  std::lock_guard g(lock_);
  if (t == 0) {
    // The two registers are written in opposite orders when going to mono and when leaving it, so
    // the steps should not be merged.
    Write(0x320350, 1);
    Write(0x320294, 0);
  } else {
    Write(0x320294, 2);
    Write(0x320350, 3);
  }
  // A stereo preference of 2 forces stereo on detection even if mono is preferred. A later
  // SetMode() passes no force, so the preference applies again.
  ProgramType(t, t == 3 && stereoPreference_ == 2);
}

bool A2Audio::TrackingThread() {
  {
    std::lock_guard g(lock_);
    ProgramType(type_, false);
  }
  uint32_t t = Detect();
  // The first detection needs only 3 confirming checks, later changes need 5.
  if (t != type_ && Holds(t, 3)) Switch(t);
  while (!stopped()) {
    // While the input is muted, neither tones nor NICAM are checked.
    if (Reasons() & mutereason::InputMuted) {
      Poll();
      continue;
    }
    // Ends this decoder's thread once NICAM has proved good enough to take over.
    if (NICAMAudio::HandOver(owner_, stop_)) return false;
    if (!owner_->nicamAllowed && NicamReported(owner_->space)) {
      available_ = 0x71;
      current_ = 0x41;
    }
    t = Detect();
    if (t != type_ && Holds(t, 5)) Switch(t);
    PresenceUpdate();
    if (Picture() && !CarrierOk()) {
      owner_->PartnerSet(0x02);
      Write(0x320108, 1);
      // The same bytes as in the constructor (52 and 76), written between setting and clearing
      // 0x320108.
      CarrierBytes(0x34, 0x4C);
      Write(0x320108, 0);
      TVAudio::SetupSampleDma();
      owner_->PartnerClear(0x02);
    }
    Poll();
  }
  return true;
}

// ---- EIAJ ----

EIAJAudio::EIAJAudio(AudioOwner* owner, uint32_t stereoPreference) : TVAudio(owner), tones_(owner->space) {
  stereoPreference_ = stereoPreference;
  Frame(2);
  WriteTable(kEiaj);
  Control(0, 0x200);
  // Replaces the table's values, and ProgramType() leaves both registers alone while equalizing is
  // on.
  if (owner_->equalize) {
    Write(0x320448, 0x1400);
    Write(0x320464, 0x18CC);
  }
  SetupSampleDma();
  I2sStep();
  Release();
  type_ = 0;
}

void EIAJAudio::ProgramType(uint32_t type, bool force) {
  const uint32_t pref = owner_->preferredMode;
  const bool eq = owner_->equalize != 0;
  available_ = ModesFor(type, 0x71);
  // Keeps the detected type for SetMode(), before a mono preference narrows the local copy.
  type_ = type;
  if (!force && type == 3 && (pref & tvmode::Mono)) type = 0;
  if (type == 3) {
    Write(0x320440, 0x11);
    Write(0x32045C, 0x25);
    Write(0x3205F0, 9);
    if (!eq) {
      Write(0x320448, 0xB02);
      Write(0x320464, 0xDA6);
    }
    Control(0xDED, 0x12);
    current_ = 0x12;
    return;
  }
  if (type == 1 && (pref & tvmode::LangB)) {
    Write(0x320440, 0x25);
    Write(0x32045C, 0x25);
    Control(0xDEE, 0x11);
    current_ = 0x21;
  } else if (type == 1 && (pref & tvmode::LangC)) {
    // Two languages at once: the left side keeps the routing used for mono and the right side gets
    // the second language's.
    Write(0x320440, 0x11);
    Write(0x32045C, 0x25);
    Control(0x4ED, 0x912);
    current_ = 0x41;
  } else {
    Write(0x320440, 0x11);
    Write(0x32045C, 0x11);
    Control(0xDEF, 0x10);
    current_ = 0x11;
  }
  Write(0x3205F0, 0);
  // Mono and two languages use one value on both registers, while stereo above has 0xDA6 on the
  // second.
  if (!eq) {
    Write(0x320448, 0xB02);
    Write(0x320464, 0xB02);
  }
}

// Ignores its argument, as BTSCAudio::SetMode() does, and works from the stored preference.
void EIAJAudio::SetMode(uint32_t) {
  std::lock_guard g(lock_);
  if (type_ == 1 || type_ == 3) ProgramType(type_, false);
}

bool EIAJAudio::TrackingThread() {
  {
    std::lock_guard g(lock_);
    ProgramType(type_, false);
  }
  PresenceUpdate();
  // Converts the detector's answer the same way as A2Audio::Detect().
  auto detect = [&] {
    const int r = tones_.DetectEiajTones();
    return uint32_t(r == 1 ? 3 : r == 2 ? 1 : 0);
  };
  while (!stopped()) {
    const uint32_t t = detect();
    if (t != type_) {
      bool held = true;
      for (int i = 0; i < 10 && held; ++i) {
        if (!SleepMs(10)) return false;
        // Puts the current volume and mute state on the chip during the wait of at least 100 ms.
        ApplyOutput();
        held = detect() == t;
      }
      if (held) {
        std::lock_guard g(lock_);
        ProgramType(t, t == 3 && stereoPreference_ == 2);
      }
    }
    PresenceUpdate();
    Poll();
  }
  return false;
}

// ---- NICAM ----

uint32_t NICAMAudio::NicamType(AudioOwner* owner, bool recheck) {
  uint32_t s = owner->space->read32(kNicamStatus);
  // Three status bits pick the type: 0 is stereo (3), 2 is one or two languages, anything else is
  // unknown (0). Status 0x04 gives type 2; status 0x14 also has the fourth bit set and gives type
  // 1.
  const uint32_t b31 = (s >> 1) & 7;
  if (b31 == 0) return 3;
  if (b31 != 2) return 0;
  // With recheck set, the status is read up to three more times, 2 ms apart, before settling for
  // type 1.
  for (int i = 0; ((s >> 1) & 0xF) != 2 && recheck && i < 3; ++i) {
    owner->Sleep(2);
    s = owner->space->read32(kNicamStatus);
  }
  return ((s >> 1) & 0xF) == 2 ? 2 : 1;
}

bool NICAMAudio::HandOver(AudioOwner* owner, const std::atomic<bool>& stop) {
  const uint32_t primary = owner->primary;
  // Applies only if the owner's primary system is a NICAM one and the user has not chosen the
  // analogue carrier.
  if ((primary != astd::NicamI && primary != astd::NicamBgdkl) || !owner->nicamAllowed) return false;
  RegisterSpace* s = owner->space;
  if (!(s->read32(kDecoderStatus) & kPicture)) return false;
  // After NICAM was lost it must stay good for 240 reads 25 ms apart, about 6 seconds, instead of
  // 4 reads. This keeps a weak signal from switching back and forth.
  const int polls = owner->nicamLost ? 240 : 4;
  for (int i = 0; i < polls; ++i) {
    if (i) owner->Sleep(25);
    if (stop) return false;
    // One bad read ends the attempt, so the long wait is only spent on a signal that keeps
    // passing.
    if (!(s->read32(0x320560) & 2) || s->read32(0x320564) >= 0xFFC) return false;
    if (NicamType(owner, false) != 0 && s->read32(0x32056C) >= 12) return false;
  }
  // Cleared on success only, so failed attempts keep the long test in force.
  owner->nicamLost = false;
  return true;
}

NICAMAudio::NICAMAudio(AudioOwner* owner, uint32_t standard) : TVAudio(owner), standard_(standard) {
  // Starts as stereo; the tracking thread corrects the type from the status.
  Initialise(3);
  owner_->nicamAllowed = true;
}

// Loads the complete setup again and ends with Mode(). Apart from the constructor, callers hold
// lock_.
void NICAMAudio::Initialise(uint32_t type) {
  const uint32_t rev = owner_->revision;
  Frame(0x10);
  WriteTable(kNicam);
  if (rev <= 3)
    WriteTable(kNicamRev3);
  else
    WriteTable(kNicamRev4);
  if (standard_ == astd::NicamBgdkl) {
    CarrierBytes(52, 76);
    Write(0x320538, rev > 3 ? 0x6680 : 0x11E1);
  } else {
    CarrierBytes(58, 147);
    Write(0x320538, rev < 4 ? 0x23C2 : 0x9000);
  }
  SetupSampleDma();
  Mode(type);
  I2sStep();
  Release();
}

void NICAMAudio::Mode(uint32_t type) {
  const uint32_t pref = owner_->preferredMode;
  // The low twelve bits are rebuilt from nothing. For type 0 on revision 3 or below none are added
  // back and the reported modes keep their old values.
  uint32_t v = Read(kControl) & ~0xFFFu;
  if (type == 1 || type == 2) {
    const bool b = pref & tvmode::LangB;
    v |= b ? 0x23 : 0x20;
    current_ = b ? 0x21 : 0x11;
    available_ = 0x31;
  } else if (type != 0) {
    const bool mono = pref & tvmode::Mono;
    v |= mono ? 0x9A4 : 0x24;
    current_ = mono ? 0x11 : 0x12;
    available_ = 0x13;
  } else if (owner_->revision > 3) {
    v |= 0x20;
    current_ = 0x11;
    available_ = 0x11;
  }
  Write(kControl, v);
  type_ = type;
}

void NICAMAudio::SetMode(uint32_t mode) {
  if (!(mode & tvmode::LangC)) {
    std::lock_guard g(lock_);
    // Changing the language of a one- or two-language broadcast reloads the whole setup: from 0x11
    // to 0x21 the language bits differ by 0x30. Other changes need only the control bits.
    if (((mode ^ current_) & 0x30) && (mode & tvmode::Mono) && (type_ == 1 || type_ == 2))
      Initialise(type_);
    else
      Mode(type_);
    return;
  }
  if (owner_->revision <= 3) return;
  bool reported = false;
  // A single read may miss NICAM, so it is tried three times before the request is dropped.
  for (int i = 0; i < 3 && !reported; ++i) {
    if (i) owner_->Sleep(2);
    reported = NicamReported(owner_->space);
  }
  if (reported) {
    // Clearing the permission stops the analogue decoder from handing straight back, and leave_
    // ends this thread's loop.
    owner_->nicamAllowed = false;
    leave_ = true;
  }
}

// True means the signal is good enough. A stop also returns true, so that shutting down is not
// taken for a lost signal.
bool NICAMAudio::ErrorCheck(int samples, int limit) {
  int failures = 0;
  for (int i = 0; i < samples; ++i) {
    if (i && !SleepMs(20)) return true;
    if (stopped()) return true;
    std::lock_guard g(lock_);
    const uint32_t errors = Read(0x320564), parity = Read(0x320568), level = Read(0x32056C);
    (void)Read(0x200064);
    if (!(Read(0x320560) & 2)) ++failures;
    // The counters are judged only on every fifth sample, so ErrorCheck(6, 2) looks at samples 0
    // and 5. Such a sample can count as two failures.
    if (i % 5 == 0 && (errors > 4094 || parity > 30 || (NicamType(owner_, false) != 0 && level > 14))) ++failures;
    if (failures >= limit) return false;
  }
  return true;
}

bool NICAMAudio::TrackingThread() {
  auto giveUp = [&] {
    // Makes HandOver() ask for the long run of good reads before NICAM is tried again.
    owner_->nicamLost = true;
    return true;
  };
  PresenceUpdate();
  if (!Poll()) return false;
  if (Picture() && !ErrorCheck(3, 2)) return giveUp();
  while (!stopped()) {
    PresenceUpdate();
    if (leave_) return true;
    const uint32_t t = NicamType(owner_, true);
    // Type 2 also offers the analogue carrier beside NICAM as a third choice.
    if (t == 2) available_ |= tvmode::LangC;
    if (t == 0 && owner_->revision < 4) return giveUp();
    if (t != type_) {
      std::lock_guard g(lock_);
      Mode(t);
    }
    // A failed short check is confirmed by a second one of about a second. The picture is tested
    // last, because errors without one say nothing about NICAM.
    if (!ErrorCheck(6, 2) && !ErrorCheck(50, 4) && Picture()) return giveUp();
    Poll();
  }
  return false;
}

// ---- FM mono and AM: the analogue carrier beside NICAM ----

void NicamHandBackRequest(AudioOwner* owner, uint32_t mode) {
  if (owner->revision <= 3) return;
  // Choosing mono in the first or second language, or stereo, means the user wants NICAM back. The
  // flag takes effect at the tracking thread's next HandOver().
  if (((mode & tvmode::Mono) && (mode & (tvmode::LangA | tvmode::LangB))) || (mode & tvmode::Stereo))
    owner->nicamAllowed = true;
}

namespace {

// One poll of the analogue carrier beside NICAM; true when NICAM takes over.
bool BesideNicam(AudioOwner* owner, std::atomic<uint32_t>& available, std::atomic<uint32_t>& current,
                 const std::atomic<bool>& stop) {
  // HandOver() can block for seconds, but it returns at the first bad read or when stop is set.
  const bool handOver = NICAMAudio::HandOver(owner, stop);
  if (!TVAudio::NicamReported(owner->space) || handOver) {
    current = 0x11;
    available = 0x11;
  } else {
    // NICAM is present but is not taking over, so the analogue carrier is reported as the third
    // language beside the NICAM modes.
    current = 0x41;
    available = 0x71;
  }
  return handOver;
}

}  // namespace

FMMonoAudio::FMMonoAudio(AudioOwner* owner) : TVAudio(owner) {
  Frame(4);
  CarrierLevels();
  CarrierBytes(58, 147);
  WriteTable(kFmMono);
  if (owner_->revision < 4)
    WriteTable(kFmMonoRev3);
  else
    WriteTable(kFmMonoRev4);
  Control(0xDF7, 0x1008);
  SetupSampleDma();
  I2sStep();
  Release();
}

// Only records the wish to return to NICAM; the mono setup itself has nothing to change.
void FMMonoAudio::SetMode(uint32_t mode) { NicamHandBackRequest(owner_, mode); }

bool FMMonoAudio::TrackingThread() {
  while (!stopped()) {
    if (BesideNicam(owner_, available_, current_, stop_)) return false;
    PresenceUpdate();
    Poll();
  }
  return true;
}

// Stays muted until Program() has run, which happens at the start of the tracking thread and not
// here.
AMAudio::AMAudio(AudioOwner* owner) : TVAudio(owner) { SetReason(mutereason::Reprogramming); }

AMAudio::~AMAudio() {
  // Puts the pin back to 1 if Program() had switched it to 0 for the external source.
  if (external_) ExternalSource(1);
}

void AMAudio::ExternalSource(uint32_t level) {
  if (!owner_->gpio) return;
  // Pins 0 to 23 lie in three banks of eight: pin 13 is bank 1, bit 5.
  const int bank = pin_ < 8 ? 0 : pin_ < 16 ? 1 : 2;
  const int bit = int(pin_ % 8);
  if (level == 0) owner_->gpio->writeMaskByte(bank, 0);
  owner_->gpio->writeMaskBit(bank, bit, 1);
  owner_->gpio->writeEnableBit(bank, bit, 1);
  owner_->gpio->writeDataBits(bank, bit, bit, level);
}

void AMAudio::Program() {
  const uint32_t rev = owner_->revision;
  if (rev < 4) {
    owner_->ReadDword("AMAudioSelection", &selection_);
    uint32_t pin = pin_;
    // A configured pin of 24 or more is ignored and the current one kept.
    if (owner_->ReadDword("AMAudioMuxGPIOInputSrcPin", &pin) && pin < 24) pin_ = pin;
  }
  if (selection_ == 0) {
    ExternalSource(0);
    // Tells the destructor that the pin has to be switched back.
    external_ = true;
  }
  Frame(rev < 4 ? 1 : 4);
  CarrierLevels();
  CarrierBytes(52, 76);
  if (selection_ != 0) {
    if (rev > 3)
      WriteTable(kAm4);
    else
      WriteTable(kAm3);
  } else {
    WriteTable(kAmExternal);
    WriteByte(0x320D2E, 46);
    WriteByte(0x320D2F, 2);
  }
  SetupSampleDma();
  I2sStep();
  Release();
  ClearReason(mutereason::Reprogramming);
}

void AMAudio::SetMode(uint32_t mode) { NicamHandBackRequest(owner_, mode); }

bool AMAudio::TrackingThread() {
  Program();
  while (!stopped()) {
    if (BesideNicam(owner_, available_, current_, stop_)) return false;
    Poll();
    PresenceUpdate();
  }
  return true;
}

// ---- FM radio ----

FMRadioAudio::FMRadioAudio(AudioOwner* owner) : TVAudio(owner) {
  SetReason(mutereason::Reprogramming);
  Frame(0x20);
  // Any setting other than 1 selects kDeemphB.
  if (owner_->fmDeemphasis == 1)
    WriteTable(kDeemphA);
  else
    WriteTable(kDeemphB);
  WriteTable(kFmRadio);
  SetupSampleDma();
  SetMode(owner_->preferredMode);
  I2sStep();
  Release();
  ClearReason(mutereason::Reprogramming);
  available_ = 0x13;
}

void FMRadioAudio::SetMode(uint32_t mode) {
  // Muted around the change so that the switch between mono and stereo is not heard.
  SetReason(mutereason::Reprogramming);
  const bool mono = mode & tvmode::Mono;
  Control(0xDFF, mono ? 0x18 : 0x1A);
  current_ = mono ? 0x11 : 0x12;
  ClearReason(mutereason::Reprogramming);
}

// ---- baseband ----

BasebandAudio::BasebandAudio(AudioOwner* owner, uint8_t externalFm) : TVAudio(owner), arg_(externalFm) {
  Frame(1);
  uint32_t v = (Read(kControl) & ~0xDFFu) | 0x9000;
  if (owner_->zType == 3 || owner_->zType == 4)
    Write(0x32053C, 1);
  else
    v |= owner_->i2sOutEnable ? 0x2000 : 0x4000;
  if (owner_->lineInToI2s) {
    Write(0x3205EC, 1);
    // Must come after the choice above, since it takes back both bits that may just have been set.
    v &= ~0x6000u;
  }
  Write(kControl, v);
  Write(0x320120, 4);
  if (owner_->i2sOutEnable) Write(0x320128, owner_->i2sOutFormat);
  const Row rows[] = {{0x3205C0, 0x400000}, {0x320608, 0x1E}, {0x320604, 0}, {0x32060C, 0xE542}, {0x3205BC, 0xC33EAC}};
  WriteTable(rows);
  SetupSampleDma();
  Write(0x3205B0, 0);
  Release();
  ApplyOutput();
}

void BasebandAudio::SetupSampleDma() {
  // Sets up fewer channels than the base version: the descriptors at 0x185128 are left out, and
  // the enabling values are 3 and 0x11 instead of 7 and 0x15.
  Write(0x32C040, Read(0x32C040) & ~3u);
  const Row descriptors[] = {{0x184AA0, 0x184AD0}, {0x184AB0, 0x184CB8}, {0x184AC0, 0x184EA0}, {0x300110, 0x3C},
                             {0x3000D0, 0x184AA0}, {0x300150, 6},        {0x300114, 0x3C},     {0x3000D4, 0x184AA0},
                             {0x300154, 6},        {0x3205D0, 0},        {0x32C048, 0x1E0},    {0x3205D4, 0xB4}};
  WriteTable(descriptors);
  if (owner_->audioCapture) {
    // The audio capture channel's own command block (0x180140 on): its queue and cluster table.
    const Row capture[] = {{0x18014C, 0x184A60}, {0x180150, 0x10}, {0x180144, 0x184AA0}, {0x180148, 6}, {0x32C040, 0x11}};
    WriteTable(capture);
  } else {
    Write(0x32C040, 3);
  }
}

bool BasebandAudio::TrackingThread() {
  // With external FM there is no picture to follow, so the partner's bit is cleared once and
  // presence is never updated in the loop.
  if (arg_ == 1) owner_->PartnerClear(0x20);
  while (!stopped()) {
    if (arg_ == 0) PresenceUpdate();
    Poll();
  }
  return false;
}

// ---- factory ----

std::unique_ptr<TVAudio> MakeTVAudio(AudioOwner* owner, uint32_t standard, uint32_t stereoPreference) {
  switch (standard) {
    case astd::Btsc:
      return std::make_unique<BTSCAudio>(owner);
    case astd::NicamI:
    case astd::NicamBgdkl:
      return std::make_unique<NICAMAudio>(owner, standard);
    case astd::FmMonoI:
      return std::make_unique<FMMonoAudio>(owner);
    case astd::A2BG:
    case astd::A2DK:
    case astd::A2M:
      return std::make_unique<A2Audio>(owner, standard, stereoPreference);
    case astd::Eiaj:
      return std::make_unique<EIAJAudio>(owner, stereoPreference);
    case astd::AmL:
      return std::make_unique<AMAudio>(owner);
    case astd::Baseband:
      // An argument of 0 makes the baseband decoder follow the picture.
      return std::make_unique<BasebandAudio>(owner, 0);
    default:
      // An unlisted standard gives null, so callers must check the result. FMRadioAudio is not
      // created here.
      return nullptr;
  }
}

}  // namespace cx88
