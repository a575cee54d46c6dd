/*
 * Pairs each identifier in the test bed's table with the place of its routine in this image. The
 * public call builds the list once, on first use, and then hands out views of the same static
 * vector, so the spans stay valid for the rest of the program.
 */
#include "game.h"

#include <vector>

#include <windows.h>

#include "tools/game_sites.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace bench
{
	namespace
	{
		std::uint64_t offset_of(void (*a_function)())
		{
			// __ImageBase lies at the image's first byte, so the difference is the same wherever
			// Windows loads the image.
			return reinterpret_cast<std::uintptr_t>(a_function) - reinterpret_cast<std::uintptr_t>(&__ImageBase);
		}

		// Where game.S put each routine of the test bed's table.
		std::uint64_t offset_of(tools::game::Routine a_routine)
		{
			using tools::game::Routine;
			switch (a_routine) {
			case Routine::quick_save: return offset_of(bench_game_quick_save);
			case Routine::second_routine: return offset_of(bench_game_second_routine);
			case Routine::autosave: return offset_of(bench_game_autosave);
			case Routine::full_save: return offset_of(bench_game_full_save);
			case Routine::alternate: return offset_of(bench_game_alternate);
			}
			return 0;
		}
	}

	std::span<const GameId> game_ids()
	{
		static const auto ids = [] {
			std::vector<GameId> result;
			for (const auto& routine : tools::game::kRoutines) {
				result.push_back({ routine.id, offset_of(routine.routine) });
			}
			return result;
		}();
		return ids;
	}
}
