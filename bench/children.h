#pragma once

#include <string_view>

namespace bench
{
	// One measurement in a fresh process, in the current directory (a game
	// folder); reports "key value" lines. The exit code is the process's.
	int run_child(std::wstring_view a_kind);
}
