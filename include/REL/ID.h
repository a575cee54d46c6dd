#pragma once

// Declarations to be completed with the address library reader.

#include <cstdint>

namespace REL
{
	// A stable address-library identifier of a game function or object.
	class ID
	{
	public:
		constexpr explicit ID(std::uint64_t a_id) noexcept : _id(a_id) {}

		[[nodiscard]] constexpr std::uint64_t id() const noexcept { return _id; }
		// The game module's base plus the identifier's offset; ends the
		// process when the identifier is not in the table.
		[[nodiscard]] std::uintptr_t address() const;

	private:
		std::uint64_t _id;
	};
}
