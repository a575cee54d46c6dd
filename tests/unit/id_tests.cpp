// The address library: decoding the file's header and records, the sorted
// table and its lookups, and the table this program shares under its name.

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <thread>
#include <fstream>
#include <random>
#include <string>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include "REL/AddressLibrary.h"
#include "SFSE/Utf8.h"
#include "tools/addrlib.h"
#include "tools/spin_latch.h"
#include "unit_library.h"

// Takes the address library from raw bytes up to resolved addresses. The decoding tests give an
// istream_t bytes written by hand or by the tools encoder, read a header from it or fill one in,
// and let unpack fill a span of entries. The table tests sort such entries before they search
// them, since find relies on the order. The rest go through REL::ID and IDDatabase::instance(),
// whose table belongs to the whole process, so cases that need a fresh process or end in an exit
// run in a child through EXPECT_EXIT.
extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace
{
	namespace database = REL::database;
	using Pair = std::pair<std::uint64_t, std::uint64_t>;

	// The sizeof becomes the length of the view below, and the cut test expects each shorter
	// length to lose part of the fifth record, so the array must hold the five records and nothing
	// after them.
	static_assert(sizeof(unit::kWorkedExample) == 30);

	// The span borrows the text's storage, so callers keep the bytes in a variable or constant for
	// as long as a stream reads them.
	std::span<const std::byte> as_bytes(std::string_view a_text) { return std::as_bytes(std::span(a_text.data(), a_text.size())); }

	// Takes the bytes as a list so that zeros and values above 0x7F need no casts, and so that a
	// zero counts towards the length instead of ending the text.
	std::string text_of(std::initializer_list<std::uint8_t> a_bytes) { return { a_bytes.begin(), a_bytes.end() }; }

	// Turns entries into standard pairs, which gtest can compare as whole vectors and print when
	// they differ.
	std::vector<Pair> pairs(std::span<const database::entry_t> a_entries)
	{
		std::vector<Pair> out;
		for (const auto& entry : a_entries) {
			out.emplace_back(entry.id, entry.offset);
		}
		return out;
	}

	// Decodes a_count records from the bytes, as the reader does after the header.
	std::vector<database::entry_t> decode(std::string_view a_records, std::uint32_t a_pointerSize, std::size_t a_count)
	{
		database::istream_t in(as_bytes(a_records));
		database::header_t header;
		header.pointerSize = a_pointerSize;
		std::vector<database::entry_t> entries(a_count);
		// Only the pointer size was set in the header, so the length of the span is what says how
		// many records to read. Asking for more than the bytes hold throws std::system_error.
		database::unpack(in, header, entries);
		return entries;
	}

	const std::string_view kWorkedExample(reinterpret_cast<const char*>(unit::kWorkedExample), sizeof(unit::kWorkedExample));

	// Identifier 122 comes before 120, so one record steps backwards in both identifier and
	// offset, and the sort has a pair to put right.
	const std::vector<Pair> kWorkedExampleInFileOrder{ { 100, 0x1000 }, { 101, 0x1001 }, { 106, 0x1018 }, { 122, 0x1234 },
		{ 120, 0x1200 } };
	const std::vector<Pair> kWorkedExampleSorted{ { 100, 0x1000 }, { 101, 0x1001 }, { 106, 0x1018 }, { 120, 0x1200 }, { 122, 0x1234 } };

	TEST(AddressLibraryRecords, TheWorkedExampleDecodesInFileOrderAndSortsByIdentifier)
	{
		auto table = decode(kWorkedExample, 8, 5);
		EXPECT_EQ(pairs(table), kWorkedExampleInFileOrder);

		database::sort(table);
		EXPECT_EQ(pairs(table), kWorkedExampleSorted);
		// The search needs the sorted order, so it comes after the sort.
		const auto* entry = database::find(table, 106);
		ASSERT_NE(entry, nullptr);
		EXPECT_EQ(entry->offset, 0x1018u);
	}

	// This program's own file opens with the worked example.
	TEST(AddressLibraryRecords, TheWorkedExampleResolvesThroughTheLoadedTableToBasePlusOffset)
	{
		// The address of __ImageBase is where this module is loaded, so identifier 122 with offset
		// 0x1234 must resolve to that address plus 0x1234.
		const auto base = reinterpret_cast<std::uintptr_t>(&__ImageBase);
		for (const auto& [id, offset] : kWorkedExampleSorted) {
			EXPECT_EQ(REL::ID(id).address(), base + offset) << id;
		}
	}

	// In a fresh process nothing has loaded the table yet: the first lookups,
	// on several threads at once, load it once and all see it whole.
	TEST(AddressLibraryRecords, TheFirstLookupsOfAFreshProcessLoadTheTableOnWhicheverThreadAsks)
	{
		// The statement runs in a child process, where a failed expectation would not reach this
		// one. The child therefore counts wrong addresses, prints the count to stderr and exits
		// with 0 only if there were none.
		EXPECT_EXIT(
			{
				const auto base = reinterpret_cast<std::uintptr_t>(&__ImageBase);
				constexpr int threads = 8;
				tools::SpinLatch start(threads);
				std::atomic<int> wrong{ 0 };
				std::vector<std::thread> workers;
				for (int i = 0; i < threads; ++i) {
					// The workers capture the latch, the counter and the base by reference, which
					// is sound because they are joined before those locals go away.
					workers.emplace_back([&] {
						// Holds each worker back until all eight have arrived, so that their first
						// lookups fall together and compete to load the table.
						start.arrive_and_wait();
						for (const auto& [id, offset] : kWorkedExampleSorted) {
							// The comparison yields 0 or 1, so the atomic counter grows by one for
							// each wrong address, whichever thread finds it.
							wrong += REL::ID(id).address() != base + offset;
						}
						for (const auto& known : unit::known_ids()) {
							wrong += REL::ID(known.id).address() != known.address;
						}
					});
				}
				for (auto& worker : workers) {
					worker.join();
				}
				std::fprintf(stderr, "wrong addresses: %d\n", wrong.load());
				std::exit(wrong == 0 ? 0 : 2);
			},
			::testing::ExitedWithCode(0), "wrong addresses: 0");
	}

	struct RecordCase
	{
		const char* name;
		// A string with its own length, since operands may contain zero bytes.
		std::string bytes;
		// Multiplies the offset operand only when the top bit of the type byte is set; otherwise
		// its value has no effect, not even 0.
		std::uint32_t pointerSize;
		Pair expected;
	};

	void PrintTo(const RecordCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class FirstRecord : public ::testing::TestWithParam<RecordCase>
	{};

	// Both priors start at 0; every operand is used whole and nothing more.
	TEST_P(FirstRecord, DecodesFromPriorsOfZero)
	{
		const auto& c = GetParam();
		database::istream_t in(as_bytes(c.bytes));
		database::header_t header;
		header.pointerSize = c.pointerSize;
		database::entry_t entry{};
		// A span over the single entry makes unpack read one record and stop.
		database::unpack(in, header, std::span(&entry, 1));
		EXPECT_EQ((Pair{ entry.id, entry.offset }), c.expected);
		// One more read must fail. If it succeeded, the record would have used fewer bytes than
		// its type byte calls for.
		EXPECT_THROW(static_cast<void>(in.read<std::uint8_t>()), std::system_error) << "bytes left over";
	}

	// The low half of the type byte codes the identifier, the high half the offset. In 0xE1 the
	// low 1 means "prior plus one", giving 1; the high 0xE is code 6, a two-byte absolute, with
	// the scaling bit set, so 0x0010 becomes 16 * 8 = 128. In 0x51 code 5 subtracts 0x0102 from 0
	// and wraps to 0xFFFFFFFFFFFFFEFE. In 0x81 the product 0x2000000000000001 * 8 overflows and
	// leaves 8.
	INSTANTIATE_TEST_SUITE_P(Codes, FirstRecord,
		::testing::Values(RecordCase{ "minus_one_wraps", text_of({ 0x13, 0x01 }), 8, { 0xFFFFFFFFFFFFFFFF, 1 } },
			RecordCase{ "scaled_plus_two_bytes", text_of({ 0xE1, 0x10, 0x00 }), 8, { 1, 128 } },
			RecordCase{
				"four_byte_absolutes", text_of({ 0x77, 0x78, 0x56, 0x34, 0x12, 0xEF, 0xBE, 0xAD, 0xDE }), 8, { 0x12345678, 0xDEADBEEF } },
			RecordCase{ "two_byte_absolutes", text_of({ 0x66, 0x34, 0x12, 0xCD, 0xAB }), 8, { 0x1234, 0xABCD } },
			RecordCase{ "two_byte_minus_wraps", text_of({ 0x51, 0x02, 0x01 }), 8, { 1, 0xFFFFFFFFFFFFFEFE } },
			RecordCase{ "scaled_absolute_keeps_low_64_bits", text_of({ 0x81, 0x01, 0, 0, 0, 0, 0, 0, 0x20 }), 8, { 1, 8 } },
			RecordCase{ "scaled_by_an_odd_pointer_size", text_of({ 0xF1, 0x05, 0, 0, 0 }), 3, { 1, 15 } },
			RecordCase{ "unscaled_with_pointer_size_zero", text_of({ 0x21, 0x07 }), 0, { 1, 7 } }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// Operand lengths of the codes 0 to 7.
	constexpr std::size_t kOperandSize[8]{ 8, 0, 1, 1, 2, 2, 2, 4 };

	TEST(AddressLibraryRecords, EveryTypeByteWithBitThreeClearIsValidAndReadsExactlyItsOperands)
	{
		// A wider type than a byte lets the loop reach 0xFF and still end; a byte would wrap to 0
		// and never get to 0x100.
		for (unsigned type = 0; type < 0x100; ++type) {
			if (type & 0x08) {
				continue;
			}
			// The record with zero operands, then a "+1, +1" record: a wrong
			// operand length would misread the second.
			std::string bytes(1, static_cast<char>(type));
			// Adds the operand lengths of both halves. Type 0x47 has identifier code 7 with four
			// bytes and offset code 4 with two, so six zeros follow it.
			bytes.append(kOperandSize[type & 7] + kOperandSize[(type >> 4) & 7], '\0');
			bytes.push_back(0x11);
			database::istream_t in(as_bytes(bytes));
			database::header_t header;
			header.pointerSize = 8;
			database::entry_t entries[2]{};
			database::unpack(in, header, entries);
			// With a prior of 0 and zero operands, code 1 is the only one that gives anything but
			// 0.
			const std::uint64_t id = (type & 7) == 1 ? 1 : 0;
			// The scaled "+1" steps in units of the pointer size, so type 0x91 yields offset 8
			// where 0x11 yields 1.
			const std::uint64_t offset = ((type >> 4) & 7) == 1 ? ((type & 0x80) ? 8 : 1) : 0;
			// The second record adds one to both values of the first, unscaled: after type 0x91
			// the entries are { 1, 8 } and { 2, 9 }.
			EXPECT_EQ(pairs(entries), (std::vector<Pair>{ { id, offset }, { id + 1, offset + 1 } })) << "type " << type;
			EXPECT_THROW(static_cast<void>(in.read<std::uint8_t>()), std::system_error) << "type " << type;
		}
	}

	TEST(AddressLibraryRecords, ACutAnywhereInTheRecordsOrACountBeyondThemIsAStreamFailure)
	{
		// Runs from no bytes at all to one byte short of the whole, so even the last cut takes
		// something from the fifth record.
		for (std::size_t cut = 0; cut < kWorkedExample.size(); ++cut) {
			EXPECT_THROW(decode(kWorkedExample.substr(0, cut), 8, 5), std::system_error) << "cut at " << cut;
		}
		// All the bytes are there, but a sixth record is asked for and the stream has nothing left
		// to give.
		EXPECT_THROW(decode(kWorkedExample, 8, 6), std::system_error);
	}

	std::string header_bytes(std::string_view a_name, const std::array<std::uint32_t, 4>& a_version)
	{
		// The two numbers have eight different hex digits each, so a field read from the wrong
		// place or in the wrong byte order cannot pass for the right one.
		const tools::addrlib::Header header{
			.version = a_version, .name = std::string(a_name), .pointerSize = 0x12345678, .addressCount = 0x9ABCDEF0
		};
		return tools::addrlib::encode_header(header, 0);
	}

	struct HeaderCase
	{
		const char* name;
		// Only the length is given; the test builds the name from it.
		std::size_t nameLength;
		std::array<std::uint32_t, 4> parts;
		// The version expected after each 32-bit part has been reduced to 16 bits.
		REL::Version version;
	};

	void PrintTo(const HeaderCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class HeaderRead : public ::testing::TestWithParam<HeaderCase>
	{};

	// A name too long for its field is cut in the field and read whole from
	// the file, so the fields after it come from their right places.
	TEST_P(HeaderRead, ReadsEveryFieldAndConsumesTheWholeName)
	{
		const auto& c = GetParam();
		std::string name;
		for (std::size_t i = 0; i < c.nameLength; ++i) {
			// Runs through the alphabet and starts again, so a name cut or shifted by a few
			// letters differs from the expected one.
			name.push_back(static_cast<char>('a' + i % 26));
		}
		// The extra byte marks the end of the header, and the last check reads it back.
		const auto bytes = header_bytes(name, c.parts) + "\x5A";
		database::istream_t in(as_bytes(bytes));
		database::header_t header;
		header.read(in);

		EXPECT_EQ(header.version, c.version);
		EXPECT_EQ(header.pointerSize, 0x12345678u);
		EXPECT_EQ(header.addressCount, 0x9ABCDEF0u);
		// The terminator must lie inside the field before the next line builds a string from it,
		// hence an assertion that ends the test.
		ASSERT_LT(::strnlen(header.name, sizeof(header.name)), sizeof(header.name));
		// The field keeps 19 letters and the terminator. A name of 20 loses its last letter here,
		// while one of 19 or fewer is compared whole.
		EXPECT_EQ(std::string(header.name), name.substr(0, 19));
		// Reading the marker next shows that the header took the full name from the stream, even
		// the 281 letters of a name of 300 that the field has no room for.
		EXPECT_EQ(in.read<std::uint8_t>(), 0x5A);
	}

	// In the last case 65537 is 0x10001 and becomes 1, 0x10017 becomes 0x17 or 23, and 0xFFFFFFFF
	// becomes 65535.
	INSTANTIATE_TEST_SUITE_P(Names, HeaderRead,
		::testing::Values(HeaderCase{ "empty_name", 0, { 1, 7, 23, 0 }, { 1, 7, 23, 0 } },
			HeaderCase{ "name_of_19", 19, { 1, 7, 23, 0 }, { 1, 7, 23, 0 } },
			HeaderCase{ "name_of_20", 20, { 1, 7, 23, 0 }, { 1, 7, 23, 0 } },
			HeaderCase{ "name_of_300", 300, { 1, 7, 23, 0 }, { 1, 7, 23, 0 } },
			HeaderCase{ "parts_keep_their_low_16_bits", 11, { 65537, 7, 0x10017, 0xFFFFFFFF }, { 1, 7, 23, 65535 } }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	TEST(AddressLibraryHeader, AVersionPartOf65537MatchesARunningPartOfOne)
	{
		const auto bytes = header_bytes("x", { 65537, 7, 23, 0 });
		database::istream_t in(as_bytes(bytes));
		database::header_t header;
		header.read(in);
		// A mismatch would end this program.
		database::check_version(header, REL::Version(1, 7, 23, 0));
		EXPECT_EQ(header.version, REL::Version(1, 7, 23, 0));
	}

	TEST(AddressLibraryHeader, ACutAnywhereInTheHeaderIsAStreamFailure)
	{
		const auto bytes = header_bytes("tervane", { 1, 7, 23, 0 });
		for (std::size_t cut = 0; cut < bytes.size(); ++cut) {
			// A fresh stream and header for each cut, so nothing read in one round can help the
			// next.
			database::istream_t in(as_bytes(std::string_view(bytes).substr(0, cut)));
			database::header_t header;
			EXPECT_THROW(header.read(in), std::system_error) << "cut at " << cut;
		}
	}

	// Puts bytes in a file for the lifetime of the object, so the stream can be tested on its file
	// path as well as on memory. The name varies only by process, so two objects alive at once
	// would share one file; the test gives each a block of its own.
	class TempFile
	{
	public:
		explicit TempFile(std::string_view a_bytes) :
			_path(std::filesystem::temp_directory_path() / ("tervane-id-" + std::to_string(::GetCurrentProcessId()) + ".bin"))
		{
			// Truncation drops whatever an earlier run left under this name. The stream is local,
			// so its contents are flushed and the file closed before the constructor returns.
			std::ofstream out(_path, std::ios::binary | std::ios::trunc);
			out.write(a_bytes.data(), static_cast<std::streamsize>(a_bytes.size()));
		}
		// A copy would delete the file while the original still needs it.
		TempFile(const TempFile&) = delete;
		TempFile& operator=(const TempFile&) = delete;
		~TempFile()
		{
			// The overload with an error code reports failure without throwing, as a destructor
			// must not let an exception out.
			std::error_code ignored;
			std::filesystem::remove(_path, ignored);
		}

		[[nodiscard]] const std::filesystem::path& path() const noexcept { return _path; }

	private:
		std::filesystem::path _path;
	};

	// Many times the reader's buffer, with records of every length, so that
	// records and operands straddle its refills.
	TEST(AddressLibraryStream, AFileOfManyBuffersDecodesAsWrittenAndFailsWhereItEnds)
	{
		// A fixed seed gives the same records on each run, so a failing entry number can be looked
		// into again.
		std::mt19937_64 random(20261230);
		std::vector<tools::addrlib::Entry> written;
		std::uint64_t id = 0;
		std::uint64_t offset = 0;
		for (int i = 0; i < 200'000; ++i) {
			// Mixes jumps, single steps, short steps forwards and backwards and small absolutes,
			// to give the encoder reasons to choose different codes.
			switch (random() % 6) {
			case 0:
				id = random();
				offset = random();
				break;  // 8-byte operands
			case 1:
				++id;
				++offset;
				break;  // no operands
			case 2:
				id += random() % 0x100;
				// Rounds down to a multiple of eight, then moves on by whole units of eight, so
				// the scaled forms are open to the encoder.
				offset = (offset / 8 + random() % 0x100) * 8;
				break;
			case 3:
				// May go below zero and wrap, which unsigned arithmetic defines; the decoder has
				// to wrap the same way.
				id -= random() % 0x10000;
				offset -= random() % 0x10000;
				break;
			case 4:
				id = random() % 0x10000;
				offset = random() % 0x100000000;
				break;
			default:
				id += 1 + random() % 3;
				// The remainder is taken before the multiplication, so the offset is a multiple of
				// eight below 0x8000000.
				offset = random() % 0x1000000 * 8;
				break;
			}
			written.push_back({ id, offset });
		}
		const tools::addrlib::Header header{ .version = { 1, 7, 23, 0 } };
		const auto bytes = tools::addrlib::encode(header, written);
		// More than 1,048,576 bytes, so the cut at 524,293 bytes further down certainly falls
		// among the records.
		ASSERT_GT(bytes.size(), std::size_t{ 4 } << 18);

		{
			const TempFile file(bytes);
			database::istream_t in(file.path(), std::ios_base::in | std::ios_base::binary);
			database::header_t read;
			read.read(in);
			// The loop below indexes the entries by the size of the written list, so the counts
			// must agree first.
			ASSERT_EQ(read.addressCount, written.size());
			std::vector<database::entry_t> entries(read.addressCount);
			database::unpack(in, read, entries);
			// Closed before the file object goes, since Windows can refuse to remove a file that
			// is still open.
			in.close();
			for (std::size_t i = 0; i < written.size(); ++i) {
				ASSERT_EQ((Pair{ entries[i].id, entries[i].offset }), (Pair{ written[i].id, written[i].offset })) << "entry " << i;
			}
		}
		{
			// Out of order, so read a second time from where the records start.
			const TempFile file(bytes);
			database::istream_t in(file.path(), std::ios_base::in | std::ios_base::binary);
			database::header_t read;
			read.read(in);
			std::vector<database::entry_t> entries(read.addressCount);
			database::unpack_sorted(in, read, entries);
			in.close();
			auto sorted = written;
			// Stable, because identifiers can repeat (one kind of record draws from only 65,536
			// values) and equal ones must stay in file order.
			std::ranges::stable_sort(sorted, {}, &tools::addrlib::Entry::id);
			for (std::size_t i = 0; i < sorted.size(); ++i) {
				ASSERT_EQ((Pair{ entries[i].id, entries[i].offset }), (Pair{ sorted[i].id, sorted[i].offset })) << "entry " << i;
			}
		}
		{
			// The cut leaves the header whole with its full count, so reading it succeeds and
			// unpack is what runs out of bytes.
			const TempFile file(std::string_view(bytes).substr(0, (std::size_t{ 1 } << 18) * 2 + 5));
			database::istream_t in(file.path(), std::ios_base::in | std::ios_base::binary);
			database::header_t read;
			read.read(in);
			std::vector<database::entry_t> entries(read.addressCount);
			EXPECT_THROW(database::unpack(in, read, entries), std::system_error);
		}
	}

	TEST(AddressLibraryTable, SortsByUnsignedIdentifier)
	{
		// As a signed number 0x8000000000000000 would be the smallest of these and sort first;
		// unsigned, it belongs last.
		std::vector<database::entry_t> table{ { 0x8000000000000000, 1 }, { 5, 2 }, { 3, 3 }, { 0x7FFFFFFFFFFFFFFF, 5 }, { 0, 7 } };
		database::sort(table);
		EXPECT_EQ(pairs(table), (std::vector<Pair>{ { 0, 7 }, { 3, 3 }, { 5, 2 }, { 0x7FFFFFFFFFFFFFFF, 5 }, { 0x8000000000000000, 1 } }));
		EXPECT_EQ(database::find(table, 0x8000000000000000)->offset, 1u);
		EXPECT_EQ(database::find(table, 0)->offset, 7u);
	}

	// Of several entries for one identifier the first in the file counts:
	// the sort keeps their file order, and the search finds the first.
	TEST(AddressLibraryTable, EntriesForOneIdentifierKeepTheirFileOrderAndTheFirstIsFound)
	{
		std::vector<database::entry_t> table;
		for (std::uint64_t i = 0; i < 500; ++i) {
			// The offset is the position in the file, so among equal identifiers the smallest
			// offset marks the earliest entry. The identifiers run 0, 7, 4, 1, 8 and so on, with
			// 50 entries for each.
			table.push_back({ (i * 7) % 10, i });  // ten identifiers, interleaved
		}
		database::sort(table);
		for (std::size_t i = 1; i < table.size(); ++i) {
			// Strictly rising offsets within an identifier show that the sort was stable.
			ASSERT_TRUE(table[i - 1].id < table[i].id || (table[i - 1].id == table[i].id && table[i - 1].offset < table[i].offset))
				<< "entry " << i;
		}
		for (std::uint64_t id = 0; id < 10; ++id) {
			ASSERT_NE(database::find(table, id), nullptr);
			// Multiplying by 3 undoes multiplying by 7, as 21 leaves 1 modulo ten. Identifier 4 is
			// first made at i = 12 % 10 = 2, where 2 * 7 = 14 ends in 4.
			EXPECT_EQ(database::find(table, id)->offset, (id * 3) % 10) << id;  // i * 7 = id (mod 10)
		}
	}

	TEST(AddressLibraryTable, AnIdentifierBetweenBelowOrAboveTheStoredOnesIsNotFound)
	{
		const std::vector<database::entry_t> table{ { 10, 1 }, { 20, 2 }, { 30, 3 } };
		for (const std::uint64_t missing : { 0ull, 9ull, 11ull, 19ull, 21ull, 31ull, 0xFFFFFFFFFFFFFFFFull }) {
			EXPECT_EQ(database::find(table, missing), nullptr) << missing;
		}
		// An empty table has no entry to compare with, and the answer is still null.
		EXPECT_EQ(database::find({}, 0), nullptr);
	}

	// Sorted tables of a few shapes, offsets numbering the entries.
	std::vector<database::entry_t> shaped_table(std::string_view a_shape, std::size_t a_size)
	{
		// Seeded with the size, so a shape and size name the same table on every run.
		std::mt19937_64 rng(a_size);
		std::vector<database::entry_t> table;
		std::uint64_t id = 0;
		for (std::size_t i = 0; i < a_size; ++i) {
			if (a_shape == "dense") {
				id = i + 1;
			} else if (a_shape == "clustered") {  // mostly steps of one, now and then a jump
				const auto roll = rng() % 1000;
				// About 70 percent of the steps are 1, 26 percent are 2 to 255, 3.5 percent are
				// 256 to 65535, and the rest are 65536 or more.
				id += roll < 700 ? 1 : roll < 960 ? 2 + rng() % 254 : roll < 995 ? 256 + rng() % 65280 : 65536 + rng() % (1 << 20);
			} else if (a_shape == "duplicates") {  // runs of one to three entries for an identifier
				// The first entry moves off 0; each later one repeats the identifier unless a draw
				// of one in three advances it by 1 to 3.
				id += i == 0 || rng() % 3 == 0 ? 1 + rng() % 3 : 0;
			} else if (a_shape == "huge-gap") {
				// The second half starts beyond 2^63. A table of four holds 1, 2, 2^63 + 2 and
				// 2^63 + 3.
				id = i < a_size / 2 ? i + 1 : 0x8000000000000000 + i;
			} else if (a_shape == "exponential") {  // up to about 2^62
				// Near the start the curve grows by less than one per entry, so the maximum with
				// id + 1 keeps the identifiers distinct and rising.
				id = std::max(id + 1, static_cast<std::uint64_t>(std::exp2(62.0 * static_cast<double>(i) / static_cast<double>(a_size))));
			} else {  // "top": up to the largest identifier
				// Counts back from the end in steps of three, so the last entry holds the largest
				// 64-bit value.
				id = 0xFFFFFFFFFFFFFFFF - 3 * (a_size - 1 - i);
			}
			table.push_back({ id, i });
		}
		return table;
	}

	class FindAgrees : public ::testing::TestWithParam<std::tuple<const char*, std::size_t>>
	{};

	// The search prefetches differently by the length still left (above
	// 65536, above 1024, above 64, the last lines): at the sizes about each
	// of those lengths, every entry's identifier and those just beside it,
	// and those below and above all, find what std::lower_bound finds, or
	// nothing when that is not an exact match.
	TEST_P(FindAgrees, WithLowerBound)
	{
		const auto [shape, size] = GetParam();
		const auto table = shaped_table(shape, size);
		// Both searches assume sorted input, so a badly made table must stop the test here and not
		// show up as a disagreement.
		ASSERT_TRUE(std::ranges::is_sorted(table, {}, &database::entry_t::id));
		std::vector<std::uint64_t> probes{ 0, 1, 0xFFFFFFFFFFFFFFFE, 0xFFFFFFFFFFFFFFFF };
		// Every entry of a small table; of a large one every seventh, and all near the ends.
		for (std::size_t i = 0; i < table.size(); ++i) {
			if (table.size() <= 4100 || i % 7 == 0 || i < 200 || table.size() - i <= 200) {
				// The neighbours may wrap: one past the largest identifier is 0, which is as good
				// a probe as another.
				probes.insert(probes.end(), { table[i].id - 1, table[i].id, table[i].id + 1 });
			}
		}
		const std::span<const database::entry_t> view(table);
		for (const auto id : probes) {
			const auto it = std::ranges::lower_bound(view, id, {}, &database::entry_t::id);
			// Keeps the address of the entry, not its offset, so among duplicates find must return
			// the very first one. A lower bound that holds another identifier counts as not found.
			const database::entry_t* expected = it != view.end() && it->id == id ? &*it : nullptr;
			ASSERT_EQ(database::find(view, id), expected) << shape << " of " << size << ", identifier " << id;
		}
	}

	INSTANTIATE_TEST_SUITE_P(Shapes, FindAgrees,
		::testing::Combine(::testing::Values("dense", "clustered", "duplicates", "huge-gap", "exponential", "top"),
			::testing::Values(0, 1, 2, 3, 4, 5, 31, 32, 33, 63, 64, 65, 66, 67, 127, 128, 129, 1023, 1024, 1025, 1026, 2049, 2050, 65535,
				65536, 65537, 65538, 70001, 131073, 262147)),
		[](const ::testing::TestParamInfo<FindAgrees::ParamType>& a_info) {
			std::string name = std::get<0>(a_info.param);
			// gtest allows only letters, digits and underscores in these names, so "huge-gap" at
			// size 33 becomes "hugegap_33".
			std::erase(name, '-');
			return name + "_" + std::to_string(std::get<1>(a_info.param));
		});

	TEST(AddressLibraryTable, TheLoadedTableIsSortedAndGivesTheFirstOfTwoEntriesForAnIdentifier)
	{
		const auto table = REL::IDDatabase::instance().table();
		EXPECT_EQ(table.size(), unit::kWorkedExampleCount + unit::known_ids().size() + 1);
		EXPECT_TRUE(std::ranges::is_sorted(table, {}, &database::entry_t::id));
		for (const auto& known : unit::known_ids()) {
			EXPECT_EQ(REL::ID(known.id).address(), known.address) << known.id;
		}
		EXPECT_NE(REL::ID(unit::kDuplicateId).address(), unit::duplicate_loser_address());
	}

	// The table has no header and no marker: other loaders under the same
	// name read the entries from offset 0.
	TEST(AddressLibraryTable, LivesInNamedSharedMemoryUnderItsNameWithNothingElse)
	{
		// Getting the instance loads the table, so it must come before the attempt to open the
		// mapping, which only opens one that exists.
		const auto table = REL::IDDatabase::instance().table();
		const auto name = database::shared_table_name("RELUnit", REL::game_module().version(), database::platform_t::microsoft_store);
		EXPECT_EQ(name, "RELUnit-Offsets-v2-1-7-23-0-1");
		// The name is plain ASCII, so widening it character by character gives the right wide
		// string.
		const HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, std::wstring(name.begin(), name.end()).c_str());
		ASSERT_NE(mapping, nullptr) << ::GetLastError();
		const auto size = table.size() * sizeof(database::entry_t);
		const void* view = ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, size);
		ASSERT_NE(view, nullptr) << ::GetLastError();
		// The second view has an address of its own, so the comparison below sets two mappings
		// side by side and not one piece of memory against itself.
		EXPECT_NE(view, static_cast<const void*>(table.data()));
		EXPECT_EQ(std::memcmp(view, table.data(), size), 0);
		::UnmapViewOfFile(view);
		::CloseHandle(mapping);
	}

	struct NameCase
	{
		const char* prefix;
		REL::Version version;
		database::platform_t platform;
		const char* expected;
	};

	void PrintTo(const NameCase& a_case, std::ostream* a_os) { *a_os << a_case.expected; }

	class SharedTableName : public ::testing::TestWithParam<NameCase>
	{};

	// The parts are joined by dashes: prefix, "Offsets", format, four version parts and the
	// platform's number, 0 for Steam and 1 for the store.
	TEST_P(SharedTableName, CarriesFormatVersionAndPlatform)
	{
		const auto& c = GetParam();
		EXPECT_EQ(database::shared_table_name(c.prefix, c.version, c.platform), c.expected);
	}

	// Every version and platform has a table of its own.
	INSTANTIATE_TEST_SUITE_P(Names, SharedTableName,
		::testing::Values(NameCase{ "REL", { 1, 7, 23, 0 }, database::platform_t::steam, "REL-Offsets-v2-1-7-23-0-0" },
			NameCase{ "REL", { 1, 7, 23, 0 }, database::platform_t::microsoft_store, "REL-Offsets-v2-1-7-23-0-1" },
			NameCase{ "REL", { 1, 7, 22, 0 }, database::platform_t::microsoft_store, "REL-Offsets-v2-1-7-22-0-1" },
			NameCase{ "REL", { 1, 7, 23, 10 }, database::platform_t::steam, "REL-Offsets-v2-1-7-23-10-0" },
			NameCase{ "RELUnit", { 1, 7, 23, 0 }, database::platform_t::steam, "RELUnit-Offsets-v2-1-7-23-0-0" }));

	TEST(Platform, OnlySteamDisplaysAsSteam)
	{
		EXPECT_EQ(database::platform_display_name(database::platform_t::steam), "Steam");
		EXPECT_EQ(database::platform_display_name(database::platform_t::microsoft_store), "Microsoft Store");
		EXPECT_EQ(database::platform_display_name(database::platform_t::unknown), "Microsoft Store");
	}

	TEST(Platform, WithoutSteamTheFileNameCarriesTheStorePlatform)
	{
		// The expectations below hold only while the Steam module is absent from this process, so
		// its presence ends the test at once.
		ASSERT_EQ(::GetModuleHandleW(L"steam_api64"), nullptr);
		EXPECT_EQ(REL::IDDatabase::addresslib_filename(), L"Data\\SFSE\\Plugins\\versionlib-1-7-23-0-1.bin");
		EXPECT_EQ(REL::IDDatabase::platform(), database::platform_t::microsoft_store);
	}

	// The platform check reads the loader's list; it must answer as
	// GetModuleHandleW does, for loaded modules in any case and for names
	// that only look like one.
	TEST(Platform, TheLoadedModuleCheckAgreesWithGetModuleHandle)
	{
		// Besides true names in mixed case, the list has names short of a first or last letter or
		// with text added, which a comparison of only part of the name would accept.
		for (const wchar_t* name : { L"kernel32.dll", L"KERNEL32.DLL", L"Kernel32.Dll", L"ntdll.dll", L"unit_tests.exe", L"ernel32.dll",
				 L"kernel32.dl", L"kernel32.dll.mui", L"system32\\kernel32.dll.x", L"steam_api64.dll", L"tervane-no-such.dll" }) {
			EXPECT_EQ(database::detail::module_loaded(name), ::GetModuleHandleW(name) != nullptr) << SFSE::wide_to_utf8(name).value_or("?");
		}
		// The name is the file's, whole: no ".dll" is added.
		EXPECT_FALSE(database::detail::module_loaded(L"kernel32"));

		// One loaded while the test runs is found from then on.
		ASSERT_FALSE(database::detail::module_loaded(L"HID.DLL"));
		// Not released here, so the module stays loaded for the rest of the process.
		ASSERT_NE(::LoadLibraryW(L"hid.dll"), nullptr);
		EXPECT_TRUE(database::detail::module_loaded(L"HID.DLL"));
	}

	class IdNotFound : public ::testing::TestWithParam<std::uint64_t>
	{};

	// Never a neighbour's offset.
	TEST_P(IdNotFound, IsAFatalReportNamingTheIdentifier)
	{
		const auto id = GetParam();
		// The lookup ends the process, so it runs in a child. The default logger is replaced there
		// by one that writes the bare message to stderr, the stream EXPECT_EXIT matches, so the
		// pattern can demand that the report begins with it.
		EXPECT_EXIT(
			{
				auto logger = std::make_shared<spdlog::logger>("echo", std::make_shared<spdlog::sinks::stderr_sink_st>());
				logger->set_pattern("%v");
				spdlog::set_default_logger(std::move(logger));
				static_cast<void>(REL::ID(id).address());
			},
			::testing::ExitedWithCode(1),
			"^Failed to find the id within the address library: " + std::to_string(id)
				+ "\nCompiled IDDatabase version: 2\nThis means this script extender plugin is incompatible with the address library for "
				  "this version of the game, and thus does not support it.");
	}

	// 121 falls between 120 and 122 of the worked example, where a search that settled for the
	// nearest entry would return the offset of one of them.
	INSTANTIATE_TEST_SUITE_P(Lookups, IdNotFound, ::testing::Values(unit::kBelowAll, unit::kBetween, unit::kAboveAll, 121));
}
