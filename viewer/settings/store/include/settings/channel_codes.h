// Channel codes: one integer names every tuner channel. The RF number n (1..136), plus 2000
// for cable, plus 5000 for digital: analog air n, analog cable 2000 + n, digital air 5000 + n,
// digital cable 7000 + n. 0 and 9999 are no channel. A code carrying an offset twice is
// still understood. Labels follow the country's channel plan (61: Australia).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace vantra::settings {

bool IsNoChannel(int32_t code);
bool IsDigitalChannel(int32_t code);
bool IsAnalogChannel(int32_t code);
bool IsCatvChannel(int32_t code);
bool IsAirChannel(int32_t code);
// Removes the digital offset(s), then the cable offset; true when it was a cable code.
bool ChannelToRf(int32_t& code);
bool ChannelToRfUnsigned(uint32_t& code);
bool ToCatvChannel(int32_t& code);
bool ToDigitalChannel(int32_t& code);
bool ToDigitalCatvChannel(int32_t& code);
bool ToAnalogCatvChannel(int32_t& code);
bool CatvToRfChannel(int32_t& code);
bool CatvToRfChannelUnsigned(uint32_t& code);
bool DigitalToCatvChannel(int32_t& code);

std::string RfChannelToLabel(int n, int country);
int LabelToRfChannel(std::string_view text, int country);
std::string AnalogChannelToLabel(int n, int country);
int LabelToAnalogChannel(std::string_view text, int country);
std::string GetChannelKindName(int32_t code);
std::string GetChannelDisplayName(int32_t code, int minor, int country);
std::string GetChannelShortName(int32_t code, bool pad, int country);

// The integer of a text; a text that is not a number gives 0 (never throws).
int SafeStrToInt(std::string_view text);

}  // namespace vantra::settings
