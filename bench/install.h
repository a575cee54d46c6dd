#pragma once

// The installation on message 0 in a process with idle game threads, beside
// the least that holding those threads costs.

#include <string_view>

namespace bench
{
	// The children: "install" and "hold-floor"; false for another kind.
	[[nodiscard]] bool play_install_child(std::wstring_view a_kind, int& a_exitCode);
}
