// The reader decodes the records that lie wholly inside its buffer straight
// from it and a record at the buffer's or the file's end through checked
// reads; both ways must give the same entries. The table's sort must give
// the order of a stable comparison sort, whatever bytes the identifiers
// differ in.

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "REL/AddressLibrary.h"
#include "tools/addrlib.h"

namespace
{
	namespace database = REL::database;
	using Pair = std::pair<std::uint64_t, std::uint64_t>;

	std::vector<Pair> pairs(std::span<const database::entry_t> a_entries)
	{
		std::vector<Pair> result;
		for (const auto& entry : a_entries) {
			result.emplace_back(entry.id, entry.offset);
		}
		return result;
	}

	std::vector<Pair> decode(const std::string& a_bytes, std::uint32_t a_pointerSize, std::size_t a_count)
	{
		database::istream_t in(std::as_bytes(std::span(a_bytes)));
		database::header_t header;
		header.pointerSize = a_pointerSize;
		std::vector<database::entry_t> entries(a_count);
		database::unpack(in, header, entries);
		return pairs(entries);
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

	// Hands the stream at most a_chunk bytes a read, so that its buffer ends
	// wherever the chunks do. Going back, if it can, it hands a_later's
	// bytes from then on: a file changed between two readings.
	class ChunkSource final : public database::istream_t::source_t
	{
	public:
		enum class seeks
		{
			no,
			yes
		};

		ChunkSource(const std::string& a_bytes, std::size_t a_chunk, seeks a_seeks = seeks::no, const std::string* a_later = nullptr) :
			_bytes(&a_bytes),
			_later(a_later ? a_later : &a_bytes),
			_chunk(a_chunk),
			_seeks(a_seeks)
		{}

		std::size_t read_some(std::byte* a_out, std::size_t a_count) override
		{
			const auto chunk = std::min({ a_count, _chunk, _bytes->size() - _at });
			std::memcpy(a_out, _bytes->data() + _at, chunk);
			_at += chunk;
			return chunk;
		}
		std::optional<std::uint64_t> left() override { return _bytes->size() - _at; }
		bool seek(std::uint64_t a_position) override
		{
			if (_seeks == seeks::no || a_position > _later->size()) {
				return false;
			}
			_bytes = _later;
			_at = static_cast<std::size_t>(a_position);
			++_seekCount;
			return true;
		}
		[[nodiscard]] unsigned seek_count() const noexcept { return _seekCount; }

	private:
		const std::string* _bytes;
		const std::string* _later;
		std::size_t _chunk;
		seeks _seeks;
		std::size_t _at{ 0 };
		unsigned _seekCount{ 0 };
	};

	// Records of every type with random operands. Read a byte at a time,
	// each is gathered and decoded on its own; in larger reads most are
	// decoded in blocks from the buffer, the lengths of a block's positions
	// worked out before its records, each record landing at every place
	// against the ends of blocks and of the buffer. All must agree.
	TEST_P(RecordPaths, EveryWayThroughTheBufferDecodesAlike)
	{
		const auto pointerSize = GetParam();
		std::mt19937_64 rng(0x5EED);
		std::string bytes;
		std::size_t count = 0;
		for (; count < 30000; ++count) {
			auto type = static_cast<unsigned>(rng() & 0xF7);
			if (pointerSize == 0) {
				type &= 0x7F;
			}
			bytes.push_back(static_cast<char>(type));
			for (std::size_t i = 0; i < kOperandSize[type & 7] + kOperandSize[(type >> 4) & 7]; ++i) {
				bytes.push_back(static_cast<char>(rng()));
			}
		}

		const auto whole = decode(bytes, pointerSize, count);
		auto byChunks = [&](std::size_t a_chunk) {
			database::istream_t in(std::make_unique<ChunkSource>(bytes, a_chunk));
			database::header_t header;
			header.pointerSize = pointerSize;
			std::vector<database::entry_t> entries(count);
			database::unpack(in, header, entries);
			return pairs(entries);
		};
		const auto gathered = byChunks(1);
		ASSERT_EQ(gathered.size(), whole.size());
		for (std::size_t i = 0; i < count; ++i) {
			ASSERT_EQ(whole[i], gathered[i]) << "record " << i;
		}
		for (const std::size_t chunk : { 16, 17, 33, 529, 4099 }) {
			EXPECT_EQ(byChunks(chunk), gathered) << "chunks of " << chunk;
		}
	}

	// Every byte value in each of the sixteen places of a group.
	TEST(RecordLengths, BothWaysGiveTheLengthOfEveryTypeInEveryPlace)
	{
		std::vector<std::byte> types;
		for (unsigned value = 0; value < 0x100; ++value) {
			for (unsigned place = 0; place < database::kLengthGroup; ++place) {
				types.push_back(static_cast<std::byte>(value + place));
			}
		}
		std::vector<std::uint8_t> expected;
		for (const auto type : types) {
			expected.push_back(database::kRecordCodes[static_cast<std::uint8_t>(type)].length);
		}

		std::vector<std::uint8_t> lengths(types.size());
		database::fill_lengths_sse2(types.data(), types.size(), lengths.data());
		EXPECT_EQ(lengths, expected) << "SSE2";
		if (!__builtin_cpu_supports("ssse3")) {
			GTEST_SKIP() << "no SSSE3 on this processor";
		}
		std::ranges::fill(lengths, 0xEE);
		database::fill_lengths_ssse3(types.data(), types.size(), lengths.data());
		EXPECT_EQ(lengths, expected) << "SSSE3";
	}

	struct Spread
	{
		const char* name;
		std::uint64_t mask;   // the identifier bits that vary
		std::uint64_t fixed;  // the bits every identifier has
	};

	void PrintTo(const Spread& a_spread, std::ostream* a_os) { *a_os << a_spread.name; }

	class TableSort : public ::testing::TestWithParam<Spread>
	{
	protected:
		// 6,000 entries over 700 identifiers of the spread. The offsets
		// number the entries in file order, so a lost order among entries
		// for one identifier shows.
		static std::vector<database::entry_t> file_order(const Spread& a_spread, std::uint64_t a_seed)
		{
			std::mt19937_64 rng(a_seed);
			std::vector<std::uint64_t> pool(700);
			for (auto& id : pool) {
				id = (rng() & a_spread.mask) | a_spread.fixed;
			}
			std::vector<database::entry_t> entries;
			for (std::uint64_t i = 0; i < 6000; ++i) {
				entries.push_back({ pool[rng() % pool.size()], 0x1000 + 8 * i });
			}
			return entries;
		}

		static std::vector<Pair> stable_order(std::vector<database::entry_t> a_entries)
		{
			std::ranges::stable_sort(a_entries, {}, &database::entry_t::id);
			return pairs(a_entries);
		}
	};

	TEST_P(TableSort, GivesTheOrderOfAStableComparisonSort)
	{
		auto table = file_order(GetParam(), 0xD1CE);
		const auto expected = stable_order(table);
		database::sort(table);
		ASSERT_EQ(pairs(table), expected);
	}

	// Decoded and sorted as the loader does it: a file that can be read
	// again is decoded a second time straight into the groups of its highest
	// identifier bits. Every way must give the stable order.
	TEST_P(TableSort, DecodingIntoGroupsGivesTheSameOrderEveryWayTheFileIsRead)
	{
		const auto entries = file_order(GetParam(), 0xFACE);
		std::vector<tools::addrlib::Entry> written;
		for (const auto& entry : entries) {
			written.push_back({ entry.id, entry.offset });
		}
		const auto bytes = tools::addrlib::encode({ .version = { 1, 7, 23, 0 } }, written);
		const auto expected = stable_order(entries);

		struct Way
		{
			const char* name;
			std::function<std::unique_ptr<database::istream_t>()> open;
		};
		const Way ways[]{
			{ "in memory", [&] { return std::make_unique<database::istream_t>(std::as_bytes(std::span(bytes))); } },
			{ "chunks that can be read again",
				[&] { return std::make_unique<database::istream_t>(std::make_unique<ChunkSource>(bytes, 4099, ChunkSource::seeks::yes)); } },
			{ "chunks that cannot", [&] { return std::make_unique<database::istream_t>(std::make_unique<ChunkSource>(bytes, 4099)); } },
		};
		for (const auto& way : ways) {
			const auto in = way.open();
			database::header_t header;
			header.read(*in);
			std::vector<database::entry_t> table(header.addressCount);
			database::unpack_sorted(*in, header, table);
			ASSERT_EQ(pairs(table), expected) << way.name;
		}
	}

	INSTANTIATE_TEST_SUITE_P(Identifiers, TableSort,
		::testing::Values(Spread{ "one_byte", 0xFF, 0 }, Spread{ "three_bytes", 0xFFFFFF, 0 },
			Spread{ "all_eight_bytes", ~std::uint64_t{ 0 }, 0 },
			Spread{ "top_and_bottom_bytes_only", 0xFF000000000000FF, 0x0000123456789A00 },
			Spread{ "two_far_apart_clusters", 0x10000000F, 0x7000 }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// A file changed between the two readings: the table holds the later
	// bytes, sorted, and nothing is written past it, whether or not the
	// later identifiers fit the groups the first reading made.
	TEST(DecodingIntoGroups, AFileChangedBetweenTheReadingsGivesTheLaterOneSorted)
	{
		std::vector<tools::addrlib::Entry> first;
		for (std::uint64_t i = 0; i < 3000; ++i) {
			first.push_back({ (i * 7919) % 3001, 0x1000 + 8 * i });
		}
		auto sameIds = first;
		for (auto& entry : sameIds) {
			entry.offset += 0x40;
		}
		// Identifiers above every group (their group's bits unchanged), or
		// all crowded into the last group.
		auto higherIds = first;
		for (std::size_t i = 0; i < 10; ++i) {
			higherIds[i].id += std::uint64_t{ 1 } << 40;
		}
		auto crowdedIds = first;
		for (std::size_t i = 0; i < crowdedIds.size(); ++i) {
			crowdedIds[i].id = 3000 - i % 2;
		}
		const tools::addrlib::Header header{ .version = { 1, 7, 23, 0 } };
		const auto firstBytes = tools::addrlib::encode(header, first);

		for (const auto& [name, later, seeks] : { std::tuple{ "same identifiers", &sameIds, 1u },
				 std::tuple{ "higher identifiers", &higherIds, 2u }, std::tuple{ "crowded identifiers", &crowdedIds, 2u } }) {
			const auto laterBytes = tools::addrlib::encode(header, *later);
			auto source = std::make_unique<ChunkSource>(firstBytes, 1000, ChunkSource::seeks::yes, &laterBytes);
			const auto& counted = *source;
			database::istream_t in(std::move(source));
			database::header_t read;
			read.read(in);
			const database::entry_t guard{ 0xDEAD, 0xBEEF };
			std::vector<database::entry_t> table(read.addressCount + 1, guard);
			database::unpack_sorted(in, read, std::span(table).first(read.addressCount));

			auto expected = *later;
			std::ranges::stable_sort(expected, {}, &tools::addrlib::Entry::id);
			std::vector<Pair> expectedPairs;
			for (const auto& entry : expected) {
				expectedPairs.emplace_back(entry.id, entry.offset);
			}
			EXPECT_EQ(pairs(std::span(table).first(read.addressCount)), expectedPairs) << name;
			EXPECT_EQ((Pair{ table.back().id, table.back().offset }), (Pair{ guard.id, guard.offset })) << name;
			EXPECT_EQ(counted.seek_count(), seeks) << name;
		}
	}

	struct OrderCase
	{
		const char* name;
		std::vector<std::uint64_t> ids;
		bool inOrder;
	};

	void PrintTo(const OrderCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class DecodedOrder : public ::testing::TestWithParam<OrderCase>
	{};

	// The loader sorts only when the decoder says the identifiers did not
	// come in ascending order. The last records are decoded at the end of
	// the bytes, the others inside them: a descent must count in both.
	TEST_P(DecodedOrder, TellsWhetherTheTableNeedsItsSort)
	{
		const auto& c = GetParam();
		std::vector<tools::addrlib::Entry> entries;
		for (std::size_t i = 0; i < c.ids.size(); ++i) {
			entries.push_back({ c.ids[i], 0x1000 + 8 * i });
		}
		const tools::addrlib::Header header{ .version = { 1, 7, 23, 0 } };
		const auto bytes = tools::addrlib::encode(header, entries);
		database::istream_t in(std::as_bytes(std::span(bytes)));
		database::header_t read;
		read.read(in);
		std::vector<database::entry_t> table(read.addressCount);
		EXPECT_EQ(database::unpack(in, read, table), c.inOrder);
		EXPECT_EQ(std::ranges::is_sorted(table, {}, &database::entry_t::id), c.inOrder);
	}

	std::vector<std::uint64_t> ascending(std::size_t a_count)
	{
		std::vector<std::uint64_t> ids(a_count);
		for (std::size_t i = 0; i < a_count; ++i) {
			ids[i] = 10 + 3 * i;
		}
		return ids;
	}

	std::vector<std::uint64_t> swapped(std::size_t a_count, std::size_t a_at)
	{
		auto ids = ascending(a_count);
		std::swap(ids[a_at], ids[a_at + 1]);
		return ids;
	}

	INSTANTIATE_TEST_SUITE_P(Orders, DecodedOrder,
		::testing::Values(OrderCase{ "ascending", ascending(40), true },
			OrderCase{ "equal_neighbours", { 5, 5, 5, 6, 6, 0xFFFFFFFFFFFFFFFF, 0xFFFFFFFFFFFFFFFF }, true },
			OrderCase{ "one_entry", { 0xFFFFFFFFFFFFFFFF }, true }, OrderCase{ "first_pair_swapped", swapped(40, 0), false },
			OrderCase{ "middle_pair_swapped", swapped(40, 20), false }, OrderCase{ "last_pair_swapped", swapped(40, 38), false },
			OrderCase{ "above_half_then_below", { 0x8000000000000000, 1 }, false }),
		[](const auto& a_info) { return std::string(a_info.param.name); });
}
