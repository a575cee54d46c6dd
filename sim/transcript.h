#pragma once

#include <cstdio>
#include <string>

#include <fmt/format.h>

namespace sim
{
	// One transcript line, flushed at once: a fatal report may end the
	// process right after it.
	template <class... Args>
	void say(const char* a_who, fmt::format_string<Args...> a_fmt, Args&&... a_args)
	{
		auto line = fmt::format("{}: {}\n", a_who, fmt::format(a_fmt, std::forward<Args>(a_args)...));
		std::fputs(line.c_str(), stdout);
		std::fflush(stdout);
	}

	// Windows text for the transcript.
	std::string utf8(const std::wstring& a_text);
}
