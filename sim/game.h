#pragma once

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

	// The game's identifiers that the plugin resolves, less any the options
	// leave out of the address library.
	std::span<const GameId> game_ids();
}
