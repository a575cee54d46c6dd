#pragma once

// The installation on message 0 in a process with idle game threads, beside
// the least that holding those threads costs.

#include <filesystem>
#include <string_view>

namespace bench
{
	struct InstallFigures
	{
		double install_ms;
		double hold_floor_ms;
	};

	// Medians of a_runs fresh processes each, in the game folder a_dir.
	[[nodiscard]] InstallFigures measure_install(int a_runs, const std::filesystem::path& a_dir);

	// The children: "install" and "hold-floor"; false for another kind.
	[[nodiscard]] bool play_install_child(std::wstring_view a_kind, int& a_exitCode);
}
