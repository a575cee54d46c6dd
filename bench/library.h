#pragma once

// The benchmark's address library files: a million records shaped like a
// real game's, in identifier order, and the same entries shuffled.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "game.h"
#include "tools/addrlib.h"

namespace bench
{
	inline constexpr std::size_t kRecordCount = 1'000'000;
	inline constexpr std::string_view kLibraryName = "tervane-bench";
	// Format, version, name, pointer size and count.
	inline constexpr std::size_t kHeaderBytes = 4 + 4 * 4 + 4 + kLibraryName.size() + 4 + 4;

	// In identifier order: mostly steps of one or a few, now and then a jump;
	// offsets mostly pointer-aligned and near the one before, some far off
	// or unaligned. The game's identifiers are among them, at their places.
	[[nodiscard]] std::vector<tools::addrlib::Entry> realistic_entries(
		std::size_t a_count, std::span<const GameId> a_game, std::uint64_t a_seed);

	struct EncodedLibrary
	{
		std::string bytes;
		std::array<std::size_t, 256> typeCounts{};  // records per type byte
	};

	[[nodiscard]] EncodedLibrary encode_library(
		const std::array<std::uint32_t, 4>& a_version, std::span<const tools::addrlib::Entry> a_entries);

	// One line: the share of each identifier and offset code, and bytes per record.
	[[nodiscard]] std::string describe_mix(const EncodedLibrary& a_library, std::size_t a_records);
}
