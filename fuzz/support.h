#pragma once

// What the fuzz targets share, natively under libFuzzer and as Windows
// corpus runners.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace fuzz
{
	// Thrown by the stand-in for SFSE::fatal_exit in place of ending the
	// process. Not a std::exception, so no handler of the product code can
	// mistake it for an error of its own.
	struct FatalReport
	{
		std::string message;
	};

	// An input that ended in neither a result nor a documented report: tells
	// what and aborts, which libFuzzer and ctest both count as a failure.
	[[noreturn]] void fault(std::string_view a_what, std::string_view a_detail = {});
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* a_data, std::size_t a_size);
