#pragma once

// The INI reader at 8 MiB: the slowest of the large-input shapes against
// plain key=value lines in one section.

#include <string>

namespace bench
{
	struct IniTimes
	{
		double worstMs;
		std::string worstShape;
		double plainMs;
	};

	// Medians of a_runs reads of each text; throws std::runtime_error when a
	// read does not end in its shape's error.
	[[nodiscard]] IniTimes time_ini(int a_runs);
}
