/*
 * Feeds INI text to the config reader at three depths and checks each result as one line of text.
 * Parameterised cases hand strings straight to the parser and compare the value, or the single
 * error, with the expected wording. The file tests write a real INI below a temporary folder that
 * is also the current one, then read it by path. The load tests build on that fixture: they
 * initialise the host layer first, capture the log, and look at both the global setting and the
 * logged lines. That setting outlives a test, so it is put back to false before and after each
 * load test.
 */
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "Config.h"
#include "SFSE/API.h"
#include "support/log_capture.h"
#include "tools/ini_shapes.h"

namespace tools::ini
{
	// Has to stand in Shape's own namespace: GoogleTest finds it by argument-dependent lookup and
	// would otherwise dump the parameter's bytes.
	void PrintTo(const Shape& a_shape, std::ostream* a_os) { *a_os << a_shape.name; }
}

namespace
{
	namespace fs = std::filesystem;

	// The value a text gives, or the one error it fails with.
	struct ReadCase
	{
		// Shown through PrintTo beside a failing case. The ConfigRead suites pass no name
		// generator, so the test names themselves carry just an index that shifts when cases are
		// inserted.
		const char* name;
		std::string text;
		// Empty means that the text must fail, and error then holds the message; when a value is
		// set, error is not looked at.
		std::optional<bool> value;
		std::string error;
	};

