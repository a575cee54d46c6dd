// Start-up through the host: the record, the interface queries, the
// listener, the log file and the fatal report, with the real DLL.

#include <ctime>
#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "Tervane/build.h"
#include "support/scenario.h"

namespace
{
	using test::Scenario;

	// Comparing the info messages and then the total line count leaves no room for a warning or
	// error: three info lines out of three lines.
	TEST(Startup, LogsNameAndVersionAndLoadReturnsTrue)
	{
		Scenario scenario;
		const auto r = scenario.run();
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_TRUE(r.printed("RegisterListener(handle 1, \"SFSE\") -> registered")) << r.dump();
		ASSERT_TRUE(r.logText) << r.dump();
		const std::vector<std::string> lines{ "Tervane v4.0.0.0", test::kStarted, "the save patches are written: a quick save makes a full save" };
		EXPECT_EQ(r.messages('I'), lines) << r.dump();
		EXPECT_EQ(r.log.size(), lines.size()) << r.dump();
	}

	// Gives today's local date in the form the log uses, such as 2031-04-09. That is ten
	// characters and a terminating null, so the 16-byte buffer is enough.
	std::string local_date()
	{
		const auto now = std::time(nullptr);
		std::tm local{};
		localtime_s(&local, &now);
		char text[16];
		std::strftime(text, sizeof(text), "%Y-%m-%d", &local);
		return text;
	}

	// One platform and the game text its log must show. The text is compared whole with what
	// stands between "game " and ", build".
	struct StartedCase
	{
		const char* name;
		std::vector<std::wstring> args;
		const char* shown;
	};

