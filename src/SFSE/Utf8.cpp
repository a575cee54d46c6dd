/*
 * Converts text between UTF-8 and UTF-16 through the Windows API, measuring first and then filling
 * a string of exactly that size; nullopt means failure, while empty input gives an empty string.
 */
#include "SFSE/Utf8.h"

#include <limits>

#include <windows.h>

namespace SFSE
{
	std::optional<std::wstring> utf8_to_wide(std::string_view a_text)
	{
		// The API rejects a length of zero, so without this an empty text would count as a
		// failure.
		if (a_text.empty()) {
			return std::wstring{};
		}
		if (a_text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
			return std::nullopt;
		}
		const int size = static_cast<int>(a_text.size());
		// With flags 0, malformed bytes become U+FFFD instead of failing.
		const int length = ::MultiByteToWideChar(CP_UTF8, 0, a_text.data(), size, nullptr, 0);
		if (length <= 0) {
			return std::nullopt;
		}
		std::wstring wide(static_cast<std::size_t>(length), L'\0');
		if (::MultiByteToWideChar(CP_UTF8, 0, a_text.data(), size, wide.data(), length) != length) {
			return std::nullopt;
		}
		return wide;
	}

	std::optional<std::string> wide_to_utf8(std::wstring_view a_text)
	{
		if (a_text.empty()) {
			return std::string{};
		}
		if (a_text.size() > static_cast<std::size_t>(std::numeric_limits<int>::max())) {
			return std::nullopt;
		}
		const int size = static_cast<int>(a_text.size());
		// One euro sign, a single wchar_t, gives length 3; CP_UTF8 requires both last arguments to
		// be null.
		const int length = ::WideCharToMultiByte(CP_UTF8, 0, a_text.data(), size, nullptr, 0, nullptr, nullptr);
		if (length <= 0) {
			return std::nullopt;
		}
		std::string text(static_cast<std::size_t>(length), '\0');
		if (::WideCharToMultiByte(CP_UTF8, 0, a_text.data(), size, text.data(), length, nullptr, nullptr) != length) {
			return std::nullopt;
		}
		return text;
	}
}