	void PrintTo(const ReadCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	// Puts value and failure into one string, so a single comparison covers both. An exception not
	// derived from std::runtime_error passes through and fails the test.
	std::string read_outcome(std::string_view a_text)
	{
		try {
			return Config::detail::read(a_text).bAutosaveMode ? "true" : "false";
		} catch (const std::runtime_error& e) {
			return std::string("error: ") + e.what();
		}
	}

	// Must build the same form as read_outcome: a value of false gives "false", while no value and
	// the error "Unknown node ''" give "error: Unknown node ''".
	std::string expected(const ReadCase& a_case) { return a_case.value ? (*a_case.value ? "true" : "false") : "error: " + a_case.error; }

	class ConfigRead : public ::testing::TestWithParam<ReadCase>
	{};

	TEST_P(ConfigRead, TextGivesItsValueOrItsOneError)
	{
		EXPECT_EQ(read_outcome(GetParam().text), expected(GetParam())) << GetParam().text;
	}

	ReadCase value_case(const char* a_name, const char* a_value, bool a_result)
	{
		return { a_name, std::string("[General]\nbAutosaveMode=") + a_value + "\n", a_result, {} };
	}

	// The error quotes the value as written: "2" expects "... value from '2'", and an empty value
	// expects "... value from ''".
	ReadCase bad_value_case(const char* a_name, const char* a_value)
	{
		return { a_name, std::string("[General]\nbAutosaveMode=") + a_value + "\n", std::nullopt,
			std::string("Couldn't set parameter 'bAutosaveMode' value from '") + a_value + "'" };
	}

	// Takes the whole text, for errors that do not come from the value alone.
	ReadCase error_case(const char* a_name, std::string a_text, const char* a_error)
	{
		return { a_name, std::move(a_text), std::nullopt, a_error };
	}

	constexpr auto kRootMissing = "Root node: Node 'General' is missing.";
	constexpr auto kKeyMissing = "Node 'General': Parameter 'bAutosaveMode' is missing.";
	constexpr auto kList = "Parameter 'bAutosaveMode': config parameter can't be a list.";

	// Integer spellings of 0 and 1 pass, signs and leading zeros included, so "-0" is false.
	// Words, decimals and hex are refused, and a list is refused even with a single element.
	INSTANTIATE_TEST_SUITE_P(Values, ConfigRead,
		::testing::Values(value_case("One", "1", true), value_case("Zero", "0", false), value_case("PlusOne", "+1", true),
			value_case("LeadingZero", "01", true), value_case("MinusZero", "-0", false), bad_value_case("True", "true"),
			bad_value_case("False", "false"), bad_value_case("Yes", "yes"), bad_value_case("Two", "2"), bad_value_case("MinusOne", "-1"),
			bad_value_case("Decimal", "1.0"), bad_value_case("TrailingText", "1x"), bad_value_case("Hex", "0x1"),
			bad_value_case("Empty", ""), error_case("List", "[General]\nbAutosaveMode=[1]\n", kList),
			error_case("ListOfTwo", "[General]\nbAutosaveMode=[0, 1]\n", kList)));

	INSTANTIATE_TEST_SUITE_P(Syntax, ConfigRead,
		::testing::Values(ReadCase{ "BlanksAroundNamesAndValues", "  [ General ]  \n\t bAutosaveMode \t=  1 \n", true, {} },
			ReadCase{ "CrLfLines", "[General]\r\nbAutosaveMode=1\r\n", true, {} },
			ReadCase{ "NoFinalLineBreak", "[General]\nbAutosaveMode=1", true, {} },
			ReadCase{ "Comments", "; start\n# other\n[General]\n; bAutosaveMode=0\nbAutosaveMode=1\n", true, {} },
			ReadCase{ "ByteOrderMark", "\xEF\xBB\xBF[General]\nbAutosaveMode=1\n", true, {} },
			error_case("LineWithoutEquals", "[General]\nbAutosaveMode=1\n\noops\n", "[line:4] '=' character not found in line"),
			error_case("UnclosedSection", "[General\nbAutosaveMode=1\n", "[line:1] unmatched '['"),
			error_case("NoKeyBeforeEquals", "[General]\n=1\n", "[line:2] key expected"),
			error_case("KeyTwice", "[General]\nbAutosaveMode=1\nbAutosaveMode=0\n", "[line:3] duplicate key name"),
			error_case("SectionTwice", "[General]\nbAutosaveMode=1\n[General]\nx=1\n", "[line:3] duplicate section name"),
			// the parser alone would drop the empty first one and accept this
			error_case("EmptySectionTwice", "[General]\n[General]\nbAutosaveMode=1\n", "[line:2] duplicate section name"),
			// the top level holds the keys before any section and the sections alike
			error_case("SectionNamedAsATopLevelKey", "a=1\n[a]\nx=1\n", "[line:2] duplicate section name"),
			// nested deeper than the stack could take apart
			error_case("FortyThousandDots", "[" + std::string(40'000, '.') + "]\n", "Unknown node ''"),
			// the whole text is parsed before the schema is looked at
			error_case(
				"SyntaxErrorAfterUnknownSection", "[Other]\nx=1\n[General]\nbAutosaveMode\n", "[line:4] '=' character not found in line")));

	// Names match with their case, and the dot in [General.Sub] makes Sub a node inside General.
	// That is why the error names 'Sub' alone, even where General has no section line of its own.
	INSTANTIATE_TEST_SUITE_P(Schema, ConfigRead,
		::testing::Values(error_case("ExtraKey", "[General]\nbAutosaveMode=1\nbExtra=0\n", "Unknown param 'bExtra'"),
			error_case("KeyInOtherCase", "[General]\nbautosavemode=1\n", "Unknown param 'bautosavemode'"),
			error_case("SectionInOtherCase", "[general]\nbAutosaveMode=1\n", "Unknown node 'general'"),
			error_case("ExtraSection", "[General]\nbAutosaveMode=1\n[Other]\nx=1\n", "Unknown node 'Other'"),
			error_case("EmptyExtraSection", "[General]\nbAutosaveMode=1\n[Other]\n", "Unknown node 'Other'"),
			error_case("SubSection", "[General]\nbAutosaveMode=1\n[General.Sub]\nx=1\n", "Unknown node 'Sub'"),
			error_case("EmptySubSection", "[General]\nbAutosaveMode=1\n[General.Sub]\n", "Unknown node 'Sub'"),
			error_case("SubSectionWithoutGeneral", "[General.Sub]\nbAutosaveMode=1\n", "Unknown node 'Sub'"),
			error_case("EmptyFile", "", kRootMissing), error_case("OnlyComments", "; nothing\n\n", kRootMissing),
			error_case("GeneralWithoutTheKey", "[General]\n", kKeyMissing),
			error_case("KeyOutsideAnySection", "bAutosaveMode=1\n", "Unknown param 'bAutosaveMode'"),
			error_case("KeyOutsideBesidesGeneral", "bAutosaveMode=1\n[General]\nbAutosaveMode=1\n", "Unknown param 'bAutosaveMode'")));

	// 64 MiB in the shapes that cost the most per byte: millions of entries,
	// read in one pass, each shape with the error it ends in.
	class ConfigReadLarge : public ::testing::TestWithParam<tools::ini::Shape>
	{};

	TEST_P(ConfigReadLarge, SixtyFourMiBOfEntriesEndInOneError)
	{
		const auto& shape = GetParam();
		// 64u << 20 is 67,108,864 bytes. The text is left out of the failure message, unlike in
		// ConfigRead, because of that size.
		EXPECT_EQ(read_outcome(tools::ini::make(shape, 64u << 20)), std::string("error: ") + shape.error);
	}

	// These names become part of the test names, so each shape's name must be unique and hold just
	// letters, digits and underscores.
	INSTANTIATE_TEST_SUITE_P(Shapes, ConfigReadLarge, ::testing::ValuesIn(tools::ini::kShapes),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// Sections before keys, sorted names, a known section finished before the
	// next name, missing entries last.
	INSTANTIATE_TEST_SUITE_P(Order, ConfigRead,
		::testing::Values(error_case("SectionSortedBeforeGeneral", "[General]\nbAutosaveMode=2\n[Alpha]\nx=1\n", "Unknown node 'Alpha'"),
			error_case("GeneralFinishedBeforeLaterSection", "[Zeta]\nx=1\n[General]\nbAutosaveMode=2\n",
				"Couldn't set parameter 'bAutosaveMode' value from '2'"),
			error_case("MissingKeyBeforeLaterSection", "[General]\n[Zeta]\nx=1\n", kKeyMissing),
			error_case("SubSectionBeforeKeys", "[General]\nbAutosaveMode=2\nzeta=1\n[General.Sub]\n", "Unknown node 'Sub'"),
			error_case("KeysInByteOrder", "[General]\nbAutosaveMode=2\nAlpha=1\n", "Unknown param 'Alpha'"),
			error_case(
				"ValueBeforeLaterKey", "[General]\nzeta=1\nbAutosaveMode=2\n", "Couldn't set parameter 'bAutosaveMode' value from '2'"),
			error_case("GeneralBeforeTopLevelKey", "x=1\n[General]\nbAutosaveMode=yes\n",
				"Couldn't set parameter 'bAutosaveMode' value from 'yes'"),
			error_case("UnknownKeyBeforeMissingKey", "[General]\nother=1\n", "Unknown param 'other'")));

	// Compares wide strings, not paths: path equality goes element by element and would not tell a
	// slash from a backslash.
	TEST(ConfigFilePath, JoinsTheFolderAndTurnsEverySlashIntoABackslash)
	{
		using Config::detail::file_path;
		EXPECT_EQ(file_path(L"C:\\Games\\Starfield", "Tervane").wstring(), L"C:\\Games\\Starfield\\Data\\SFSE\\plugins\\Tervane.ini");
		EXPECT_EQ(file_path(L"C:/Games/Starfield", "Tervane").wstring(), L"C:\\Games\\Starfield\\Data\\SFSE\\plugins\\Tervane.ini");
		// A folder that already ends in a backslash gets no second one.
		EXPECT_EQ(file_path(L"C:\\", "X").wstring(), L"C:\\Data\\SFSE\\plugins\\X.ini");
	}

	// A fresh folder per test, made current for the test's length.
	class ConfigFiles : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
			// The blank and the u-umlaut send every path through non-ASCII handling. The suite's
			// name is not part of the folder, so tests of ConfigFiles and ConfigLoad need
			// different names to keep their folders apart.
			_dir = fs::temp_directory_path() / L"tervane-unit" / (std::wstring(L"Spiel \u00FC ") + fs::path(info->name()).wstring());
			// A run that was cut short may have left files here, and a leftover INI would spoil
			// the missing-file tests.
			fs::remove_all(_dir);
			fs::create_directories(_dir);
			_previous = fs::current_path();
			fs::current_path(_dir);
		}

		void TearDown() override
		{
			// Leave the folder first, since Windows does not delete a process's current directory.
			// The error_code overload below keeps a failed removal from throwing.
			fs::current_path(_previous);
			std::error_code ec;
			fs::remove_all(_dir, ec);
		}

		// Where Load looks, with the unit program's own plugin name.
		fs::path ini() const { return Config::detail::file_path(_dir, "TervaneUnit"); }

		void write(std::string_view a_text) const
		{
			fs::create_directories(ini().parent_path());
			// Replaces earlier content. Binary mode keeps \r\n and \x1A as given, and the
			// temporary stream closes at the end of the statement, so the bytes are in the file
			// before it is read.
			std::ofstream(ini(), std::ios::binary) << a_text;
		}

		// In C++20 u8string returns char8_t text, which does not convert to std::string by itself.
		static std::string utf8(const fs::path& a_path)
		{
			const auto text = a_path.u8string();
			return { reinterpret_cast<const char*>(text.data()), text.size() };
		}

		static std::string read_file_outcome(const fs::path& a_path)
		{
			try {
				return Config::detail::read_file(a_path).bAutosaveMode ? "true" : "false";
			} catch (const std::exception& e) {
				return std::string("error: ") + e.what();
			}
		}

		fs::path _dir;
		fs::path _previous;
	};

	TEST_F(ConfigFiles, AMissingFileIsNamedInUtf8WithBackslashes)
	{
		EXPECT_EQ(read_file_outcome(ini()), "error: Config file " + utf8(ini()) + " doesn't exist");
		// The check above builds its expected text with utf8 too, so these two pin down that text:
		// u-umlaut as the bytes C3 BC, and no forward slash.
		EXPECT_NE(utf8(ini()).find("\\Spiel \xC3\xBC "), std::string::npos) << utf8(ini());
		EXPECT_EQ(utf8(ini()).find('/'), std::string::npos) << utf8(ini());
	}

	TEST_F(ConfigFiles, AFolderAtThePathIsNotARegularFile)
	{
		// Makes a folder bearing the INI's own name, so the path exists but cannot be read as a
		// file.
		fs::create_directories(ini());
		EXPECT_EQ(read_file_outcome(ini()), "error: Can't open config file " + utf8(ini()) + " which is not a regular file");
	}

	TEST_F(ConfigFiles, AFileHeldWithoutSharingCannotBeOpened)
	{
		write("[General]\nbAutosaveMode=1\n");
		// Share mode 0 makes further opens fail until the handle closes. The outcome is therefore
		// taken while it is held, and the handle is closed before the check and before TearDown
		// deletes the folder.
		const HANDLE held = ::CreateFileW(ini().c_str(), GENERIC_READ, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
		ASSERT_NE(held, INVALID_HANDLE_VALUE);
		const auto outcome = read_file_outcome(ini());
		::CloseHandle(held);
		EXPECT_EQ(outcome, "error: Can't open config file " + utf8(ini()) + " for reading");
	}

	TEST_F(ConfigFiles, AReadableFileGivesItsValue)
	{
		write("[General]\r\nbAutosaveMode=1\r\n");
		EXPECT_EQ(read_file_outcome(ini()), "true");
		write("[General]\r\nbAutosaveMode=0\r\n");
		EXPECT_EQ(read_file_outcome(ini()), "false");
	}

	// Windows text mode treats 0x1A as the end of the file. The key comes after it, so a reader
	// that stopped there would report the key missing instead of "true".
	TEST_F(ConfigFiles, ACtrlZDoesNotEndTheFile)
	{
		write("[General]\n; \x1A\nbAutosaveMode=1\n");
		EXPECT_EQ(read_file_outcome(ini()), "true");
	}

	// Load after the host layer has taken the plugin's name, with the default
	// logger swapped for one that keeps every line.
	class ConfigLoad : public ConfigFiles
	{
	protected:
		void SetUp() override
		{
			// Before the folder changes: Init opens the address library below
			// the program's own folder.
			SFSE::LoadInterface host{};
			host.queryInterface = [](std::uint32_t) -> void* { return nullptr; };
			host.queryPluginHandle = []() -> std::uint32_t { return 1; };
			SFSE::Init(&host);
			// ini() builds its path from this same name; if the two differed, write and Load would
			// use different files.
			ASSERT_EQ(SFSE::PluginName(), "TervaneUnit");
			ConfigFiles::SetUp();
			// Starts after Init, so lines() holds nothing that Init logged.
			_log.emplace();
			Config::bAutosaveMode = false;
		}

		void TearDown() override
		{
			_log.reset();
			Config::bAutosaveMode = false;
			ConfigFiles::TearDown();
		}

		std::vector<std::string> lines() const { return _log->lines(); }

		// Optional because the capture must begin partway through SetUp and end in TearDown, not
		// live as long as the fixture.
		std::optional<test::LogCapture> _log;
	};

	TEST_F(ConfigLoad, AValidFileSetsTheValueAndLogsNoError)
	{
		write("[General]\nbAutosaveMode=1\n");
		Config::Load();
		EXPECT_TRUE(Config::bAutosaveMode);
		EXPECT_EQ(lines(), std::vector<std::string>{ "D bAutosaveMode is: true" });
	}

	TEST_F(ConfigLoad, AMissingFileIsOneErrorLineAndTheValueStaysFalse)
	{
		Config::Load();
		EXPECT_FALSE(Config::bAutosaveMode);
		// The value is logged even after a failed read, behind the error. The extra parentheses
		// keep the macro from splitting its arguments at the comma inside the braces.
		EXPECT_EQ(lines(), (std::vector<std::string>{ "E Config file " + utf8(ini()) + " doesn't exist", "D bAutosaveMode is: false" }));
	}

	TEST_F(ConfigLoad, AFailedReadLeavesTheValueAlone)
	{
		write("[General]\nbAutosaveMode=1\nbAutosaveMode=0\n");
		// Differs from the false that SetUp leaves, so a Load that reset the value on failure
		// would show.
		Config::bAutosaveMode = true;
		Config::Load();
		EXPECT_TRUE(Config::bAutosaveMode);
		EXPECT_EQ(lines(), (std::vector<std::string>{ "E [line:3] duplicate key name", "D bAutosaveMode is: true" }));
	}
}
