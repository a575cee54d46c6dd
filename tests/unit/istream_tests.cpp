/*
 * Checks that db::istream_t knows how many bytes remain and how much it takes from its source. The
 * fixture puts a stream over a byte pattern, in memory or in a temporary file, and the test reads
 * a little, calls require and reads on. The header test counts bytes through its own source, first
 * without and then with read_ahead.
 */
#include <algorithm>
#include <cstddef>
#include <cstring>
#include <optional>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "REL/AddressLibrary.h"
#include "tools/addrlib.h"

namespace
{
	namespace db = REL::database;
	namespace fs = std::filesystem;

	// The stream's own buffer holds 64 KiB: a larger file keeps bytes in the
	// file, where only the file's size can tell how many remain.
	struct SourceCase
	{
		const char* name;
		bool file;
		std::size_t size;
		bool readAhead;  // a buffer at a time, as the records are read
	};

	void PrintTo(const SourceCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	// The pattern repeats every 251 bytes, which divides no power of two, so bytes from a wrong 64
	// KiB block show: 65536 places on, the value shifts by 25 * 7 = 175 modulo 251.
	std::byte byte_at(std::size_t a_index) { return static_cast<std::byte>(a_index * 7 % 251); }

	class StreamRequire : public ::testing::TestWithParam<SourceCase>
	{
	protected:
		void SetUp() override
		{
			for (std::size_t i = 0; i < GetParam().size; ++i) {
				_bytes.push_back(byte_at(i));
			}
			if (GetParam().file) {
				_path = fs::temp_directory_path() / ("tervane-istream-" + std::to_string(::GetCurrentProcessId()) + ".bin");
				// The temporary ofstream ends with this statement, which flushes and closes the
				// file before the stream opens it.
				std::ofstream(_path, std::ios::binary | std::ios::trunc)
					.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
				_in = std::make_unique<db::istream_t>(_path, std::ios_base::in | std::ios_base::binary);
				if (GetParam().readAhead) {
					_in->read_ahead();
				}
			} else {
				_in = std::make_unique<db::istream_t>(std::span<const std::byte>(_bytes));
			}
		}

		void TearDown() override
		{
			// The stream must let go of the file first, since Windows may refuse to delete one
			// that is open.
			_in.reset();
			if (!_path.empty()) {
				fs::remove(_path);
			}
		}

		std::vector<std::byte> _bytes;
		fs::path _path;
		std::unique_ptr<db::istream_t> _in;
	};

	TEST_P(StreamRequire, PassesForTheBytesLeftFailsForOneMoreAndLeavesThePlaceAlone)
	{
		constexpr std::size_t kRead = 10;
		std::byte head[kRead];
		_in->read(head, kRead);
		const auto left = GetParam().size - kRead;

		EXPECT_NO_THROW(_in->require(left));
		EXPECT_THROW(_in->require(left + 1), std::ios_base::failure);
		// This is 73,014,444,015, so a comparison cut to 32 bits would see a different number.
		EXPECT_THROW(_in->require(std::uint64_t{ 0xFFFFFFFF } * 17), std::ios_base::failure);

		// The failed calls must not have moved the stream: of 100 bytes, the rest starts at byte
		// 10, value 70, and ends at byte 99, value 191.
		std::vector<std::byte> rest(left);
		_in->read(rest.data(), rest.size());
		EXPECT_EQ(rest.front(), byte_at(kRead));
		EXPECT_EQ(rest.back(), byte_at(GetParam().size - 1));
		EXPECT_THROW((void)_in->read<std::uint8_t>(), std::ios_base::failure);
	}

	INSTANTIATE_TEST_SUITE_P(Sources, StreamRequire,
		::testing::Values(SourceCase{ "memory", false, 100, false }, SourceCase{ "small_file", true, 100, false },
			SourceCase{ "small_file_read_ahead", true, 100, true },
			SourceCase{ "file_beyond_the_buffer", true, (std::size_t{ 1 } << 18) * 2 + 1234, false },
			SourceCase{ "file_beyond_the_buffer_read_ahead", true, (std::size_t{ 1 } << 18) * 2 + 1234, true }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// Counts what the stream takes from its source.
	class CountingSource final : public db::istream_t::source_t
	{
	public:
		CountingSource(std::string a_bytes, std::size_t& a_taken) :
			_bytes(std::move(a_bytes)),
			_taken(a_taken)
		{}

		std::size_t read_some(std::byte* a_out, std::size_t a_count) override
		{
			const auto chunk = std::min(a_count, _bytes.size() - _taken);
			std::memcpy(a_out, _bytes.data() + _taken, chunk);
			_taken += chunk;
			return chunk;
		}
		std::optional<std::uint64_t> left() override { return _bytes.size() - _taken; }

	private:
		std::string _bytes;
		// Doubles as the read position, so it must start at 0. It refers to the caller's counter,
		// which stays readable once the stream owns the source and must outlive it.
		std::size_t& _taken;
	};

	// A later loader reads the header and maps the finished table: it must
	// take nothing of the records from the file.
	TEST(StreamHeader, AHeaderReadTakesNoBytePastTheHeader)
	{
		for (const std::size_t nameLength : { 0, 11, 19, 20, 300, 5000 }) {
			const tools::addrlib::Header header{ .version = { 1, 7, 23, 0 }, .name = std::string(nameLength, 'n'), .addressCount = 3 };
			// Each 0x11 byte is a record that adds 1 to identifier and offset, so the first three
			// give identifiers 1, 2 and 3.
			const auto bytes = tools::addrlib::encode_header(header, 0) + std::string(1 << 20, '\x11');
			std::size_t taken = 0;
			db::istream_t in(std::make_unique<CountingSource>(bytes, taken));
			db::header_t read;
			read.read(in);
			EXPECT_EQ(taken, 32 + nameLength) << "name of " << nameLength;
			EXPECT_EQ(read.addressCount, 3u);

			// The records then come a buffer at a time.
			in.read_ahead();
			db::entry_t entries[3]{};
			db::unpack(in, read, entries);
			EXPECT_EQ(entries[2].id, 3u) << "name of " << nameLength;
			// The three records need one byte each; a larger count shows that the stream filled
			// its buffer.
			EXPECT_GT(taken, 32 + nameLength + 3) << "name of " << nameLength;
		}
	}
}
