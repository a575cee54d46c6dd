#pragma once

#include <cstdint>
#include <vector>

namespace sim
{
	// Writes Data\SFSE\Plugins\versionlib-*.bin below the working directory
	// for this program's own image: the game's identifiers among many filler
	// ones, leaving out those given in a_omit and pointing those in
	// a_misplace into the game's data instead of its code. False when the
	// file cannot be written.
	bool write_address_library(bool a_steam, const std::vector<std::uint64_t>& a_omit,
		const std::vector<std::uint64_t>& a_misplace = {});

	// Cuts that file (written by the game or brought by the scenario) to its
	// first bytes: a later loader that decoded it would fail.
	bool cut_address_library(bool a_steam, std::uint64_t a_bytes);
}