	// GoogleTest finds this through the argument's namespace, so it must stay beside the type.
	// Without it a failure would show the parameter as raw bytes.
	void PrintTo(const StartedCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	// Holds no state; it ties the parameter type to TEST_P and gives the suite name that
	// INSTANTIATE_TEST_SUITE_P refers to.
	class StartedLine : public ::testing::TestWithParam<StartedCase>
	{};

	// Right after the version line: this start's local date and time (those
	// of the line itself), the game's version and platform, and the build.
	TEST_P(StartedLine, NamesThisStartTheGameAndTheBuild)
	{
		const auto& c = GetParam();
		Scenario scenario;
		// The date is read on both sides of the run, because the run may cross midnight and either
		// day is then right.
		const auto before = local_date();
		const auto r = scenario.run(c.args);
		const auto after = local_date();
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		ASSERT_GE(r.log.size(), 2u) << r.dump();
		EXPECT_EQ(r.log[0].message, "Tervane v4.0.0.0") << r.dump();

		// Groups 1 to 3 are the line's own time, 4 is the date in the text, 5 to 7 the time in the
		// text, 8 the game and 9 the build. The checks below use these numbers, so a new group
		// must not shift them.
		static const std::regex started(
			R"(^\[(\d\d):(\d\d):(\d\d)\.\d\d\d\] \[ *\d+ *\] \[I\] started (\d{4}-\d\d-\d\d) (\d\d):(\d\d):(\d\d), game (.*), build (.*)$)");
		std::smatch m;
		const auto& line = r.log[1].raw;
		ASSERT_TRUE(std::regex_match(line, m, started)) << line;
		EXPECT_TRUE(m[4] == before || m[4] == after) << line << "\ntoday: " << before;
		// The text's time is read just before the line's own.
		const auto seconds = [&](int a_first) { return std::stoi(m[a_first]) * 3600 + std::stoi(m[a_first + 1]) * 60 + std::stoi(m[a_first + 2]); };
		const auto behind = (seconds(1) - seconds(5) + 86400) % 86400;
		EXPECT_LE(behind, 1) << line;
		EXPECT_EQ(m[8].str(), c.shown) << line;
		EXPECT_EQ(m[9].str(), TERVANE_BUILD) << line;
		// Accepts 4.0.0, 4.0.0+1a2b3c4 and 4.0.0+1a2b3c4.dirty; the dirty mark is allowed only
		// after the seven hex digits. This checks the form, which the comparison with the macro
		// alone would not.
		EXPECT_TRUE(std::regex_match(m[9].str(), std::regex(R"(4\.0\.0(\+[0-9a-f]{7}(\.dirty)?)?)"))) << line;
	}

	INSTANTIATE_TEST_SUITE_P(Platforms, StartedLine,
		::testing::Values(StartedCase{ "MicrosoftStore", {}, "1.7.23.0 (Microsoft Store)" },
			StartedCase{ "Steam", { L"--steam" }, "1.7.23.0 (Steam)" }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	struct QueryCase
	{
		const char* name;
		std::vector<std::wstring> args;
		// How many out-of-date warnings the run must log, one for each interface given as too new.
		std::size_t warnings;
	};

	void PrintTo(const QueryCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class InterfaceQueries : public ::testing::TestWithParam<QueryCase>
	{};

	// Every interface is asked for once; a record newer than the plugin knows
	// costs one warning and is used all the same.
	TEST_P(InterfaceQueries, WarnOnceForEachRecordNewerThanKnown)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto r = scenario.run(c.args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_EQ(r.count_output("QueryPluginHandle"), 1u) << r.dump();
		for (int id = 1; id <= 4; ++id) {
			EXPECT_EQ(r.count_output("QueryInterface(" + std::to_string(id) + ")"), 1u) << r.dump();
		}
		// Builds a list of that many equal lines, so a count of 0 means no warning of any kind.
		// The text names no interface, so only the number can tell the cases apart.
		EXPECT_EQ(r.messages('W'), std::vector<std::string>(c.warnings, "interface definition is out of date")) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
	}

	// Menu is known up to version 2, the others up to 1. Older or absent records cost no warning.
	// 4294967295 is the largest 32-bit value: a signed comparison would read it as -1 and give
	// three warnings instead of four. A missing messaging interface is not listed, because it logs
	// an error and this test expects none.
	INSTANTIATE_TEST_SUITE_P(Versions, InterfaceQueries,
		::testing::Values(QueryCase{ "known_versions", {}, 0 },
			QueryCase{ "older_versions", { L"--messaging=0", L"--trampoline=0", L"--menu=1", L"--task=0" }, 0 },
			QueryCase{ "messaging_2", { L"--messaging=2" }, 1 }, QueryCase{ "trampoline_2", { L"--trampoline=2" }, 1 },
			QueryCase{ "menu_2_is_known", { L"--menu=2" }, 0 }, QueryCase{ "menu_3", { L"--menu=3" }, 1 },
			QueryCase{ "task_2", { L"--task=2" }, 1 },
			QueryCase{ "all_newer", { L"--messaging=2", L"--trampoline=2", L"--menu=3", L"--task=4294967295" }, 4 },
			QueryCase{ "no_trampoline", { L"--trampoline=none" }, 0 },
			QueryCase{ "no_menu_no_task", { L"--menu=none", L"--task=none" }, 0 }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	TEST(Startup, OutOfDateMessagingInterfaceStillRegistersTheListener)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--messaging=2" });
		EXPECT_TRUE(r.printed("RegisterListener(handle 1, \"SFSE\") -> registered")) << r.dump();
	}

	// A refusal does not fail the load: the host still gets true, and the error line is the only
	// sign in the log.
	TEST(Startup, RefusedListenerIsOneErrorLineAndLoadStillReturnsTrue)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--refuse-listener" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_EQ(r.messages('E'), std::vector<std::string>{ "Failed to register messaging listener for SFSE" }) << r.dump();
	}

	TEST(Startup, MissingMessagingInterfaceIsOneErrorLineAndNoRegistration)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--messaging=none" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		// The text has no arguments or result, so a refused attempt to register would fail this as
		// well as a successful one.
		EXPECT_FALSE(r.printed("RegisterListener")) << r.dump();
		EXPECT_EQ(r.messages('E'), std::vector<std::string>{ "the host gives no messaging interface; the save hooks are not installed" })
			<< r.dump();
	}

	TEST(Log, LinesFollowThePatternWithCentredThreadIdAndCrLfEndings)
	{
		Scenario scenario;
		const auto r = scenario.run();
		ASSERT_TRUE(r.logText) << r.dump();
		const auto& text = *r.logText;
		ASSERT_FALSE(text.empty());
		ASSERT_TRUE(text.ends_with("\r\n"));
		// Visits each line feed and looks at the character before it. The test for nl > 0 comes
		// first, so a line feed at the very start fails instead of reading before the text.
		for (std::size_t nl = text.find('\n'); nl != std::string::npos; nl = text.find('\n', nl + 1)) {
			ASSERT_TRUE(nl > 0 && text[nl - 1] == '\r') << "a line break without CR at " << nl;
		}

		// The blanks on each side of the thread id are groups of their own, 5 and 7, so that the
		// padding can be measured below.
		static const std::regex line(R"(^\[(\d\d):(\d\d):(\d\d)\.(\d\d\d)\] \[( *)(\d+)( *)\] \[I\] Tervane v4\.0\.0\.0$)");
		std::smatch m;
		const auto& first = r.log.at(0).raw;
		ASSERT_TRUE(std::regex_match(first, m, line)) << first;
		EXPECT_LT(std::stoi(m[1]), 24);
		EXPECT_LT(std::stoi(m[2]), 60);
		// 60 is let through because the C library's time fields allow a leap second.
		EXPECT_LT(std::stoi(m[3]), 61);
		// Centred in five: the odd blank goes to the right; long ids are whole.
		const auto digits = m[6].length();
		// Id 12 needs 3 blanks, 1 left and 2 right; id 1234 needs 1, which goes right; an id of
		// six digits gets none.
		const auto pad = digits < 5 ? 5 - digits : 0;
		EXPECT_EQ(static_cast<std::size_t>(m[5].length()), pad / 2) << first;
		EXPECT_EQ(static_cast<std::size_t>(m[7].length()), pad - pad / 2) << first;
	}

	TEST(Log, DebugRecordsReachNeitherTheFileNorTheDebugger)
	{
		Scenario scenario;
		const auto r = scenario.run_debugged();
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		ASSERT_TRUE(r.logText) << r.dump();
		for (const auto& l : r.log) {
			EXPECT_NE(l.level, 'D') << l.raw;
		}
		// With no debugger output at all, the loop below would pass without checking anything.
		ASSERT_FALSE(r.debugOutput.empty()) << r.dump();
		for (const auto& d : r.debugOutput) {
			EXPECT_EQ(d.find("] [D] "), std::string::npos) << d;
		}
	}

	TEST(Log, AnAttachedDebuggerReceivesTheSameFormattedLines)
	{
		Scenario scenario;
		const auto r = scenario.run_debugged();
		ASSERT_TRUE(r.logText) << r.dump();
		// At least the start-up line, or two empty outputs would agree.
		ASSERT_FALSE(r.log.empty()) << r.dump();
		std::vector<std::string> fromDebugger;
		for (const auto& d : r.debugOutput) {
			// Keeps the strings with the bracketed log prefix, so other debugger output does not
			// disturb the comparison.
			if (d.find("] [") != std::string::npos) {
				fromDebugger.push_back(d);
			}
		}
		std::vector<std::string> fromFile;
		for (const auto& l : r.log) {
			// The raw line is held without its ending, while the debugger gets the ending too, so
			// it is put back here. The comparison then covers order and number as well as text.
			fromFile.push_back(l.raw + "\r\n");
		}
		EXPECT_EQ(fromDebugger, fromFile);
	}

	TEST(Log, ASecondStartLeavesOnlyTheNewRunInTheFile)
	{
		Scenario scenario;
		scenario.keepLog = true;
		// This first run logs an error line that the second cannot produce. If the second start
		// appended to the file, the count of two below would be exceeded.
		scenario.run({ L"--refuse-listener" });
		const auto r = scenario.run({ L"--messages=" });
		ASSERT_TRUE(r.logText) << r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted })) << r.dump();
		EXPECT_EQ(r.log.size(), 2u) << r.dump();
	}

