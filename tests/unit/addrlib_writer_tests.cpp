// The address library writer that the simulator, the tests and the benchmark
// share, read back through the plugin's own decoder.

#include <cstdint>
#include <span>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "REL/AddressLibrary.h"
#include "REL/AddressLibrary.h"
#include "tools/addrlib.h"

namespace
{
	namespace database = REL::database;
	using Pair = std::pair<std::uint64_t, std::uint64_t>;

	const std::vector<tools::addrlib::Entry> kEntries{
		{ 10, 0x800 },     // +0x800, or +0x100 pointer units: two operand bytes either way
		{ 11, 0x808 },     // one unit up: no operand when counted in units
		{ 9, 0x1234567 },  // unaligned: never in units
		{ 300, 0x10000 },  // aligned after an unaligned one
		{ 301, 0x10008 },
		{ 0x8000000000000001, 0xFFFFFFFF8 },
	};

	std::vector<Pair> decoded(const std::string& a_records, std::size_t a_count)
	{
		database::istream_t in(std::as_bytes(std::span(a_records.data(), a_records.size())));
		database::header_t header;
		header.pointerSize = 8;
		std::vector<database::entry_t> entries(a_count);
		database::unpack(in, header, entries);
		EXPECT_THROW(static_cast<void>(in.read<std::uint8_t>()), std::system_error) << "bytes left after the records";
		std::vector<Pair> out;
		for (const auto& entry : entries) {
			out.emplace_back(entry.id, entry.offset);
		}
		return out;
	}

	// Written in two parts, the second writer taking up from the first's last
	// entry, as a file appended to a fixed prefix is.
	TEST(AddressLibraryWriter, RecordsWrittenInTwoPartsDecodeAsOneFileWithEitherChoiceOnTies)
	{
		struct Case
		{
			bool scaledOnTies;
			std::uint8_t firstType;  // the tie: identifier +10 (code 2), offset code 4, in units or not
		};
		for (const auto& [scaledOnTies, firstType] : { Case{ false, 0x42 }, Case{ true, 0xC2 } }) {
			std::string records;
			std::vector<std::uint8_t> types;
			tools::addrlib::RecordWriter first(8, scaledOnTies);
			for (std::size_t i = 0; i < 3; ++i) {
				types.push_back(first.append(records, kEntries[i]));
			}
			tools::addrlib::RecordWriter second(8, scaledOnTies, kEntries[2].id, kEntries[2].offset);
			for (std::size_t i = 3; i < kEntries.size(); ++i) {
				types.push_back(second.append(records, kEntries[i]));
			}

			std::vector<Pair> expected;
			for (const auto& entry : kEntries) {
				expected.emplace_back(entry.id, entry.offset);
			}
			EXPECT_EQ(decoded(records, kEntries.size()), expected) << "scaled on ties " << scaledOnTies;
			EXPECT_EQ(types.front(), firstType) << "scaled on ties " << scaledOnTies;
			EXPECT_EQ(types[1] & 0xF0, 0x90) << "one unit up is shorter in units either way";
			EXPECT_EQ(types[2] & 0x80, 0) << "an unaligned offset is never counted in units";
		}
	}

	TEST(AddressLibraryWriter, AForcedTypeThatCannotGiveTheEntryThrowsAndWritesNothing)
	{
		std::string records;
		tools::addrlib::RecordWriter writer(8);
		const tools::addrlib::Entry entry{ .id = 0x10000, .offset = 0x10, .type = std::uint8_t{ 0x12 } };  // id +1 byte
		EXPECT_THROW(static_cast<void>(writer.append(records, entry)), std::invalid_argument);
		EXPECT_TRUE(records.empty());
		// The failed entry is no prior: the next record is coded against 0, 0.
		EXPECT_EQ(writer.append(records, { 1, 1 }), 0x11);
	}
}
