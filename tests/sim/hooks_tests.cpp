// The save hooks through the host and the game with the real DLL: what the
// type-0 message writes into the game's code, where a quick save and the
// second routine's call end up, and the failures that stop either.

#include <algorithm>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scenario.h"
#include "support/transcript_lines.h"

namespace
{
	using test::actions;
	using test::floats;
	using test::four;
	using test::game_lines;
	using test::Scenario;
	using test::SimResult;
	using test::sites;
	using test::six;

	// What the simulator's game functions return.
	constexpr auto kFullSave = "147915(0x123456789ABCDEF0, 0x0, -1, 0x0) = 0x1479150000000003";
	constexpr auto kAutosave = "147827(0x123456789ABCDEF0) = 0x1478270000000002";
	constexpr auto kWrittenFull = "the save patches are written: a quick save makes a full save";
	constexpr auto kWrittenAutosave = "the save patches are written: a quick save makes an autosave";
	constexpr auto kSavedFull = "quick save made a full save";
	constexpr auto kSavedAutosave = "quick save made an autosave";
	constexpr auto kSaveWriter = "save_writer(0x123456789ABCDEF0) = 0x5A7E000000000001";
	constexpr auto kAlternate = "147756() = 0x1477560000000004";
	constexpr auto kCallee = " = 0xCA11EE0000000005";
	const std::wstring kQuickSave = L"--quicksave=0x123456789ABCDEF0";

	std::optional<std::uint64_t> branch_pool(const SimResult& a_result)
	{
		const std::regex pattern(R"(.*AllocateTrampolineMemory\(handle 1, 32\) -> branch pool at 0x([0-9a-fA-F]+))");
		for (const auto& line : a_result.output) {
			std::smatch m;
			if (std::regex_match(line, m, pattern)) {
				return std::stoull(m[1], nullptr, 16);
			}
		}
		return std::nullopt;
	}

	struct PatchedSites
	{
		std::uint64_t stub1{};
		std::string destination1;
		std::uint64_t stub3{};
		std::string destination3;
	};

	// Sites 1 and 3 as installation leaves them: a call to a 14-byte
	// absolute-jump stub whose destination lies in the plugin.
	void expect_installed(const SimResult& a_result, PatchedSites& a_out)
	{
		const auto before = sites(a_result, "before");
		const auto after = sites(a_result, "after");
		ASSERT_EQ(after.size(), 3u) << a_result.dump();
		const std::regex call(
			R"(E8( [0-9A-F]{2}){4} \(protection (0x[0-9A-F]+)\), call to stub at 0x([0-9A-F]+): FF 25 00 00 00 00( [0-9A-F]{2}){8}, jump to 0x[0-9A-F]+ \(Tervane\.dll\+(0x[0-9A-F]+)\))");
		std::smatch m;
		ASSERT_TRUE(std::regex_match(after.at(1), m, call)) << after.at(1);
		a_out.stub1 = std::stoull(m[3], nullptr, 16);
		a_out.destination1 = m[5];
		ASSERT_TRUE(std::regex_match(after.at(3), m, call)) << after.at(3);
		a_out.stub3 = std::stoull(m[3], nullptr, 16);
		a_out.destination3 = m[5];
		EXPECT_NE(a_out.destination1, a_out.destination3);

		const auto protection = before.at(2).substr(before.at(2).find(" (protection"));
		EXPECT_EQ(after.at(2), "90 90 90 90 90 90 90 90 90" + protection) << a_result.dump();
	}

	TEST(SaveHooks, TypeZeroWritesTheThreeSitesThroughStubsInTheBranchPool)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--dump-sites" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();

		const auto before = sites(r, "before");
		ASSERT_EQ(before.size(), 3u) << r.dump();
		EXPECT_TRUE(before.at(1).ends_with("call to save_writer")) << before.at(1);
		EXPECT_TRUE(before.at(3).ends_with("call to callee")) << before.at(3);

