#pragma once

#include <cstddef>
#include <cstdint>

namespace REL
{
	// Writes into code pages: the protection is lifted for the write and put
	// back after it. A refused protection change leaves the bytes as they are.
	void write_code_bytes(std::uintptr_t a_address, const void* a_bytes, std::size_t a_count);
	void fill_code_bytes(std::uintptr_t a_address, std::uint8_t a_value, std::size_t a_count);
}
