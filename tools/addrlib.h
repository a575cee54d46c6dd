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
	// type cannot express the entry. With a_scaledOnTies an aligned offset is
	// counted in pointer units also where that is no shorter, as the game's
	// own files mostly do.
	[[nodiscard]] std::string encode_record(std::uint64_t a_priorId, std::uint64_t a_priorOffset, const Entry& a_entry,
		std::uint32_t a_pointerSize, bool a_scaledOnTies = false);

	// Records one after another, each coded against the one before it (the
	// first against the priors given, 0 and 0 at the start of a file).
	class RecordWriter
	{
	public:
		explicit RecordWriter(
			std::uint32_t a_pointerSize, bool a_scaledOnTies = false, std::uint64_t a_priorId = 0, std::uint64_t a_priorOffset = 0);

		// Appends the entry's record to a_out and gives its type byte; throws
		// as encode_record does.
		std::uint8_t append(std::string& a_out, const Entry& a_entry);

	private:
		std::uint32_t _pointerSize;
		bool _scaledOnTies;
		std::uint64_t _priorId;
		std::uint64_t _priorOffset;
	};

	// Header and records, in the order given.
	[[nodiscard]] std::string encode(const Header& a_header, std::span<const Entry> a_entries);

	// "versionlib-1-7-23-0.bin" on Steam, "versionlib-1-7-23-0-1.bin" otherwise.
	[[nodiscard]] std::string file_name(const std::array<std::uint32_t, 4>& a_version, bool a_steam);
}
