/*
 * Writes an address library file for the simulated game, can shorten it on disk, and compares the
 * shared offset table with what was written. write_address_library mixes made-up identifiers with
 * the game's real ones and keeps the list in g_written; check_offset_table later sorts a copy of
 * that list and reads the table against it. A write therefore has to come before a check, and
 * cutting the file leaves g_written as it was.
 */
#include "addresslib.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <stdexcept>
#include <filesystem>
#include <fstream>
#include <string>

#include <windows.h>

#include "game.h"
#include "tools/game_sites.h"
#include "sim_version.h"
#include "tools/addrlib.h"
#include "transcript.h"

namespace sim
{
	namespace
	{
		const tools::game::Placement& placement_of(std::uint64_t a_id)
		{
			const auto* routine = std::ranges::find(tools::game::kRoutines, a_id, &tools::game::GameRoutine::id);
			return routine->placement;
		}

		// Asks for a_type by encoding the record once and discarding the result. The prior entry
		// is needed because encode_record takes its identifier and offset too; a type it rejects
		// is dropped rather than failing the whole file.
		tools::addrlib::Entry record_for(const tools::addrlib::Entry& a_prior, tools::addrlib::Entry a_entry, std::uint8_t a_type)
		{
			a_entry.type = a_type;
			try {
				static_cast<void>(tools::addrlib::encode_record(a_prior.id, a_prior.offset, a_entry, 8));
			} catch (const std::invalid_argument&) {
				a_entry.type.reset();  // the shortest record instead
			}
			return a_entry;
		}
	}

	namespace
	{
		std::array<std::uint32_t, 4> game_version()
		{
			// Parts that the text lacks stay 0: "1.2" would give 1, 2, 0, 0.
			unsigned parts[4]{};
			std::sscanf(SIM_GAME_VERSION_TEXT, "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
			return { parts[0], parts[1], parts[2], parts[3] };
		}

		const std::filesystem::path kDirectory = L"Data\\SFSE\\Plugins";

		// What the last file written holds, for the table check.
		std::vector<tools::addrlib::Entry> g_written;
	}

