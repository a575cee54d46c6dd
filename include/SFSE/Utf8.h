#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace SFSE
{
	// UTF-8 and UTF-16 conversion with Windows' own converter. Malformed input
	// becomes replacement characters; nothing only when Windows refuses. An
	// empty text converts to an empty text.
	[[nodiscard]] std::optional<std::wstring> utf8_to_wide(std::string_view a_text);
	[[nodiscard]] std::optional<std::string> wide_to_utf8(std::wstring_view a_text);
}
