/*
 * Runs the simulated game once for each state of the plugin's settings file and checks what the
 * player would get. Each case puts a text, a folder or nothing at the file's path, starts the
 * simulator with one quick save, and compares the logged error lines with the expected ones. Where
 * an error is expected, the quick save must still come out as a full save, which shows that a bad
 * file never stops start-up. A last test does the same with a huge section name.
 */
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace
{
	using test::Scenario;

	constexpr auto kIni = L"Data/SFSE/plugins/Tervane.ini";

	// The file as the plugin names it: below its current directory, all
	// backslashes, in UTF-8.
	std::string ini_path(const Scenario& a_scenario)
	{
		// The joined path keeps the forward slashes of kIni, so they are turned here to match the
		// text in the log.
		auto path = (a_scenario.dir() / kIni).wstring();
		for (auto& c : path) {
			if (c == L'/') {
				c = L'\\';
			}
		}
		return test::narrow(path);
	}

	std::string repeated(std::string_view a_text, std::size_t a_times)
	{
		std::string out;
		for (std::size_t i = 0; i < a_times; ++i) {
			out += a_text;
		}
		return out;
	}

	struct SimCase
	{
		const char* name;
		std::optional<std::string> text;  // none: no file at all
		bool folder;                      // a folder where the file belongs
		std::string error;                // with {path} for the file's path; empty for none
	};

	// GoogleTest finds this by the argument's type, so it must stay in the namespace of SimCase;
	// failures then show the name, not the raw object.
	void PrintTo(const SimCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class ConfigInGame : public ::testing::TestWithParam<SimCase>
	{};

	TEST_P(ConfigInGame, FileGivesOneErrorLineOrNoneAndStartUpGoesOn)
	{
		const auto& c = GetParam();
		Scenario scenario;
		// Clears the path first, so that "NoFile" really has none and a folder can take its place.
		scenario.remove(kIni);
		if (c.folder) {
			std::filesystem::create_directories(scenario.dir() / kIni);
		} else if (c.text) {
			scenario.write(kIni, *c.text);
		}
		const auto r = scenario.run({ L"--quicksave=0x2A" });

		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		std::vector<std::string> expected;
		if (!c.error.empty()) {
			auto error = c.error;
			if (const auto at = error.find("{path}"); at != std::string::npos) {
				// 6 is the length of "{path}".
				error.replace(at, 6, ini_path(scenario));
			}
			expected.push_back(error);
		}
		// Compares the whole list, so a second error line fails the case as surely as a missing
		// one.
		EXPECT_EQ(r.messages('E'), expected) << r.dump();
		if (!expected.empty()) {
			// The default: a full save.
			EXPECT_TRUE(r.printed("quicksave(0x2A) -> 147915(0x2A, ")) << r.dump();
		}
		ASSERT_TRUE(r.logText) << r.dump();
		EXPECT_EQ(r.logText->find("bAutosaveMode is:"), std::string::npos) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Files, ConfigInGame,
		::testing::Values(SimCase{ "NoFile", std::nullopt, false, "Config file {path} doesn't exist" },
			SimCase{ "FolderAtThePath", std::nullopt, true, "Can't open config file {path} which is not a regular file" },
			SimCase{ "One", "[General]\r\nbAutosaveMode=1\r\n", false, "" }, SimCase{ "Zero", "[General]\nbAutosaveMode=0\n", false, "" },
			SimCase{ "Yes", "[General]\nbAutosaveMode=yes\n", false, "Couldn't set parameter 'bAutosaveMode' value from 'yes'" },
			SimCase{ "ExtraSection", "[General]\nbAutosaveMode=1\n[Other]\n", false, "Unknown node 'Other'" },
			SimCase{ "EmptyFile", "", false, "Root node: Node 'General' is missing." },
			SimCase{ "SyntaxError", "[General]\nbAutosaveMode\n", false, "[line:2] '=' character not found in line" },
			// Names nested deeper than the stack could take apart.
			SimCase{ "FortyThousandDots", "[" + std::string(40'000, '.') + "]\n", false, "Unknown node ''" },
			SimCase{ "GeneralTwentyThousandLevelsDeep",
				"[General" + repeated(".a", 20'000) + "]\nbAutosaveMode=1\n[General]\nbAutosaveMode=1\n", false, "Unknown node 'a'" }));

	// Made in the test, not with the table: every test of this program
	// would carry 64 MiB.
	TEST(ConfigInGameLarge, ASixtyFourMiBNameIsOneErrorLineAndTheDefault)
	{
		Scenario scenario;
		// 64u << 20 is 67,108,864 dots.
		scenario.write(kIni, "[" + std::string(64u << 20, '.') + "]\n");
		const auto r = scenario.run({ L"--quicksave=0x2A" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_EQ(r.messages('E'), std::vector<std::string>{ "Unknown node ''" }) << r.dump();
		EXPECT_TRUE(r.printed("quicksave(0x2A) -> 147915(0x2A, ")) << r.dump();
	}
}