	TEST(Log, AFileThatCannotBeOpenedLeavesTheDebuggerOutputAndStartUpGoesOn)
	{
		Scenario scenario;
		const auto blocked = test::log_dir() / L"Tervane.log";
		std::filesystem::remove_all(blocked);
		// Opening a folder as a file for writing fails, which gives the error without touching
		// access rights.
		std::filesystem::create_directories(blocked);  // a folder where the file should be

		scenario.keepLog = true;
		const auto r = scenario.run_debugged();
		// Removed before the first assertion, since a failed ASSERT leaves the test at once and
		// the folder would then block the log of later tests.
		std::filesystem::remove_all(blocked);

		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_TRUE(r.printed("RegisterListener(handle 1, \"SFSE\") -> registered")) << r.dump();
		std::size_t errors = 0;
		bool versionLine = false;
		for (const auto& d : r.debugOutput) {
			// Both parts must be in the same string, so the error has to name the log file.
			if (d.find("] [E] Failed opening file ") != std::string::npos && d.find("Tervane.log") != std::string::npos) {
				++errors;
			}
			versionLine = versionLine || d.find("] [I] Tervane v4.0.0.0") != std::string::npos;
		}
		EXPECT_EQ(errors, 1u) << r.dump();
		EXPECT_TRUE(versionLine) << r.dump();
	}

