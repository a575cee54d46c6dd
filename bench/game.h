#pragma once

// The routines of game.S and the identifiers the plugin knows them by.

#include <cstdint>
#include <span>

#include "tools/game_sites.h"

extern "C"
{
	void bench_game_quick_save();
	void bench_game_quick_save_direct();
	void bench_game_second_routine();
	void bench_game_second_routine_copy();
	void bench_game_second_routine_stubbed();
	void bench_pass_on();
	void bench_game_save_writer();
	void bench_game_callee();
	void bench_game_autosave();
	void bench_game_full_save();
	void bench_game_alternate();
	extern std::uint16_t bench_game_marker;
}

namespace bench
{
	struct GameId
	{
		std::uint64_t id;
		std::uint64_t offset;  // from this image's base
	};

	// The identifiers every benchmark library holds, with their offsets in
	// this image; the same in every process of this program.
	[[nodiscard]] std::span<const GameId> game_ids();

	// The call the filter replaces.
	inline constexpr std::size_t kFilterSite = tools::game::site(3).offset;
}
