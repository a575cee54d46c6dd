#pragma once

#include <cstdint>
#include <vector>

#include "options.h"

namespace sim
{
	// Writes Data\SFSE\Plugins\versionlib-*.bin below the working directory
	// for this program's own image: the game's identifiers among many filler
	// ones, leaving out those the options name and putting those it
	// misplaces in the game's data instead of its code, with the header the
	// options give. False when the file cannot be written.
	bool write_address_library(const Options& a_options);

	// Cuts that file (written by the game or brought by the scenario) to its
	// first bytes: a later loader that decoded it would fail.
	bool cut_address_library(bool a_steam, std::uint64_t a_bytes);

	// Maps the session's shared offset table, as a plugin loading now would
	// see it, and compares it with the file this program wrote, sorted.
	// Shows "offset table: complete and sorted, ..." or the first difference.
	void check_offset_table(bool a_steam);
}
