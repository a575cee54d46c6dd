#pragma once

// The address library file that unit_tests.exe writes for its own image
// before any test runs: SFSE::Init and every identifier lookup need one.

#include <cstddef>
#include <cstdint>
#include <span>

namespace unit
{
	// How many tests this process has started, the running one included.
	[[nodiscard]] int tests_started() noexcept;

	struct KnownId
	{
		std::uint64_t id;
		std::uintptr_t address;
	};

	// The file's records open with these 30 bytes, pointer size 8: identifiers
	// 100, 101, 106, 122, 120 at offsets 0x1000, 0x1001, 0x1018, 0x1234,
	// 0x1200 from this image's base, decoded in that order.
	inline constexpr std::uint8_t kWorkedExample[]{
		0x00,
		0x64,
		0,
		0,
		0,
		0,
		0,
		0,
		0,
		0x00,
		0x10,
		0,
		0,
		0,
		0,
		0,
		0,
		0x11,
		0xA2,
		0x05,
		0x03,
		0x64,
		0x10,
		0x00,
		0x34,
		0x12,
		0x53,
		0x02,
		0x34,
		0x00,
	};
	inline constexpr std::uint64_t kWorkedExampleLastId = 120;
	inline constexpr std::uint64_t kWorkedExampleLastOffset = 0x1200;
	inline constexpr std::size_t kWorkedExampleCount = 5;

	// After those, in file order, which is not sorted. The file also holds a later second
	// entry for kDuplicateId with kDuplicateLoserAddress.
	[[nodiscard]] std::span<const KnownId> known_ids();

	inline constexpr std::uint64_t kDuplicateId = 4000;
	[[nodiscard]] std::uintptr_t duplicate_loser_address();

	// Identifiers the file lacks: below the smallest, between two, above the largest.
	inline constexpr std::uint64_t kBelowAll = 3;
	inline constexpr std::uint64_t kBetween = 4500;
	inline constexpr std::uint64_t kAboveAll = 0x8000000000000001;
}
