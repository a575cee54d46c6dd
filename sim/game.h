#pragma once

// The simulated game's functions that the plugin names by identifier.

#include <cstdint>
#include <span>

namespace sim
{
	// An identifier of the address library and the address in this image
	// that it stands for.
	struct GameId
	{
		std::uint64_t id;
		std::uintptr_t address;
	};

	// Every identifier the game's address library file must hold.
	std::span<const GameId> game_ids();
}
