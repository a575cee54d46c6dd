#pragma once

// The INI reader at 8 MiB: the slowest of the large-input shapes against
// plain key=value lines in one section.

#include <functional>

#include "measure.h"
#include "tools/ini_shapes.h"

namespace bench
{
	// The slowest shape, by the median of a_runs reads of each, in turns.
	[[nodiscard]] const tools::ini::Shape& slowest_ini_shape(int a_runs);

	// One read of a shape's 8 MiB text (made once), reported as "load_ns";
	// throws std::runtime_error when the read does not end in the shape's
	// error.
	[[nodiscard]] std::function<Report()> ini_read(const tools::ini::Shape& a_shape);
}
