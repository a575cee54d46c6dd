#pragma once

#include <concepts>
#include <source_location>
#include <string_view>

#include <fmt/format.h>

namespace SFSE
{
	// A format string checked against its arguments at compile time, with the
	// call site's location. The location is a defaulted argument of this
	// constructor, so the logging calls can take their arguments as a pack.
	template <class... Args>
	struct located_format
	{
		template <class S>
			requires std::convertible_to<const S&, std::string_view>
		consteval located_format(const S& a_text, std::source_location a_loc = std::source_location::current()) :
			text(a_text),
			loc(a_loc)
		{}

		fmt::format_string<Args...> text;
		std::source_location loc;
	};

	// The form a logging call takes it in: its type follows the arguments'.
	template <class... Args>
	using format_for = located_format<std::type_identity_t<Args>...>;
}
