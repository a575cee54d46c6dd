#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "REL/ID.h"

namespace
{
	namespace db = REL::database;
	namespace fs = std::filesystem;

	// The stream's own buffer holds 256 KiB: a larger file keeps bytes in the
	// file, where only the file's size can tell how many remain.
	struct SourceCase
	{
		const char* name;
		bool file;
		std::size_t size;
	};

	void PrintTo(const SourceCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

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
				std::ofstream(_path, std::ios::binary | std::ios::trunc)
					.write(reinterpret_cast<const char*>(_bytes.data()), static_cast<std::streamsize>(_bytes.size()));
				_in = std::make_unique<db::istream_t>(_path, std::ios_base::in | std::ios_base::binary);
			} else {
				_in = std::make_unique<db::istream_t>(std::span<const std::byte>(_bytes));
			}
		}

		void TearDown() override
		{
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
		EXPECT_THROW(_in->require(std::uint64_t{ 0xFFFFFFFF } * 17), std::ios_base::failure);

		std::vector<std::byte> rest(left);
		_in->read(rest.data(), rest.size());
		EXPECT_EQ(rest.front(), byte_at(kRead));
		EXPECT_EQ(rest.back(), byte_at(GetParam().size - 1));
		EXPECT_THROW((void)_in->read<std::uint8_t>(), std::ios_base::failure);
	}

	INSTANTIATE_TEST_SUITE_P(Sources, StreamRequire,
		::testing::Values(
			SourceCase{ "memory", false, 100 },
			SourceCase{ "small_file", true, 100 },
			SourceCase{ "file_beyond_the_buffer", true, (std::size_t{ 1 } << 18) * 2 + 1234 }),
		[](const auto& a_info) { return std::string(a_info.param.name); });
}
