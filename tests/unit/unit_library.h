#pragma once

// The address library file that unit_tests.exe writes for its own image
// before any test runs: SFSE::Init and every identifier lookup need one.

#include <cstdint>
#include <span>

namespace unit
{
	struct KnownId
	{
		std::uint64_t id;
		std::uintptr_t address;
	};

	// In file order, which is not sorted. The file also holds a later second
	// entry for kDuplicateId with kDuplicateLoserAddress.
	[[nodiscard]] std::span<const KnownId> known_ids();

	inline constexpr std::uint64_t kDuplicateId = 4000;
	[[nodiscard]] std::uintptr_t duplicate_loser_address();

	// Identifiers the file lacks: below the smallest, between two, above the largest.
	inline constexpr std::uint64_t kBelowAll = 3;
	inline constexpr std::uint64_t kBetween = 4500;
	inline constexpr std::uint64_t kAboveAll = 0x8000000000000001;
}
