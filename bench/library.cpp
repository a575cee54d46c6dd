#include "library.h"

#include <algorithm>
#include <random>
#include <stdexcept>

#include <fmt/format.h>

namespace bench
{
	std::vector<tools::addrlib::Entry> realistic_entries(std::size_t a_count, std::span<const GameId> a_game, std::uint64_t a_seed)
	{
		std::mt19937_64 rng(a_seed);
		auto below = [&](std::uint64_t a_bound) { return std::uniform_int_distribution<std::uint64_t>(0, a_bound - 1)(rng); };
		auto taken = [&](std::uint64_t a_id) {
			return std::any_of(a_game.begin(), a_game.end(), [&](const GameId& a_known) { return a_known.id == a_id; });
		};

		constexpr std::uint64_t kLowest = 0x1000;
		constexpr std::uint64_t kImageSize = 0x8000000;
		std::vector<tools::addrlib::Entry> fillers;
		fillers.reserve(a_count);
		std::uint64_t id = 0;
		std::uint64_t cursor = 0x140000;
		while (fillers.size() + a_game.size() < a_count) {
			const auto idRoll = below(1000);
			if (idRoll < 700) {
				id += 1;
			} else if (idRoll < 960) {
				id += 2 + below(254);
			} else if (idRoll < 995) {
				id += 256 + below(65280);
			} else {
				id += 65536 + below(1 << 20);
			}
			if (taken(id)) {
				continue;
			}

			// The cursor stays pointer-aligned; an unaligned record lies just past it.
			const auto offsetRoll = below(1000);
			if (offsetRoll < 550) {
				cursor += 8 * (1 + below(255));
			} else if (offsetRoll < 700) {
				cursor -= std::min(cursor - kLowest, 8 * (1 + below(255)));
			} else if (offsetRoll < 820) {
				cursor += 8 * (256 + below(8000));
			} else if (offsetRoll < 920) {
				cursor = kLowest + 8 * below((kImageSize - kLowest) / 8);
			}
			cursor = std::min(cursor, kImageSize);
			fillers.push_back({ id, offsetRoll >= 920 ? cursor + 1 + below(7) : cursor });
		}

		std::vector<tools::addrlib::Entry> game;
		for (const auto& known : a_game) {
			game.push_back({ known.id, known.offset });
		}
		std::ranges::sort(game, {}, &tools::addrlib::Entry::id);

		std::vector<tools::addrlib::Entry> entries;
		entries.reserve(a_count);
		std::ranges::merge(fillers, game, std::back_inserter(entries), {}, &tools::addrlib::Entry::id, &tools::addrlib::Entry::id);
		return entries;
	}

	EncodedLibrary encode_library(const std::array<std::uint32_t, 4>& a_version, std::span<const tools::addrlib::Entry> a_entries)
	{
		const tools::addrlib::Header header{ .version = a_version, .name = std::string(kLibraryName) };
		EncodedLibrary library;
		library.bytes = tools::addrlib::encode_header(header, a_entries.size());
		if (library.bytes.size() != kHeaderBytes) {
			throw std::logic_error("the header is not the size the warm floor reads");
		}
		library.bytes.reserve(library.bytes.size() + a_entries.size() * 6);
		tools::addrlib::RecordWriter writer(header.pointerSize, true);
		for (const auto& entry : a_entries) {
			++library.typeCounts[writer.append(library.bytes, entry)];
		}
		return library;
	}

	std::string describe_mix(const EncodedLibrary& a_library, std::size_t a_records)
	{
		std::array<std::size_t, 8> ids{};
		std::array<std::size_t, 8> offsets{};
		std::size_t scaled = 0;
		for (std::size_t type = 0; type < 256; ++type) {
			ids[type & 7] += a_library.typeCounts[type];
			offsets[(type >> 4) & 7] += a_library.typeCounts[type];
			scaled += (type & 0x80) ? a_library.typeCounts[type] : 0;
		}
		auto shares = [&](const std::array<std::size_t, 8>& a_counts) {
			std::string text;
			for (std::size_t code = 0; code < 8; ++code) {
				text += fmt::format(
					"{}{}:{:.1f}%", code ? " " : "", code, 100.0 * static_cast<double>(a_counts[code]) / static_cast<double>(a_records));
			}
			return text;
		};
		return fmt::format("{} records, {:.2f} bytes each; identifier codes {}; offset codes {}; scaled {:.1f}%", a_records,
			static_cast<double>(a_library.bytes.size()) / static_cast<double>(a_records), shares(ids), shares(offsets),
			100.0 * static_cast<double>(scaled) / static_cast<double>(a_records));
	}
}
