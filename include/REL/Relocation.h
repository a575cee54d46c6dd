#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

namespace REL
{
	// A write into code, made ready before the game's threads are held: its
	// bytes live with the caller until the write is done.
	struct CodeWrite
	{
		std::uintptr_t address{ 0 };
		const void* bytes{ nullptr };
		std::size_t count{ 0 };
	};

	// Code the writes lead to (a trampoline's stubs), written before.
	struct CodeRange
	{
		std::uintptr_t address{ 0 };
		std::size_t count{ 0 };
	};

	// How long the game may stand still while its threads are held.
	inline constexpr std::uint32_t kHoldBoundMs = 10'000;

	struct CodeWriteOutcome
	{
		// False when the threads could not all be held within the bound:
		// every one held was resumed and nothing was written.
		bool written{ false };
		// Threads that ran on meanwhile: they cannot be opened for
		// suspension (HeldThreads::unheld).
		std::size_t unheld{ 0 };
	};

	// Writes into code pages with every other thread of the process held:
	// the protection is lifted for each write and put back after it, and
	// each range written and each of a_alsoFlush leaves the instruction
	// cache before the threads run again. A refused protection change leaves
	// that range's bytes as they are. Allocates nothing while threads are
	// held.
	CodeWriteOutcome write_code(
		std::span<const CodeWrite> a_writes, std::span<const CodeRange> a_alsoFlush = {}, std::uint32_t a_boundMs = kHoldBoundMs);

	CodeWriteOutcome write_code_bytes(std::uintptr_t a_address, const void* a_bytes, std::size_t a_count);
	void fill_code_bytes(std::uintptr_t a_address, std::uint8_t a_value, std::size_t a_count);
}
