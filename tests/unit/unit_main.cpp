// The framework's tests run in this program, which plays the plugin's part:
// it exports a plugin record of its own and carries a version resource. It
// also plays the game, with an address library file for its own image.

#include <filesystem>
#include <fstream>
#include <vector>

#include <gtest/gtest.h>
#include <windows.h>

#include "SFSE/Interfaces.h"
#include "tools/addrlib.h"
#include "unit_library.h"

// Runs the unit tests against an address library file built on the spot. Before any test starts,
// main() registers a listener that counts the tests, has the library written under a temporary
// directory and makes that the current directory. The file starts with the fixed worked records,
// then carries the known identifiers and one duplicate, whose offsets come from addresses inside
// this image. Afterwards the old directory is restored and the temporary one removed.
extern "C" IMAGE_DOS_HEADER __ImageBase;

// Constant initialisation puts the record in the image's data, readable before any code here has
// run. The packed version reads 1, 2, 0x003, 0, that is 1.2.3.0.
extern "C" __declspec(dllexport) constinit const SFSE::PluginVersionData SFSEPlugin_Version{
	.recordFormat = 1,
	.packedVersion = 0x01020030,
	.name = "TervaneUnit",
	.author = "tests",
	.hostWord1 = 2,
	.hostWord2 = 1,
	.zero = {},
};

namespace unit
{
	namespace
	{
		// Distinct addresses in this image for the identifiers to lead to.
		constinit const char g_targets[8]{};

		std::uintptr_t target(std::size_t a_index) { return reinterpret_cast<std::uintptr_t>(&g_targets[a_index]); }
	}

	std::span<const KnownId> known_ids()
	{
		// Unsigned order puts 2^63 last; a signed sort would put it first.
		static const KnownId ids[]{
			{ 5000, target(0) },
			{ 0x8000000000000000, target(1) },
			{ 7, target(2) },
			{ kDuplicateId, target(3) },
			{ 4001, target(4) },
			{ 147941, reinterpret_cast<std::uintptr_t>(&__ImageBase) },
		};
		return ids;
	}

	std::uintptr_t duplicate_loser_address() { return target(5); }

	namespace
	{
		int g_testsStarted = 0;

		class StartCounter final : public ::testing::EmptyTestEventListener
		{
			void OnTestStart(const ::testing::TestInfo&) override { ++g_testsStarted; }
		};
	}

	int tests_started() noexcept { return g_testsStarted; }

	namespace
	{
		std::filesystem::path write_address_library()
		{
			// The linker puts __ImageBase at the image's load address, so subtracting it turns an
			// address into an offset; identifier 147941 gets offset 0.
			const auto base = reinterpret_cast<std::uintptr_t>(&__ImageBase);
			std::vector<tools::addrlib::Entry> entries;
			for (const auto& known : known_ids()) {
				entries.push_back({ known.id, known.address - base });
			}
			entries.push_back({ kDuplicateId, duplicate_loser_address() - base });

			// The count must cover the worked records too, which are not in entries: 5 + 7 = 12.
			// Since it is set here, the 0 passed to encode_header goes unused.
			const tools::addrlib::Header header{ .version = { 1, 7, 23, 0 },
				.name = "unit_tests",
				.addressCount = static_cast<std::uint32_t>(kWorkedExampleCount + entries.size()) };
			auto bytes = tools::addrlib::encode_header(header, 0);
			bytes.append(reinterpret_cast<const char*>(kWorkedExample), sizeof(kWorkedExample));
			// The worked bytes bypass the writer, so it has to start from their last identifier
			// and offset. The next record codes 5000 as 120 + 4880.
			tools::addrlib::RecordWriter writer(header.pointerSize, false, kWorkedExampleLastId, kWorkedExampleLastOffset);
			for (const auto& entry : entries) {
				static_cast<void>(writer.append(bytes, entry));
			}

			// The process id keeps runs going on at the same time out of each other's files.
			const auto dir = std::filesystem::temp_directory_path() / ("tervane-unit-" + std::to_string(::GetCurrentProcessId()));
			const auto plugins = dir / "Data" / "SFSE" / "Plugins";
			std::filesystem::create_directories(plugins);
			std::ofstream out(plugins / tools::addrlib::file_name(header.version, false), std::ios::binary | std::ios::trunc);
			out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
			return dir;
		}
	}
}

int main(int a_argc, char** a_argv)
{
	::testing::InitGoogleTest(&a_argc, a_argv);
	::testing::UnitTest::GetInstance()->listeners().Append(new unit::StartCounter);

	const auto previous = std::filesystem::current_path();
	const auto dir = unit::write_address_library();
	std::filesystem::current_path(dir);
	const int result = RUN_ALL_TESTS();

	std::error_code ignored;
	// Windows will not remove a directory that is still current, so this comes before remove_all.
	// Errors are dropped to leave the test result as it is.
	std::filesystem::current_path(previous, ignored);
	std::filesystem::remove_all(dir, ignored);
	return result;
}
