#pragma once

// The installation on message 0 in a process with idle game threads (or
// busy ones), beside the least that holding those threads costs.

#include <string_view>

namespace bench
{
	// The children: "install", "hold-floor" (64 idle threads), "install-busy"
	// and "hold-floor-busy" (256 busy), each with "@N" for N threads; false
	// for another kind.
	[[nodiscard]] bool play_install_child(std::wstring_view a_kind, int& a_exitCode);
}
