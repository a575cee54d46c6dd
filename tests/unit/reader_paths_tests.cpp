// The reader decodes the records that lie wholly inside its buffer straight
// from it and a record at the buffer's or the file's end through checked
// reads; both ways must give the same entries. The table's sort must give
// the order of a stable comparison sort, whatever bytes the identifiers
// differ in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "REL/ID.h"

namespace
{
	namespace database = REL::database;
	using Pair = std::pair<std::uint64_t, std::uint64_t>;

	std::vector<Pair> decode(const std::string& a_bytes, std::uint32_t a_pointerSize, std::size_t a_count)
	{
		database::istream_t in(std::as_bytes(std::span(a_bytes)));
		database::header_t header;
		header.pointerSize = a_pointerSize;
		std::vector<database::entry_t> entries(a_count);
		database::unpack(in, header, entries);
		std::vector<Pair> pairs;
		for (const auto& entry : entries) {
			pairs.emplace_back(entry.id, entry.offset);
		}
		return pairs;
	}

	constexpr std::size_t kOperandSize[8]{ 8, 0, 1, 1, 2, 2, 2, 4 };

	// Operand bytes with high bits set, so that a minus wraps below the
	// priors and a wrong byte order or length shows.
	std::string operand(std::size_t a_size)
	{
		std::string bytes;
		for (std::size_t i = 0; i < a_size; ++i) {
			bytes.push_back(static_cast<char>(0xF1 - 0x13 * i));
		}
		return bytes;
	}

	class RecordPaths : public ::testing::TestWithParam<std::uint32_t>
	{};

	TEST_P(RecordPaths, EveryRecordDecodesAlikeInsideTheBufferAndAtItsEnd)
	{
		const auto pointerSize = GetParam();
		// Priors of identifier 5 and the unaligned offset 0x1003, so that
		// scaling drops a remainder.
		std::string prior(1, '\0');
		prior += std::string("\x05\0\0\0\0\0\0\0", 8) + std::string("\x03\x10\0\0\0\0\0\0", 8);
		const std::string fillers(17, '\x11');  // "+1, +1" records

		for (unsigned type = 0; type < 0x100; ++type) {
			if ((type & 0x08) || (pointerSize == 0 && (type & 0x80))) {
				continue;
			}
			std::string atEndBytes = prior;
			atEndBytes.push_back(static_cast<char>(type));
			atEndBytes.append(operand(kOperandSize[type & 7]));
			atEndBytes.append(operand(kOperandSize[(type >> 4) & 7]));
			std::string insideBytes = atEndBytes;
			insideBytes.append(fillers);

			const auto atEnd = decode(atEndBytes, pointerSize, 2);
			const auto inside = decode(insideBytes, pointerSize, 2 + fillers.size());
			ASSERT_EQ(inside[1], atEnd[1]) << "type " << type;
			// The record used exactly its own bytes.
			const auto [id, offset] = atEnd[1];
			EXPECT_EQ(inside[2], (Pair{ id + 1, offset + 1 })) << "type " << type;
			EXPECT_EQ(inside.back(), (Pair{ id + fillers.size(), offset + fillers.size() })) << "type " << type;
		}
	}

	// 8 and 1 count in units by shifts, 3 by division; 0 has no units.
	INSTANTIATE_TEST_SUITE_P(PointerSizes, RecordPaths, ::testing::Values(8u, 1u, 3u, 0u),
		[](const auto& a_info) { return "size_" + std::to_string(a_info.param); });

	struct Spread
	{
		const char* name;
		std::uint64_t mask;  // the identifier bits that vary
		std::uint64_t fixed; // the bits every identifier has
	};

	void PrintTo(const Spread& a_spread, std::ostream* a_os) { *a_os << a_spread.name; }

	class TableSort : public ::testing::TestWithParam<Spread>
	{};

	// Offsets number the entries in file order, so a lost order among
	// entries for one identifier shows.
	TEST_P(TableSort, GivesTheOrderOfAStableComparisonSort)
	{
		const auto& spread = GetParam();
		std::mt19937_64 rng(0xD1CE);
		std::vector<std::uint64_t> pool(700);
		for (auto& id : pool) {
			id = (rng() & spread.mask) | spread.fixed;
		}
		std::vector<database::entry_t> table;
		for (std::uint64_t i = 0; i < 6000; ++i) {
			table.push_back({ pool[rng() % pool.size()], i });
		}
		auto expected = table;
		std::stable_sort(expected.begin(), expected.end(), [](const auto& a_left, const auto& a_right) { return a_left.id < a_right.id; });

		database::sort(table);
		ASSERT_EQ(table.size(), expected.size());
		for (std::size_t i = 0; i < table.size(); ++i) {
			ASSERT_EQ((Pair{ table[i].id, table[i].offset }), (Pair{ expected[i].id, expected[i].offset })) << "entry " << i;
		}
	}

	INSTANTIATE_TEST_SUITE_P(Identifiers, TableSort,
		::testing::Values(
			Spread{ "one_byte", 0xFF, 0 },
			Spread{ "three_bytes", 0xFFFFFF, 0 },
			Spread{ "all_eight_bytes", ~std::uint64_t{ 0 }, 0 },
			Spread{ "top_and_bottom_bytes_only", 0xFF000000000000FF, 0x0000123456789A00 }),
		[](const auto& a_info) { return std::string(a_info.param.name); });
}
