#pragma once

// The game routines the plugin patches or redirects to, and the sites it
// writes, as the test bed knows them: written down here apart from the
// plugin's own list, so the tests never take its word for where the sites
// are. A new patch adds its rows here and its layout to game_layout.inc.

#include <cstddef>
#include <cstdint>
#include <span>

namespace tools::game
{
	enum class Routine
	{
		quick_save,
		second_routine,
		autosave,
		full_save,
		alternate,
	};

	// Where the simulator's address library puts a routine's record among
	// the fillers, and the record's type byte, so that the records reaching
	// the routines use many codes. Placed after a filler above it, an
	// identifier makes the file unsorted.
	struct Placement
	{
		std::int64_t anchor;  // after the first filler at or above id + anchor
		std::uint8_t type;
	};

	struct GameRoutine
	{
		Routine routine;
		std::uint64_t id;
		Placement placement;
	};

	inline constexpr GameRoutine kRoutines[]{
		{ Routine::quick_save, 147941, { +100, 0x73 } },       // id - 1 byte, offset 4 bytes
		{ Routine::second_routine, 167005, { -3000, 0xF4 } },  // id + 2 bytes, offset scaled 4 bytes
		{ Routine::autosave, 147827, { -47827, 0x00 } },       // id and offset 8 bytes
		{ Routine::full_save, 147915, { +1000, 0x75 } },       // id - 2 bytes, offset 4 bytes
		{ Routine::alternate, 147756, { -200, 0xF2 } },        // id + 1 byte, offset scaled 4 bytes
	};

	// A patched site: its number in the plugin's messages, the routine and
	// offset it lies at, and how many bytes the patch writes there.
	struct Site
	{
		int number;
		Routine routine;
		std::uint32_t offset;
		std::size_t length;
	};

	inline constexpr Site kSites[]{
		{ 1, Routine::quick_save, 216, 5 },
		{ 2, Routine::second_routine, 175, 9 },
		{ 3, Routine::second_routine, 203, 5 },
	};

	[[nodiscard]] constexpr const GameRoutine& routine(Routine a_routine)
	{
		for (const auto& entry : kRoutines) {
			if (entry.routine == a_routine) {
				return entry;
			}
		}
		throw "every routine has its row";
	}

	[[nodiscard]] constexpr const Site& site(int a_number)
	{
		for (const auto& entry : kSites) {
			if (entry.number == a_number) {
				return entry;
			}
		}
		throw "no such site";
	}

	[[nodiscard]] constexpr std::uint64_t id_of(Routine a_routine) { return routine(a_routine).id; }
}
