// Text of a web guide answer as UTF-8: by the answer's character set when it names one, else
// as UTF-8 when the bytes are valid UTF-8, else as CP949.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vantra::guide::web {

bool IsValidUtf8(std::string_view s);
// Nullopt when the character set is unknown or the bytes do not convert.
std::optional<std::string> ConvertToUtf8(std::string_view bytes, const std::string& charset);
std::optional<std::string> DecodeBody(std::string_view bytes, const std::string& charset);
// The charset parameter of a Content-Type value, "" when none.
std::string CharsetOf(std::string_view content_type);

}  // namespace vantra::guide::web
