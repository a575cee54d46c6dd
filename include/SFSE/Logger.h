#pragma once

#include <filesystem>
#include <optional>
#include <source_location>
#include <string_view>
#include <utility>

#include <spdlog/spdlog.h>

namespace SFSE::log
{
	// The log folder below the user's Documents, or nothing when Windows
	// cannot say where Documents is.
	[[nodiscard]] std::optional<std::filesystem::path> log_directory();

	// Creates the "global" logger on "{name}.log" and the debugger output.
	void set_up();

	namespace detail
	{
		inline spdlog::source_loc to_spdlog(const std::source_location& a_loc) noexcept
		{
			return { a_loc.file_name(), static_cast<int>(a_loc.line()), a_loc.function_name() };
		}
	}

	// One logging call per level. The call site's location is captured by the
	// defaulted argument, which is why these are types with deduction guides.
#define TERVANE_LOG_LEVEL(a_func, a_level)                                                          \
	template <class... Args>                                                                        \
	struct [[maybe_unused]] a_func                                                                  \
	{                                                                                               \
		a_func() = delete;                                                                          \
		explicit a_func(spdlog::format_string_t<Args...> a_fmt, Args&&... a_args,                   \
			std::source_location a_loc = std::source_location::current())                           \
		{                                                                                           \
			spdlog::default_logger_raw()->log(                                                      \
				detail::to_spdlog(a_loc), a_level, a_fmt, std::forward<Args>(a_args)...);           \
		}                                                                                           \
	};                                                                                              \
	template <class... Args>                                                                        \
	a_func(spdlog::format_string_t<Args...>, Args&&...) -> a_func<Args...>;

	TERVANE_LOG_LEVEL(debug, spdlog::level::debug)
	TERVANE_LOG_LEVEL(info, spdlog::level::info)
	TERVANE_LOG_LEVEL(warn, spdlog::level::warn)
	TERVANE_LOG_LEVEL(error, spdlog::level::err)
	TERVANE_LOG_LEVEL(critical, spdlog::level::critical)

#undef TERVANE_LOG_LEVEL
}
