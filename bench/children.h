#pragma once

#include <string_view>

namespace bench
{
	// Plays the child of measure_in_child: one measurement in this fresh
	// process, in the current directory (a game folder), reported as "key
	// value" lines. The exit code is the process's.
	int play_child(std::wstring_view a_kind);
}
