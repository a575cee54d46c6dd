#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

#include "SFSE/LocatedFormat.h"

namespace SFSE::log
{
	// The log folder below the user's Documents, or nothing when Windows
	// cannot say where Documents is.
	[[nodiscard]] std::optional<std::filesystem::path> log_directory();

	// Creates the "global" logger on "{name}.log" and the debugger output,
	// and writes to it what was logged before.
	void set_up();

	// True while what is logged is kept for set_up: it has not run, and no
	// one has put another logger in the pending one's place.
	[[nodiscard]] bool awaits_set_up() noexcept;

	namespace detail
	{
		inline spdlog::source_loc to_spdlog(const std::source_location& a_loc) noexcept
		{
			return { a_loc.file_name(), static_cast<int>(a_loc.line()), a_loc.function_name() };
		}

		// Puts the pending logger in place when no logger is set yet.
		[[nodiscard]] spdlog::logger& first_logger();

		// The logger that takes a line now.
		[[nodiscard]] inline spdlog::logger& logger()
		{
			if (auto* current = spdlog::default_logger_raw()) {
				return *current;
			}
			return first_logger();
		}

		template <class... Args>
		void write(spdlog::level::level_enum a_level, const format_for<Args...>& a_fmt, Args&&... a_args)
		{
			logger().log(to_spdlog(a_fmt.loc), a_level, a_fmt.text, std::forward<Args>(a_args)...);
		}
	}

	template <class... Args>
	void debug(format_for<Args...> a_fmt, Args&&... a_args)
	{
		detail::write(spdlog::level::debug, a_fmt, std::forward<Args>(a_args)...);
	}

	template <class... Args>
	void info(format_for<Args...> a_fmt, Args&&... a_args)
	{
		detail::write(spdlog::level::info, a_fmt, std::forward<Args>(a_args)...);
	}

	template <class... Args>
	void warn(format_for<Args...> a_fmt, Args&&... a_args)
	{
		detail::write(spdlog::level::warn, a_fmt, std::forward<Args>(a_args)...);
	}

	template <class... Args>
	void error(format_for<Args...> a_fmt, Args&&... a_args)
	{
		detail::write(spdlog::level::err, a_fmt, std::forward<Args>(a_args)...);
	}

	template <class... Args>
	void critical(format_for<Args...> a_fmt, Args&&... a_args)
	{
		detail::write(spdlog::level::critical, a_fmt, std::forward<Args>(a_args)...);
	}
}
