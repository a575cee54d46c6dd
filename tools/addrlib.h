#pragma once

// Writes address library files: the simulator's own, the tests' and the
// benchmark's. Chooses the shortest record for each entry unless a type byte
// is forced, so tests can reach every code.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tools::addrlib
{
	struct Entry
	{
		std::uint64_t id;
		std::uint64_t offset;
		// The record's type byte; chosen when empty.
		std::optional<std::uint8_t> type{};
	};

	struct Header
	{
		std::uint32_t format{ 2 };
		std::array<std::uint32_t, 4> version{};
		std::string name{ "tervane-tools" };
		std::uint32_t pointerSize{ 8 };
		// The entries' count when empty.
		std::optional<std::uint32_t> addressCount{};
	};

	[[nodiscard]] std::string encode_header(const Header& a_header, std::size_t a_entryCount);

	// One record after the priors; throws std::invalid_argument when a forced
	// type cannot express the entry.
	[[nodiscard]] std::string encode_record(std::uint64_t a_priorId, std::uint64_t a_priorOffset, const Entry& a_entry,
		std::uint32_t a_pointerSize);

	// Header and records, in the order given.
	[[nodiscard]] std::string encode(const Header& a_header, std::span<const Entry> a_entries);

	// "versionlib-1-7-23-0.bin" on Steam, "versionlib-1-7-23-0-1.bin" otherwise.
	[[nodiscard]] std::string file_name(const std::array<std::uint32_t, 4>& a_version, bool a_steam);
}
