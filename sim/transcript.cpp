/*
 * Turns UTF-16 into UTF-8 by measuring first, then filling.
 */
#include "transcript.h"

#include <windows.h>

namespace sim
{
	std::string utf8(const std::wstring& a_text)
	{
		// The explicit size keeps a terminating zero out of the count.
		const int length = ::WideCharToMultiByte(CP_UTF8, 0, a_text.data(), static_cast<int>(a_text.size()), nullptr, 0, nullptr, nullptr);
		// Empty or failed input gives 0, hence an empty string.
		std::string result(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
		::WideCharToMultiByte(CP_UTF8, 0, a_text.data(), static_cast<int>(a_text.size()), result.data(), length, nullptr, nullptr);
		return result;
	}
}
