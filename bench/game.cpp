#include "game.h"

#include <windows.h>

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace bench
{
	namespace
	{
		std::uint64_t offset_of(void (*a_function)())
		{
			return reinterpret_cast<std::uintptr_t>(a_function) - reinterpret_cast<std::uintptr_t>(&__ImageBase);
		}
	}

	std::span<const GameId> game_ids()
	{
		static const GameId ids[]{
			{ 147756, offset_of(bench_game_alternate) },
			{ 147827, offset_of(bench_game_autosave) },
			{ 147915, offset_of(bench_game_full_save) },
			{ 147941, offset_of(bench_game_quick_save) },
			{ kSecondRoutineId, offset_of(bench_game_second_routine) },
		};
		return ids;
	}
}
