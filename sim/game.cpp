#include "game.h"

#include "transcript.h"

namespace sim
{
	namespace
	{
		// Distinct bodies, so that the linker cannot fold them into one address.
		[[gnu::noinline]] void quick_save_routine() { say("game", "quick save routine"); }
		[[gnu::noinline]] void second_routine() { say("game", "second routine"); }
		[[gnu::noinline]] void autosave_function() { say("game", "autosave function"); }
		[[gnu::noinline]] void full_save_function() { say("game", "full save function"); }
		[[gnu::noinline]] void filtered_target() { say("game", "filtered call target"); }

		std::uintptr_t address_of(void (*a_function)())
		{
			return reinterpret_cast<std::uintptr_t>(a_function);
		}
	}

	std::span<const GameId> game_ids()
	{
		static const GameId ids[]{
			{ 147941, address_of(quick_save_routine) },
			{ 167005, address_of(second_routine) },
			{ 147827, address_of(autosave_function) },
			{ 147915, address_of(full_save_function) },
			{ 147756, address_of(filtered_target) },
		};
		return ids;
	}
}