	TEST(Fatal, NullLoadInterfaceShowsTheLocatedMessageAndEndsWithCodeOne)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--null-interface" });
		EXPECT_EQ(r.exitCode, 1u) << r.dump();
		ASSERT_TRUE(r.box) << r.dump();
		EXPECT_EQ(r.box->caption, "Tervane.dll");
		EXPECT_EQ(r.box->style, 0u);
		EXPECT_TRUE(std::regex_match(r.box->text, std::regex(R"(SFSE/API\.cpp\(\d+\): interface is null)"))) << r.box->text;
		// The text stops before the result, so a return of either true or false would be caught.
		EXPECT_FALSE(r.printed("SFSEPlugin_Load -> ")) << "the load returned after a fatal report\n" << r.dump();
		// Made before start-up sets the log up, it still makes this start's log.
		ASSERT_TRUE(r.logText) << r.dump();
		// One line in all: the version line is not there, so the fatal report came before normal
		// start-up logging.
		ASSERT_EQ(r.log.size(), 1u) << r.dump();
		EXPECT_EQ(r.log[0].level, 'C') << r.dump();
		EXPECT_EQ(r.log[0].message, "interface is null") << r.dump();
	}

	TEST(Fatal, CaptionIsTheDllsOwnFileName)
	{
		Scenario scenario;
		// A changed name, with a blank in it, shows that the caption comes from the loaded file
		// and is not a fixed text.
		const auto copy = scenario.dir() / L"Renamed Plugin.dll";
		std::filesystem::copy_file(test::plugin_dll(), copy);
		const auto r = scenario.run({ L"--null-interface" }, copy);
		EXPECT_EQ(r.exitCode, 1u) << r.dump();
		ASSERT_TRUE(r.box) << r.dump();
		EXPECT_EQ(r.box->caption, "Renamed Plugin.dll");
	}

	TEST(Simulator, HelpPrintsTheUsageAndLoadsNothing)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--help" });
		EXPECT_EQ(r.exitCode, 0u) << r.dump();
		ASSERT_FALSE(r.output.empty()) << r.dump();
		EXPECT_EQ(r.output.front(), "usage: tervane-sim [options] PLUGIN.dll") << r.dump();
		EXPECT_TRUE(r.printed("  --refuse-protect=S")) << r.dump();
		EXPECT_FALSE(r.printed("host: loading")) << r.dump();
		// No log file is a second sign, besides the missing "host: loading" line, that the plugin
		// never ran.
		EXPECT_FALSE(r.logText) << r.dump();
	}

	// Started by hand in the source tree, the game's files must not land there.
	TEST(Simulator, StartedInTheSourceTreeWritesTheGamesFilesElsewhere)
	{
		Scenario scenario;
		// The folder must be gone before the run, or its absence at the end would prove nothing
		// about where the files went.
		scenario.remove(L"Data");
		// These two files make the scenario's folder look like the source tree to the simulator;
		// their paths matter here, and the second is even empty.
		scenario.write(L"CMakeLists.txt", "project(Tervane)\n");
		scenario.write(L"sim/game.S", "");
		const auto r = scenario.run({ L"--quicksave=0x2A" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("host: started in the source tree: the game's files go to ")) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_TRUE(r.printed("quicksave(0x2A) -> 147915(")) << r.dump();
		EXPECT_FALSE(std::filesystem::exists(scenario.dir() / L"Data")) << r.dump();
	}
}