	bool write_address_library(const Options& a_options)
	{
		const bool steam = a_options.steam;
		const auto& omit = a_options.omitIds;
		const auto& misplace = a_options.misplaceIds;
		const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
		const auto ids = game_ids();
		auto wanted = [&](std::uint64_t a_id) { return std::find(omit.begin(), omit.end(), a_id) == omit.end(); };
		auto real = [&](std::uint64_t a_id) {
			return std::any_of(ids.begin(), ids.end(), [&](const GameId& a_game) { return a_game.id == a_id; });
		};

		std::vector<tools::addrlib::Entry> entries;
		std::vector<bool> placed(ids.size(), false);
		// Steps vary from 1 to 37 but are the same on every run: 1, 3, 7, 15, 31, 63, 90, 107.
		for (std::uint64_t id = 1; id < 200'000; id += 1 + id % 37) {
			if (real(id) || !wanted(id)) {
				continue;
			}
			// Offsets run from 0x1000 to 0x40FF8 and wrap, so they do not rise steadily with the
			// identifier: 3 gives 0x1048, while 10923 gives 0x1008.
			entries.push_back({ id, 0x1000 + (id * 24) % 0x40000 });
			for (std::size_t i = 0; i < ids.size(); ++i) {
				const auto& placement = placement_of(ids[i].id);
				// A real identifier goes in after the first filler that reaches its own number
				// plus the anchor. With identifier 100 and anchor -5 the limit is 95, so it
				// follows filler 107 and the file is out of order there. The signed casts keep a
				// sum below zero from turning into a huge limit.
				if (placed[i] || static_cast<std::int64_t>(id) < static_cast<std::int64_t>(ids[i].id) + placement.anchor) {
					continue;
				}
				// Set for omitted identifiers as well, so that they are not considered again.
				placed[i] = true;
				if (wanted(ids[i].id)) {
					const bool misplaced = std::find(misplace.begin(), misplace.end(), ids[i].id) != misplace.end();
					// A misplaced identifier still resolves inside the game's image, but to the
					// marker instead of its routine.
					const auto address = misplaced ? reinterpret_cast<std::uintptr_t>(&sim_game_marker) : ids[i].address;
					entries.push_back(record_for(entries.back(), { ids[i].id, address - base }, placement.type));
				}
			}
		}

		// An overriding version changes the header alone; the file names below still carry the
		// game's version.
		const tools::addrlib::Header header{ .version = a_options.libraryVersion.value_or(game_version()),
			.name = a_options.libraryName.value_or("tervane-sim") };
		const auto bytes = tools::addrlib::encode(header, entries);
		g_written = entries;

		const auto& dir = kDirectory;
		std::error_code ec;
		std::filesystem::create_directories(dir, ec);
		// The host checks for the name without the platform's suffix, on the
		// Microsoft Store too: a game there that loads the plugin has both.
		std::vector<std::string> names{ tools::addrlib::file_name(game_version(), steam) };
		if (!steam) {
			names.push_back(tools::addrlib::file_name(game_version(), true));
		}
		for (const auto& name : names) {
			std::ofstream out(dir / name, std::ios::binary | std::ios::trunc);
			out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
			// Closed before the test, so that a failed flush counts as a failed write.
			out.close();
			if (!out) {
				say("game", "cannot write the address library file {}", name);
				return false;
			}
			say("game", "address library {}: {} identifiers", name, entries.size());
		}
		return true;
	}
}

namespace sim
{
	bool cut_address_library(bool a_steam, std::uint64_t a_bytes)
	{
		const auto name = tools::addrlib::file_name(game_version(), a_steam);
		std::error_code ec;
		// Shortens only the file named for a_steam; the second copy written when steam is false
		// stays whole.
		std::filesystem::resize_file(kDirectory / name, a_bytes, ec);
		if (ec) {
			say("game", "cannot cut the address library file {}: {}", name, ec.message());
			return false;
		}
		say("game", "address library {} cut to {} bytes", name, a_bytes);
		return true;
	}
}

namespace sim
{
	void check_offset_table(bool a_steam)
	{
		if (g_written.empty()) {
			say("game", "offset table: no address library file was written to compare with");
			return;
		}
		auto expected = g_written;
		// The table is expected in identifier order, which the file's order need not be.
		std::stable_sort(expected.begin(), expected.end(), [](const auto& a_left, const auto& a_right) { return a_left.id < a_right.id; });

		const auto version = game_version();
		const auto name = fmt::format(
			"{}-Offsets-v2-{}-{}-{}-{}-{}", TERVANE_OFFSET_TABLE_PREFIX, version[0], version[1], version[2], version[3], a_steam ? 0 : 1);
		const HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, std::wstring(name.begin(), name.end()).c_str());
		if (!mapping) {
			say("game", "offset table: {} cannot be opened: error {}", name, ::GetLastError());
			return;
		}
		// An entry is two 64-bit words, identifier then offset: entry 2 occupies words 4 and 5.
		const auto size = expected.size() * 16;
		const auto* view = static_cast<const std::uint64_t*>(::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size));
		if (!view) {
			say("game", "offset table: {} cannot be mapped: error {}", name, ::GetLastError());
			::CloseHandle(mapping);
			return;
		}
		// A copy first, so that a table still being filled shows as it is now.
		std::vector<std::uint64_t> table(view, view + expected.size() * 2);
		::UnmapViewOfFile(view);
		::CloseHandle(mapping);

		std::uint64_t checksum = 0xCBF29CE484222325ull;
		for (std::size_t i = 0; i < expected.size(); ++i) {
			const auto id = table[2 * i];
			const auto offset = table[2 * i + 1];
			if (id != expected[i].id || offset != expected[i].offset) {
				say("game", "offset table: entry {} of {} is ({}, 0x{:X}), the file gives ({}, 0x{:X})", i, expected.size(), id, offset,
					expected[i].id, expected[i].offset);
				return;
			}
			// Depends on the values and their order, so the printed checksum lets two runs be
			// compared.
			checksum = (checksum ^ id) * 0x100000001B3ull;
			checksum = (checksum ^ offset) * 0x100000001B3ull;
		}
		say("game", "offset table: complete and sorted, {} entries, checksum {:016X}", expected.size(), checksum);
	}
}
