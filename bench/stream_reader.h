#pragma once

// The plain way to decode an address library file: a standard file stream,
// one read call per byte. The yardstick the plugin's reader must beat.

#include <filesystem>
#include <vector>

#include "REL/ID.h"

namespace bench
{
	// Throws std::runtime_error on a short or malformed file.
	[[nodiscard]] std::vector<REL::database::entry_t> stream_reader_decode(const std::filesystem::path& a_path);
}
