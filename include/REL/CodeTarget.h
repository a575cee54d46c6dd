#pragma once

#include <cstdint>
#include <string>

namespace REL
{
	// Where a call or jump of the game's code leads.
	enum class CodeTarget
	{
		game_code,     // the game's executable section
		game_image,    // elsewhere in the game's image: its data, its header
		other_code,    // committed executable memory outside the image: another plugin's change
		elsewhere,     // free, reserved or not executable
	};

	[[nodiscard]] CodeTarget classify_target(std::uintptr_t a_target);

	// Who changed the game's code to lead to a_target: from it, up to 8
	// jumps (FF 25 00000000 + address, E9 rel32) are followed through
	// committed readable memory, and the first place in a loaded module
	// other than the game names it: "Name.dll (0x...)", or "code outside any
	// DLL (0x...)", with a_target.
	[[nodiscard]] std::string owner_of(std::uintptr_t a_target);

	// The module owner_of names (its base), or 0 for code outside any DLL.
	[[nodiscard]] std::uintptr_t owner_module(std::uintptr_t a_target);
}
