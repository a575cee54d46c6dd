#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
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

	// Copies memory that another plugin owns or may change: false, never a
	// fault, when a byte of it cannot be read (a page re-protected or freed
	// meanwhile included).
	[[nodiscard]] bool read_memory(std::uintptr_t a_address, void* a_out, std::size_t a_count) noexcept;

	// The 8-byte pointer at a_address, if it lies in committed readable memory.
	[[nodiscard]] std::optional<std::uintptr_t> read_pointer(std::uintptr_t a_address);

	// Where a jump at a_address leads (E9 rel32, EB rel8, FF 25 through a
	// RIP-relative pointer), if one is there in committed readable memory.
	[[nodiscard]] std::optional<std::uintptr_t> jump_target(std::uintptr_t a_address);

	// The first address outside the game's executable code that a_target
	// leads to: a_target itself, or the end of up to 8 jumps from it through
	// the game's code; nothing when it stays inside.
	[[nodiscard]] std::optional<std::uintptr_t> exit_from_game_code(std::uintptr_t a_target);

	// Who changed the game's code to lead to a_target: from it, up to 8
	// jumps are followed through committed readable memory, and the first
	// place in a loaded module other than the game names it: "Name.dll
	// (0x...)", or "code outside any DLL (0x...)", with a_target.
	[[nodiscard]] std::string owner_of(std::uintptr_t a_target);

	// The module owner_of names (its base), or 0 for code outside any DLL.
	[[nodiscard]] std::uintptr_t owner_module(std::uintptr_t a_target);

	// The file name of the loaded module at a_module, without its folder.
	[[nodiscard]] std::optional<std::string> module_file_name(std::uintptr_t a_module);
}
