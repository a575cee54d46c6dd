#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <cstdint>
#include <utility>

#include <fmt/format.h>

namespace SFSE
{
	// Logs the message at critical level, shows it in a message box with its
	// source location and ends the process with exit code 1.
	[[noreturn]] void fatal_exit(std::string_view a_message,
		std::source_location a_loc = std::source_location::current());

	// fatal_exit with a message formatted from a format string.
	template <class... Args>
	struct [[maybe_unused]] fatal
	{
		fatal() = delete;
		[[noreturn]] explicit fatal(fmt::format_string<Args...> a_fmt, Args&&... a_args,
			std::source_location a_loc = std::source_location::current())
		{
			fatal_exit(fmt::format(a_fmt, std::forward<Args>(a_args)...), a_loc);
		}
	};
	template <class... Args>
	fatal(fmt::format_string<Args...>, Args&&...) -> fatal<Args...>;

	namespace detail
	{
		// "{path}({line}): {message}", the path shortened after its leftmost
		// "include" or "src" folder.
		[[nodiscard]] std::string located_text(std::string_view a_file, std::uint32_t a_line, std::string_view a_message);

		// The file name of the module this code is linked into.
		[[nodiscard]] std::wstring own_module_file_name();
	}
}