		PatchedSites patched;
		ASSERT_NO_FATAL_FAILURE(expect_installed(r, patched));
		const auto pool = branch_pool(r);
		ASSERT_TRUE(pool) << r.dump();
		// One stub per destination, in the order the sites are written.
		EXPECT_EQ(patched.stub1, *pool);
		EXPECT_EQ(patched.stub3, *pool + 14);
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
	}

	struct MessageCase
	{
		const char* name;
		std::wstring messages;
	};

	void PrintTo(const MessageCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class OtherMessages : public ::testing::TestWithParam<MessageCase>
	{};

	TEST_P(OtherMessages, LeaveTheGameUnchanged)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--messages=" + GetParam().messages, L"--dump-sites", kQuickSave, L"--filter=16" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const auto before = sites(r, "before");
		ASSERT_EQ(before.size(), 3u) << r.dump();
		EXPECT_EQ(sites(r, "after"), before) << r.dump();
		const std::vector<std::string> expected{
			std::string("quicksave(0x123456789ABCDEF0) -> ") + kSaveWriter,
			std::string("filter(0x1111, 0x10, 0x3333, 0x4444) -> callee(0x1111, 0x10, 0x3333, 0x4444)") + kCallee
				+ "; nine bytes wrote the marker",
		};
		EXPECT_EQ(actions(r), expected) << r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted })) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Types, OtherMessages,
		::testing::Values(MessageCase{ "None", L"" }, MessageCase{ "One", L"1" }, MessageCase{ "SeveralOthers", L"1,2,7,4294967295" }));

	// A repeated installation would take FilterCall's own stub as the call to
	// forward to, and the forwarded call would never reach the game.
	TEST_P(OtherMessages, AroundARepeatedTypeZeroInstallOnce)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--messages=0," + GetParam().messages + (GetParam().messages.empty() ? L"0" : L",0"),
			L"--dump-sites", L"--filter=17", L"--filter=16" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		PatchedSites patched;
		ASSERT_NO_FATAL_FAILURE(expect_installed(r, patched));
		const std::vector<std::string> expected{
			std::string("filter(0x1111, 0x11, 0x3333, 0x4444) -> callee(0x1111, 0x11, 0x3333, 0x4444)") + kCallee
				+ "; nine bytes left no marker",
			std::string("filter(0x1111, 0x10, 0x3333, 0x4444) -> ") + kAlternate + "; nine bytes left no marker",
		};
		EXPECT_EQ(actions(r), expected) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
		// Installed once: one line, though type 0 came more than once.
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted, kWrittenFull })) << r.dump();
	}

	struct SaveCase
	{
		const char* name;
		std::optional<std::string> ini;  // none: no file
		const char* reached;
		std::size_t errors;   // the configuration's own error line
		const char* written;  // the info line after installation
		const char* saved;    // the info line after each quick save
	};

	void PrintTo(const SaveCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class QuickSave : public ::testing::TestWithParam<SaveCase>
	{};

	TEST_P(QuickSave, ReachesTheSaveTheSettingChooses)
	{
		const auto& c = GetParam();
		Scenario scenario;
		scenario.remove(Scenario::kIniPath);
		if (c.ini) {
			scenario.write(Scenario::kIniPath, *c.ini);
		}
		const auto r = scenario.run({ kQuickSave, kQuickSave });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const auto line = std::string("quicksave(0x123456789ABCDEF0) -> ") + c.reached;
		EXPECT_EQ(actions(r), std::vector<std::string>(2, line)) << r.dump();
		EXPECT_EQ(r.messages('E').size(), c.errors) << r.dump();
		// One line for each save, once the game's save has returned.
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted, c.written, c.saved, c.saved })) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Settings, QuickSave,
		::testing::Values(SaveCase{ "NoFile", std::nullopt, kFullSave, 1, kWrittenFull, kSavedFull },
			SaveCase{ "Zero", "[General]\nbAutosaveMode=0\n", kFullSave, 0, kWrittenFull, kSavedFull },
			SaveCase{ "One", "[General]\nbAutosaveMode=1\n", kAutosave, 0, kWrittenAutosave, kSavedAutosave },
			SaveCase{ "Invalid", "[General]\nbAutosaveMode=2\n", kFullSave, 1, kWrittenFull, kSavedFull }));

	// The disk fills once the patches are written: neither save is lost or
	// changed, the game goes on, and the log keeps what it wrote before.
	TEST(QuickSave, IsMadeWhenItsLogLineCannotBeWritten)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--also-load=" + (test::bin_dir() / L"Full-disk.dll").wstring(), kQuickSave, kQuickSave });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		ASSERT_TRUE(r.printed("Full-disk: Tervane.dll's writes now fail as on a full disk")) << r.dump();
		EXPECT_EQ(actions(r), std::vector<std::string>(2, std::string("quicksave(0x123456789ABCDEF0) -> ") + kFullSave)) << r.dump();
		EXPECT_TRUE(r.printed("host: plugin Full-disk.dll")) << r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted, kWrittenFull })) << r.dump();
	}

	struct FilterCase
	{
		const char* name;
		std::vector<std::wstring> args;
		std::vector<std::string> reached;
	};

	void PrintTo(const FilterCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class FilteredCall : public ::testing::TestWithParam<FilterCase>
	{};

	// The nine bytes before the call are no-operations now, so the mark the
	// game's own instruction leaves is missing.
	TEST_P(FilteredCall, SixteenGoesTo147756AndEverythingElseOnUnchanged)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto r = scenario.run(c.args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		std::vector<std::string> expected;
		for (const auto& reached : c.reached) {
			expected.push_back(reached + "; nine bytes left no marker");
		}
		EXPECT_EQ(actions(r), expected) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Arguments, FilteredCall,
		::testing::Values(FilterCase{ "Fifteen", { L"--filter=15" }, { "filter" + four("0xF") + " -> callee" + four("0xF") + kCallee } },
			FilterCase{ "Sixteen", { L"--filter=16", L"--filter=16" },
				{ "filter" + four("0x10") + " -> " + kAlternate, "filter" + four("0x10") + " -> " + kAlternate } },
			FilterCase{ "Seventeen", { L"--filter=17" }, { "filter" + four("0x11") + " -> callee" + four("0x11") + kCallee } },
			FilterCase{ "LowHalfSixteen", { L"--filter=0x100000010" }, { "filter" + four("0x100000010") + " -> " + kAlternate } },
			FilterCase{ "UpperHalfForwarded", { L"--filter=0xFFFFFFFF00000011" },
				{ "filter" + four("0xFFFFFFFF00000011") + " -> callee" + four("0xFFFFFFFF00000011") + kCallee } },
			FilterCase{ "SixIntegers", { L"--filter6=15", L"--filter6=16" },
				{ "filter6" + six("0xF") + " -> callee" + six("0xF") + kCallee, "filter6" + six("0x10") + " -> " + kAlternate } },
			FilterCase{ "FloatingPoint", { L"--filter-float=17", L"--filter-float=16" },
				{ "filter_float" + floats("0x11") + " -> callee" + floats("0x11") + kCallee,
					"filter_float" + floats("0x10") + " -> " + kAlternate } }));

	struct StubBlockCase
	{
		const char* name;
		std::vector<std::wstring> args;
		const char* protection;
	};

	void PrintTo(const StubBlockCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class StubBlock : public ::testing::TestWithParam<StubBlockCase>
	{};

	// Tervane's own block is never writable and executable at once; the
	// host's pool is shared with other plugins and stays as the host made it.
	TEST_P(StubBlock, AfterInstallationHasTheProtectionItsOwnerChose)
	{
		const auto& c = GetParam();
		auto args = c.args;
		args.insert(args.end(), { L"--dump-sites", kQuickSave, L"--filter=16", L"--filter=15" });
		Scenario scenario;
		const auto r = scenario.run(args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		PatchedSites patched;
		ASSERT_NO_FATAL_FAILURE(expect_installed(r, patched));
		const auto lines = game_lines(r);
		for (const auto* site : { "site 1 after stub protection: ", "site 3 after stub protection: " }) {
			EXPECT_NE(std::find(lines.begin(), lines.end(), std::string(site) + c.protection), lines.end()) << site << "\n" << r.dump();
		}
		const std::vector<std::string> expected{
			std::string("quicksave(0x123456789ABCDEF0) -> ") + kFullSave,
			"filter" + four("0x10") + " -> " + kAlternate + "; nine bytes left no marker",
			"filter" + four("0xF") + " -> callee" + four("0xF") + kCallee + "; nine bytes left no marker",
		};
		EXPECT_EQ(actions(r), expected) << r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted, kWrittenFull, kSavedFull })) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Owners, StubBlock,
		::testing::Values(StubBlockCase{ "OwnBlockExecuteRead", { L"--no-branch-pool" }, "0x20" },
			StubBlockCase{ "HostsPoolAsGiven", {}, "0x40" }));

	struct UnexpectedSiteCase
	{
		const char* name;
		std::wstring option;
		int corrupted;  // the site that holds no call, 0 for none
		const char* error;
	};

	void PrintTo(const UnexpectedSiteCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class UnexpectedSite : public ::testing::TestWithParam<UnexpectedSiteCase>
	{};

	// As after a game update that moved the code under the same identifier,
	// or with an address library that does not fit the game.
	TEST_P(UnexpectedSite, PatchesNothingAndLogsOneErrorLine)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto r = scenario.run({ c.option, L"--dump-sites", kQuickSave, L"--filter=16" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const auto before = sites(r, "before");
		ASSERT_EQ(before.size(), 3u) << r.dump();
		if (c.corrupted) {
			EXPECT_TRUE(before.at(c.corrupted).starts_with("48 89 C8 66 90 ")) << before.at(c.corrupted);
		}
		EXPECT_EQ(sites(r, "after"), before) << r.dump();
		EXPECT_EQ(r.messages('E'), std::vector<std::string>{ c.error }) << r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted })) << r.dump();

		// The game's own code runs: the corrupted site's stand-in returns the
		// routine's first argument.
		const std::vector<std::string> expected{
			"quicksave(0x123456789ABCDEF0) -> " + (c.corrupted == 1 ? std::string("no game function = 0x123456789ABCDEF0") : kSaveWriter),
			"filter" + four("0x10") + " -> " + (c.corrupted == 3 ? "no game function = 0x1111" : "callee" + four("0x10") + kCallee)
				+ "; nine bytes wrote the marker",
		};
		EXPECT_EQ(actions(r), expected) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Sites, UnexpectedSite,
		::testing::Values(UnexpectedSiteCase{ "QuickSaveHoldsNoCall", L"--corrupt-site=1", 1,
							  "147941+216 holds 0x48 where a call (0xE8) belongs; the save patches are not written" },
			UnexpectedSiteCase{ "FilteredCallHoldsNoCall", L"--corrupt-site=3", 3,
				"167005+203 holds 0x48 where a call (0xE8) belongs; the save patches are not written" },
			UnexpectedSiteCase{ "QuickSaveOutsideCode", L"--misplace-id=147941", 0,
				"147941+216 lies outside the game's executable code; the save patches are not written" },
			UnexpectedSiteCase{ "SecondRoutineOutsideCode", L"--misplace-id=167005", 0,
				"167005+203 lies outside the game's executable code; the save patches are not written" }));

	struct MissingCase
	{
		const char* name;
		std::uint64_t id;
		const wchar_t* autosaveMode;
		std::vector<std::wstring> args;
	};

	void PrintTo(const MissingCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class MissingIdentifier : public ::testing::TestWithParam<MissingCase>
	{};

	// Every identifier the save path needs is resolved at installation, so a
	// missing one ends the start there, before a save is loaded, and never a
	// game thread's save or call later.
	TEST_P(MissingIdentifier, EndsTheStartAtInstallationWithTheReportNamingItAndWritesNothing)
	{
		const auto& c = GetParam();
		Scenario scenario;
		auto args = c.args;
		args.push_back(std::wstring(L"--ini=") + c.autosaveMode);
		args.push_back(L"--omit-id=" + std::to_wstring(c.id));
		args.push_back(L"--dump-sites");
		const auto r = scenario.run(args);
		EXPECT_EQ(r.exitCode, 1u) << r.dump();
		ASSERT_TRUE(r.box) << r.dump();
		const auto message = "Failed to find the id within the address library: " + std::to_string(c.id)
			+ "\nCompiled IDDatabase version: 2\nThis means this script extender plugin is incompatible with the address library for this "
			  "version of the game, and thus does not support it.";
		std::smatch m;
		ASSERT_TRUE(std::regex_match(r.box->text, m, std::regex(R"(REL/ID\.cpp\(\d+\): ([\s\S]*))"))) << r.box->text;
		EXPECT_EQ(m[1], message);
		// This start's lines, the report last (its further lines carry no level).
		EXPECT_EQ(r.messages('C'), std::vector<std::string>{ message.substr(0, message.find('\n')) }) << r.dump();
		std::vector<test::LogLine> lines;
		std::copy_if(r.log.begin(), r.log.end(), std::back_inserter(lines), [](const test::LogLine& a_line) { return a_line.level != '?'; });
		ASSERT_FALSE(lines.empty()) << r.dump();
		EXPECT_EQ(lines.front().message, "Tervane v4.0.0.0") << r.dump();
		EXPECT_EQ(lines.back().level, 'C') << r.dump();
		ASSERT_TRUE(r.logText) << r.dump();
		EXPECT_NE(r.logText->find(message), std::string::npos) << r.dump();
		EXPECT_TRUE(r.printed("message type 0 to handle 1")) << r.dump();
		// Nothing was written before the report.
		const auto before = sites(r, "before");
		ASSERT_EQ(before.size(), 3u) << r.dump();
		EXPECT_EQ(sites(r, "at the report"), before) << r.dump();
		EXPECT_TRUE(actions(r).empty()) << r.dump();
		EXPECT_FALSE(r.printed("host: done")) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Identifiers, MissingIdentifier,
		::testing::Values(MissingCase{ "QuickSave", 147941, L"0", { kQuickSave } },
			MissingCase{ "SecondRoutine", 167005, L"0", { kQuickSave } },
			MissingCase{ "FullSaveInFullSaveMode", 147915, L"0", { kQuickSave } },
			MissingCase{ "AutosaveInAutosaveMode", 147827, L"1", { kQuickSave } },
			MissingCase{ "Alternate", 147756, L"0", { L"--filter=16" } },
			MissingCase{ "AlternateInAutosaveMode", 147756, L"1", { L"--filter=16" } }));

	struct UnusedCase
	{
		const char* name;
		std::uint64_t id;
		const wchar_t* autosaveMode;
		const char* reached;
		const char* written;
		const char* saved;
	};

	void PrintTo(const UnusedCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class UnusedIdentifier : public ::testing::TestWithParam<UnusedCase>
	{};

	TEST_P(UnusedIdentifier, MissingStartsPatchesAndSavesNormally)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto r = scenario.run({ std::wstring(L"--ini=") + c.autosaveMode, L"--omit-id=" + std::to_wstring(c.id), kQuickSave,
			L"--filter=16", L"--filter=15" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
		const std::vector<std::string> expected{
			std::string("quicksave(0x123456789ABCDEF0) -> ") + c.reached,
			"filter" + four("0x10") + " -> " + kAlternate + "; nine bytes left no marker",
			"filter" + four("0xF") + " -> callee" + four("0xF") + kCallee + "; nine bytes left no marker",
		};
		EXPECT_EQ(actions(r), expected) << r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted, c.written, c.saved })) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Identifiers, UnusedIdentifier,
		::testing::Values(UnusedCase{ "AutosaveInFullSaveMode", 147827, L"0", kFullSave, kWrittenFull, kSavedFull },
			UnusedCase{ "FullSaveInAutosaveMode", 147915, L"1", kAutosave, kWrittenAutosave, kSavedAutosave }));

	struct ThreadCase
	{
		const char* name;
		const char* autosaveMode;
		const char* save;
		const char* saved;  // the log line of each
	};

	void PrintTo(const ThreadCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class GameThreads : public ::testing::TestWithParam<ThreadCase>
	{};

	// Every thread's quick saves carry arguments of their own ("A" when the
	// save received exactly its caller's argument), while the other threads
	// make their calls with 16 and with other values.
	TEST_P(GameThreads, CallingBothRoutinesAtOnceAllGetTheRightResults)
	{
		const auto& c = GetParam();
		Scenario scenario;
		scenario.write(Scenario::kIniPath, std::string("[General]\nbAutosaveMode=") + c.autosaveMode + "\n");
		const auto r = scenario.run(
			{ L"--threads=8", L"--calls=250", L"--quicksave=0x42", L"--filter=16", L"--filter=17", L"--filter6=16", L"--filter-float=15" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const std::string n = "2000 x ";
		std::vector<std::string> expected{
			n + "filter" + four("0x10") + " -> " + kAlternate,
			n + "filter" + four("0x11") + " -> callee" + four("0x11") + kCallee,
			n + "filter6" + six("0x10") + " -> " + kAlternate,
			n + "filter_float" + floats("0xF") + " -> callee" + floats("0xF") + kCallee,
			n + "quicksave(A) -> " + c.save,
		};
		std::vector<std::string> tally;
		for (const auto& line : game_lines(r)) {
			if (line.find(" x ") != std::string::npos && line.find(" -> ") != std::string::npos) {
				tally.push_back(line);
			}
		}
		EXPECT_EQ(tally, expected) << r.dump();
		// A line for each of the 2000 saves, none broken by another thread's.
		const auto info = r.messages('I');
		EXPECT_EQ(std::count(info.begin(), info.end(), c.saved), 2000) << r.dump();
		EXPECT_EQ(std::count_if(r.log.begin(), r.log.end(), [](const test::LogLine& a_line) { return a_line.level == '?'; }), 0) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Settings, GameThreads,
		::testing::Values(ThreadCase{ "FullSave", "0", "147915(A, 0x0, -1, 0x0) = 0x1479150000000003", kSavedFull },
			ThreadCase{ "Autosave", "1", "147827(A) = 0x1478270000000002", kSavedAutosave }));
}

namespace
{
	using test::four;
	using test::Scenario;
	using test::sites;
	using test::six;

	class CallOutsideCode : public ::testing::TestWithParam<int>
	{};

	// Bytes that read as a call but lead into the game's data: none of the
	// three sites is written, the nine bytes of site 2 included.
	TEST_P(CallOutsideCode, PatchesNothingAndLogsOneErrorLine)
	{
		const int site = GetParam();
		Scenario scenario;
		const auto r = scenario.run({ L"--call-outside=" + std::to_wstring(site), L"--dump-sites" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		std::string target;
		static const std::regex moved(R"(^game: site \d \d+\+\d+ now calls the game's data at 0x([0-9A-F]+)$)");
		for (const auto& line : r.output) {
			if (std::smatch m; std::regex_match(line, m, moved)) {
				target = m[1].str();
			}
		}
		ASSERT_FALSE(target.empty()) << r.dump();
		const auto before = sites(r, "before");
		ASSERT_EQ(before.size(), 3u) << r.dump();
		EXPECT_EQ(sites(r, "after"), before) << r.dump();
		const std::string where = site == 1 ? "147941+216" : "167005+203";
		EXPECT_EQ(r.messages('E'),
			std::vector<std::string>{
				where + " calls 0x" + target + ", outside the game's executable code; the save patches are not written" })
			<< r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Sites, CallOutsideCode, ::testing::Values(1, 3));

	// Game threads inside both routines while the host's message installs the
	// patches: each call reaches the game's own function or the patched one,
	// never address 0, and once installed every call is patched. Each round
	// is a process, since a process installs once. The game's threads are
	// held while each site's protection changes and its bytes are written:
	// the simulator's watch of those changes sees none of them run, and they
	// all run on after installation, each resumed.
	TEST(InstallationDuringGameThreads, EveryCallIsRightInManyRounds)
	{
		constexpr int kRounds = 100;
		constexpr std::uint64_t kThreads = 4;
		constexpr std::uint64_t kCalls = 200;
		const std::string quickBefore = "quicksave(A) -> save_writer(A) = 0x5A7E000000000001";
		const std::string quickAfter = "quicksave(A) -> 147915(A, 0x0, -1, 0x0) = 0x1479150000000003";
		const std::string sixteenBefore = "filter" + four("0x10") + " -> callee" + four("0x10") + kCallee;
		const std::string sixteenAfter = "filter" + four("0x10") + " -> " + kAlternate;
		const std::string forwarded = "filter6" + six("0x11") + " -> callee" + six("0x11") + kCallee;
		for (int round = 0; round < kRounds; ++round) {
			Scenario scenario(std::to_string(round));
			const auto r = scenario.run({ L"--threads=" + std::to_wstring(kThreads), L"--calls=" + std::to_wstring(kCalls),
				L"--threads-during-messages", L"--quicksave=0x42", L"--filter=16", L"--filter6=17", L"--dump-sites" });
			ASSERT_EQ(r.exitCode, 0u) << "round " << round << "\n" << r.dump();
			ASSERT_TRUE(r.printed("game: 4 threads ran while the messages were delivered")) << r.dump();
			EXPECT_TRUE(r.printed("game: the game's threads ran while a site's protection changed: 0 of 6 times")) << r.dump();
			static const std::regex plain(R"(^game: (\d+) plain calls of the routines meanwhile, 0 with a result of no game function$)");
			EXPECT_TRUE(std::any_of(r.output.begin(), r.output.end(), [](const std::string& a_line) {
				std::smatch m;
				return std::regex_match(a_line, m, plain) && std::stoull(m[1].str()) > 0;
			})) << r.dump();

			std::map<std::string, std::uint64_t> tally;
			static const std::regex counted(R"(^game: (\d+) x (.*)$)");
			for (const auto& line : r.output) {
				if (std::smatch m; std::regex_match(line, m, counted)) {
					tally[m[2].str()] += std::stoull(m[1].str());
				}
			}
			for (const auto& [text, count] : tally) {
				EXPECT_TRUE(text == quickBefore || text == quickAfter || text == sixteenBefore || text == sixteenAfter || text == forwarded)
					<< "round " << round << ": " << count << " x " << text;
			}
			// The counted rounds start once the message has been handled.
			EXPECT_GE(tally[quickAfter], kThreads * kCalls) << r.dump();
			EXPECT_GE(tally[sixteenAfter], kThreads * kCalls) << r.dump();
			EXPECT_GE(tally[forwarded], kThreads * kCalls) << r.dump();
			EXPECT_EQ(tally[quickBefore] + tally[quickAfter], tally[forwarded]) << r.dump();
			EXPECT_TRUE(sites(r, "after")[2].starts_with("90 90 90 90 90 90 90 90 90 ")) << r.dump();
			EXPECT_TRUE(r.messages('E').empty()) << r.dump();
			if (HasFailure()) {
				return;
			}
		}
	}
}
