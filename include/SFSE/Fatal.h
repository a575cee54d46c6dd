#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

#include "SFSE/LocatedFormat.h"

namespace SFSE
{
	// Logs the message at critical level, shows it in a message box with its
	// source location and ends the process with exit code 1.
	[[noreturn]] void fatal_exit(std::string_view a_message, std::source_location a_loc = std::source_location::current());

	// fatal_exit with a message formatted from a format string.
	template <class... Args>
	[[noreturn]] void fatal(format_for<Args...> a_fmt, Args&&... a_args)
	{
		fatal_exit(fmt::format(a_fmt.text, std::forward<Args>(a_args)...), a_fmt.loc);
	}

	namespace detail
	{
		// "{path}({line}): {message}", the path shortened after its leftmost
		// "include" or "src" folder.
		[[nodiscard]] std::string located_text(std::string_view a_file, std::uint32_t a_line, std::string_view a_message);

		// The file name of the module this code is linked into.
		[[nodiscard]] std::wstring own_module_file_name();
	}
}
