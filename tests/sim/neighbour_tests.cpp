// Tervane beside other plugins, with the real DLL: plugins that changed the
// save sites before it or change them after it (tests/plugins), a second
// copy of Tervane, a shared offset table another plugin filled or reads,
// and site calls that lead outside the game's image.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <map>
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

	constexpr auto kVersionLine = "Tervane v4.0.0.0";
	constexpr auto kWrittenFull = "the save patches are written: a quick save makes a full save";
	constexpr auto kSavedFull = "quick save made a full save";
	const std::wstring kQuickSave = L"--quicksave=0x123456789ABCDEF0";
	const std::string kFullSave = "quicksave(0x123456789ABCDEF0) -> 147915(0x123456789ABCDEF0, 0x0, -1, 0x0) = 0x1479150000000003";
	const std::string kGameSave = "quicksave(0x123456789ABCDEF0) -> save_writer(0x123456789ABCDEF0) = 0x5A7E000000000001";
	constexpr auto kCallee = " = 0xCA11EE0000000005";
	constexpr auto kAlternate = "147756() = 0x1477560000000004";
	constexpr auto kNoMarker = "; nine bytes left no marker";
	constexpr auto kMarker = "; nine bytes wrote the marker";

	std::wstring load_first(const wchar_t* a_dll) { return L"--load-first=" + (test::bin_dir() / a_dll).wstring(); }
	std::wstring load_after(const wchar_t* a_dll) { return L"--also-load=" + (test::bin_dir() / a_dll).wstring(); }

	// What a test plugin printed, without its "NAME: " prefix.
	std::vector<std::string> plugin_lines(const SimResult& a_result, const std::string& a_name)
	{
		std::vector<std::string> out;
		for (const auto& line : a_result.output) {
			if (line.starts_with(a_name + ": ")) {
				out.push_back(line.substr(a_name.size() + 2));
			}
		}
		return out;
	}

	// The counts a site-changing plugin gives as the process ends.
	std::vector<std::string> counts(const SimResult& a_result, const std::string& a_name)
	{
		std::vector<std::string> out;
		static const std::regex count(R"(site \d: \d+ calls .*)");
		for (const auto& line : plugin_lines(a_result, a_name)) {
			if (std::regex_match(line, count)) {
				out.push_back(line);
			}
		}
		return out;
	}

	// Each "{key}" of the text replaced by its value.
	std::string filled(std::string a_text, const std::map<std::string, std::string>& a_values)
	{
		for (const auto& [key, value] : a_values) {
			for (auto at = a_text.find("{" + key + "}"); at != std::string::npos; at = a_text.find("{" + key + "}")) {
				a_text.replace(at, key.size() + 2, value);
			}
		}
		return a_text;
	}

	// The addresses the lines may name: the stubs a site-changing plugin
	// made (stub1, stub2, stub3) and the memory outside the image the
	// simulator made a site call (outside).
	std::map<std::string, std::string> named_addresses(const SimResult& a_result, const std::string& a_plugin)
	{
		std::map<std::string, std::string> out;
		static const std::regex stub(R"(site (\d) .* stub at (0x[0-9A-F]+).*)");
		for (const auto& line : plugin_lines(a_result, a_plugin)) {
			if (std::smatch m; std::regex_match(line, m, stub)) {
				out["stub" + m[1].str()] = m[2];
			}
		}
		// The first place outside the game's code a form leads to.
		static const std::regex leads(R"(site (\d) .*, leading to (0x[0-9A-F]+).*)");
		for (const auto& line : plugin_lines(a_result, a_plugin)) {
			if (std::smatch m; std::regex_match(line, m, leads)) {
				out["lead" + m[1].str()] = m[2];
			}
		}
		static const std::regex outside(R"(site \d \d+\+\d+ now calls .* outside the image at (0x[0-9A-F]+))");
		for (const auto& line : game_lines(a_result)) {
			if (std::smatch m; std::regex_match(line, m, outside)) {
				out["outside"] = m[1];
			}
		}
		return out;
	}

	const std::regex kTervaneCall(R"(E8( [0-9A-F]{2}){4} \(protection 0x[0-9A-F]+\), call to stub at 0x[0-9A-F]+: FF 25 00 00 00 00( [0-9A-F]{2}){8}, jump to 0x[0-9A-F]+ \(Tervane\.dll\+0x[0-9A-F]+\))");

	// What a site holds once the messages are handled: G the same as before
	// the plugins loaded, T Tervane's call, P the other plugin's call, 9 nine
	// no-operations, C the other plugin's call among four no-operations, N
	// the other plugin's bytes of another form, neither the game's nor
	// Tervane's.
	void expect_sites(const SimResult& a_result, const std::string& a_kinds, const std::string& a_plugin)
	{
		const auto before = sites(a_result, "before");
		const auto after = sites(a_result, "after");
		ASSERT_EQ(before.size(), 3u) << a_result.dump();
		ASSERT_EQ(after.size(), 3u) << a_result.dump();
		for (int site = 1; site <= 3; ++site) {
			const auto& now = after.at(site);
			SCOPED_TRACE("site " + std::to_string(site) + " after: " + now);
			switch (a_kinds[static_cast<std::size_t>(site - 1)]) {
			case 'G': EXPECT_EQ(now, before.at(site)); break;
			case 'T': EXPECT_TRUE(std::regex_match(now, kTervaneCall)); break;
			case 'P': EXPECT_NE(now.find(", jump to 0x"), std::string::npos) << a_plugin;
				EXPECT_NE(now.find("(" + a_plugin + ".dll+0x"), std::string::npos) << a_plugin;
				break;
			case '9': EXPECT_TRUE(now.starts_with("90 90 90 90 90 90 90 90 90 (protection")); break;
			case 'C': EXPECT_TRUE(now.starts_with("E8 ") && now.find(" 90 90 90 90 (protection") == 14); break;
			case 'N':
				EXPECT_NE(now, before.at(site));
				EXPECT_FALSE(std::regex_match(now, kTervaneCall));
				EXPECT_FALSE(now.starts_with("90 90 90 90 90 90 90 90 90 (protection"));
				break;
			default: ADD_FAILURE() << "no such kind of site";
			}
		}
	}

	struct NeighbourCase
	{
		const char* name;
		std::vector<std::wstring> args;  // where the other plugin goes, or what the game's site holds
		std::string plugin;              // the other plugin's name, if there is one
		std::string sites;               // as expect_sites reads it
		std::vector<std::string> reached;
		std::vector<std::string> counts;  // the other plugin's
		std::vector<std::string> info;    // after the version line
		std::vector<std::string> errors;
	};

	void PrintTo(const NeighbourCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class OtherPlugin : public ::testing::TestWithParam<NeighbourCase>
	{};

	// A quick save, three calls of the second routine with 15 (four, six and
	// floating-point arguments) and one with 16, after the host's messages,
	// with the sites shown before and after.
	SimResult run_at_the_sites(Scenario& a_scenario, std::vector<std::wstring> a_args)
	{
		a_args.insert(a_args.end(), { L"--dump-sites", kQuickSave, L"--filter=15", L"--filter6=15", L"--filter-float=15", L"--filter=16" });
		return a_scenario.run(a_args);
	}

	TEST_P(OtherPlugin, AtTheSaveSites)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto r = run_at_the_sites(scenario, c.args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		ASSERT_NO_FATAL_FAILURE(expect_sites(r, c.sites, c.plugin)) << r.dump();
		EXPECT_EQ(actions(r), c.reached) << r.dump();
		if (!c.plugin.empty()) {
			EXPECT_EQ(counts(r, c.plugin), c.counts) << r.dump();
		}

		const auto addresses = named_addresses(r, c.plugin);
		std::vector<std::string> info{ kVersionLine, test::kStarted };
		for (const auto& line : c.info) {
			info.push_back(filled(line, addresses));
		}
		std::vector<std::string> errors;
		for (const auto& line : c.errors) {
			errors.push_back(filled(line, addresses));
		}
		EXPECT_EQ(r.messages('I'), info) << r.dump();
		EXPECT_EQ(r.messages('E'), errors) << r.dump();
		EXPECT_TRUE(r.messages('W').empty()) << r.dump();
	}

	// Where the three sites lead with Tervane's patches in place, and with
	// none of them.
	std::vector<std::string> patched(const char* a_marker = kNoMarker)
	{
		return { kFullSave, "filter" + four("0xF") + " -> callee" + four("0xF") + kCallee + a_marker,
			"filter6" + six("0xF") + " -> callee" + six("0xF") + kCallee + a_marker,
			"filter_float" + floats("0xF") + " -> callee" + floats("0xF") + kCallee + a_marker,
			"filter" + four("0x10") + " -> " + kAlternate + a_marker };
	}

	std::vector<std::string> unpatched(const char* a_marker = kMarker)
	{
		return { kGameSave, "filter" + four("0xF") + " -> callee" + four("0xF") + kCallee + a_marker,
			"filter6" + six("0xF") + " -> callee" + six("0xF") + kCallee + a_marker,
			"filter_float" + floats("0xF") + " -> callee" + floats("0xF") + kCallee + a_marker,
			"filter" + four("0x10") + " -> callee" + four("0x10") + kCallee + a_marker };
	}

	const std::string kPassesOn = "; the calls Tervane does not filter go on there";
	const std::string kQuickSaveToo = ": another plugin changes the quick save too; the save patches are not written";
	const std::string kSecondRoutineToo = ": another plugin changes the second routine there; the save patches are not written";

	INSTANTIATE_TEST_SUITE_P(Sites, OtherPlugin,
		::testing::Values(
			// Tervane forwards what it does not filter to the other plugin,
			// which passes each call on to the game's callee: the three calls
			// with 15, not the one with 16.
			NeighbourCase{ "SiteThreeChangedFirst", { load_first(L"Redirect-site3.dll") }, "Redirect-site3", "T9T", patched(),
				{ "site 3: 3 calls passed on" }, { "167005+203 already leads to Redirect-site3.dll ({stub3})" + kPassesOn, kWrittenFull, kSavedFull },
				{} },
			// The owner is found behind a jump in front of the stub.
			NeighbourCase{ "SiteThreeChangedFirstThroughARelay", { load_first(L"Relay-site3.dll") }, "Relay-site3", "T9T", patched(),
				{ "site 3: 3 calls passed on" }, { "167005+203 already leads to Relay-site3.dll ({stub3})" + kPassesOn, kWrittenFull, kSavedFull }, {} },
			// Two plugins cannot both own the quick save's call: Tervane writes
			// nothing and the other plugin's path keeps working.
			NeighbourCase{ "SiteOneChangedFirst", { load_first(L"Redirect-site1.dll") }, "Redirect-site1", "PGG", unpatched(),
				{ "site 1: 1 calls passed on" }, {}, { "147941+216 already leads to Redirect-site1.dll ({stub1})" + kQuickSaveToo } },
			NeighbourCase{ "BothCallsChangedFirst", { load_first(L"Redirect-sites13.dll") }, "Redirect-sites13", "PGP", unpatched(),
				{ "site 1: 1 calls passed on", "site 3: 4 calls passed on" }, {},
				{ "147941+216 already leads to Redirect-sites13.dll ({stub1})" + kQuickSaveToo } },
			// Every patch is in place although site 2 needed no write.
			NeighbourCase{ "SiteTwoAlreadyNoOperations", { load_first(L"Nops-site2.dll") }, "Nops-site2", "T9T", patched(), {},
				{ kWrittenFull, kSavedFull }, {} },
			// The other plugin's call runs in place of the nine bytes (so the
			// game's marker is missing) for each of the four calls.
			NeighbourCase{ "SiteTwoHoldsAnotherCall", { load_first(L"Call-site2.dll") }, "Call-site2", "GCG", unpatched(kNoMarker),
				{ "site 2: 4 calls counted" }, {}, { "167005+175 already leads to Call-site2.dll ({stub2})" + kSecondRoutineToo } },
			// A plugin that changes both calls after Tervane reads Tervane's
			// calls and passes its own on to them: each call runs both.
			NeighbourCase{ "BothCallsChangedAfter", { load_after(L"Redirect-sites13.dll") }, "Redirect-sites13", "P9P", patched(),
				{ "site 1: 1 calls passed on", "site 3: 4 calls passed on" }, { kWrittenFull, kSavedFull }, {} },
			// Code that a tool wrote outside the game's image, in no DLL, that
			// jumps back to the game's function.
			NeighbourCase{ "SiteThreeLeadsToCodeInNoDll", { L"--call-outside-image=3,stub" }, "", "T9T", patched(), {},
				{ "167005+203 already leads to code outside any DLL ({outside})" + kPassesOn, kWrittenFull, kSavedFull }, {} },
			NeighbourCase{ "SiteOneLeadsToCodeInNoDll", { L"--call-outside-image=1,stub" }, "", "GGG", unpatched(), {}, {},
				{ "147941+216 already leads to code outside any DLL ({outside})" + kQuickSaveToo } },
			// A neighbour whose branch-pool block shares its page with
			// Tervane's makes it execute-read: Tervane writes into it all the
			// same, and the page keeps that protection.
			NeighbourCase{ "BranchPoolPageMadeExecuteReadAtTheNeighboursLoad", { load_first(L"Reprotect-load.dll") }, "Reprotect-load",
				"T9T", patched(), { "site 3: 3 calls passed on" },
				{ "167005+203 already leads to Reprotect-load.dll ({stub3})" + kPassesOn, kWrittenFull, kSavedFull }, {} },
			NeighbourCase{ "BranchPoolPageMadeExecuteReadAtMessageZero", { load_first(L"Reprotect-message.dll") }, "Reprotect-message",
				"T9T", patched(), { "site 3: 3 calls passed on" },
				{ "167005+203 already leads to Reprotect-message.dll ({stub3})" + kPassesOn, kWrittenFull, kSavedFull }, {} }));

	// Other plugins' changes in the other forms hooking code writes. Where
	// Tervane cannot take the place too, it writes nothing, the other
	// plugin's hook runs at each of the game's calls, and one line names it.
	INSTANTIATE_TEST_SUITE_P(Forms, OtherPlugin,
		::testing::Values(
			// Site 2: a control transfer anywhere in the nine bytes.
			NeighbourCase{ "SiteTwoNoOperationsThenACall", { load_first(L"Nops-call-site2.dll") }, "Nops-call-site2", "GNG",
				unpatched(kNoMarker), { "site 2: 4 calls counted" }, {},
				{ "167005+175 already leads to Nops-call-site2.dll ({stub2})" + kSecondRoutineToo } },
			NeighbourCase{ "SiteTwoIndirectCall", { load_first(L"Indirect-call-site2.dll") }, "Indirect-call-site2", "GNG",
				unpatched(kNoMarker), { "site 2: 4 calls counted" }, {},
				{ "167005+175 already leads to Indirect-call-site2.dll ({lead2})" + kSecondRoutineToo } },
			NeighbourCase{ "SiteTwoIndirectJump", { load_first(L"Indirect-jump-site2.dll") }, "Indirect-jump-site2", "GNG",
				unpatched(kNoMarker), { "site 2: 4 calls counted" }, {},
				{ "167005+175 already leads to Indirect-jump-site2.dll ({lead2})" + kSecondRoutineToo } },
			NeighbourCase{ "SiteTwoJumpIntoPaddingLeadingOut", { load_first(L"Padding-site2.dll") }, "Padding-site2", "GNG",
				unpatched(kNoMarker), { "site 2: 4 calls counted" }, {},
				{ "167005+175 already leads to Padding-site2.dll ({lead2})" + kSecondRoutineToo } },
			// A call into the game's code whose target another plugin made a
			// jump out: refused at site 1, passed on at site 3.
			NeighbourCase{ "SiteOneCallsPaddingLeadingOut", { load_first(L"Padding-site1.dll") }, "Padding-site1", "NGG", unpatched(),
				{ "site 1: 1 calls passed on" }, {}, { "147941+216 already leads to Padding-site1.dll ({lead1})" + kQuickSaveToo } },
			NeighbourCase{ "SiteThreeCallsPaddingLeadingOut", { load_first(L"Padding-site3.dll") }, "Padding-site3", "T9T", patched(),
				{ "site 3: 3 calls passed on" }, { "167005+203 already leads to Padding-site3.dll ({lead3})" + kPassesOn, kWrittenFull, kSavedFull },
				{} },
			// 6-byte calls and jumps through a pointer in place of a call.
			NeighbourCase{ "SiteOneIndirectCall", { load_first(L"Indirect-call-site1.dll") }, "Indirect-call-site1", "NGG", unpatched(),
				{ "site 1: 1 calls passed on" }, {}, { "147941+216 already leads to Indirect-call-site1.dll ({lead1})" + kQuickSaveToo } },
			NeighbourCase{ "SiteOneIndirectJump", { load_first(L"Indirect-jump-site1.dll") }, "Indirect-jump-site1", "NGG", unpatched(),
				{ "site 1: 1 calls passed on" }, {}, { "147941+216 already leads to Indirect-jump-site1.dll ({lead1})" + kQuickSaveToo } },
			NeighbourCase{ "SiteThreeIndirectCall", { load_first(L"Indirect-call-site3.dll") }, "Indirect-call-site3", "GGN", unpatched(),
				{ "site 3: 4 calls passed on" }, {},
				{ "167005+203 already leads to Indirect-call-site3.dll ({lead3})" + kSecondRoutineToo } },
			NeighbourCase{ "SiteThreeIndirectJump", { load_first(L"Indirect-jump-site3.dll") }, "Indirect-jump-site3", "GGN", unpatched(),
				{ "site 3: 4 calls passed on" }, {},
				{ "167005+203 already leads to Indirect-jump-site3.dll ({lead3})" + kSecondRoutineToo } }));

	struct CopyCase
	{
		const char* name;
		const wchar_t* first;  // the copy that loads first
		const wchar_t* second;
	};

	void PrintTo(const CopyCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class SecondCopy : public ::testing::TestWithParam<CopyCase>
	{};

	// Two copies of Tervane in one plugin folder, "Tervane - Copy.dll" loading
	// first as it sorts first, or after: the first copy's patches make the
	// saves; the second writes nothing, and its lines, each led by its file
	// name, follow the first copy's in the one Tervane.log.
	TEST_P(SecondCopy, KeepsTheFirstCopysLogAndSaysWhatItIs)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto folder = scenario.dir() / L"Data" / L"SFSE" / L"Plugins";
		std::filesystem::create_directories(folder);
		std::filesystem::copy_file(test::plugin_dll(), folder / c.first);
		std::filesystem::copy_file(test::plugin_dll(), folder / c.second);
		const auto r = scenario.run({ L"--load-first=" + (folder / c.first).wstring(), L"--dump-sites", kQuickSave, kQuickSave, L"--filter=15" },
			folder / c.second);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const auto first = test::narrow(c.first);
		const auto second = test::narrow(c.second);
		ASSERT_TRUE(r.printed("plugin " + second + " (00000001 Tervane 04000000) loaded correctly")) << r.dump();

		// The first copy's patches, each leading into the first copy.
		const auto after = sites(r, "after");
		ASSERT_EQ(after.size(), 3u) << r.dump();
		EXPECT_NE(after.at(1).find("(" + first + "+0x"), std::string::npos) << after.at(1);
		EXPECT_NE(after.at(3).find("(" + first + "+0x"), std::string::npos) << after.at(3);
		const std::vector<std::string> reached{ kFullSave, kFullSave,
			"filter" + four("0xF") + " -> callee" + four("0xF") + kCallee + kNoMarker };
		EXPECT_EQ(actions(r), reached) << r.dump();

		std::vector<std::string> lines;
		for (const auto& line : r.log) {
			lines.push_back(std::string(1, line.level) + " " + line.message);
		}
		const auto own = second + ": ";
		const std::vector<std::string> expected{ "I Tervane v4.0.0.0", "I started",  //
			"I " + own + "Tervane v4.0.0.0", "I " + own + "started",                  //
			std::string("I ") + kWrittenFull,
			"W " + own + "a second copy of Tervane: " + first
				+ " makes the quick saves; this copy does nothing, so keep one of the two files",
			"I quick save made a full save", "I quick save made a full save" };
		// The started lines' date and time vary: their text up to "started".
		for (auto& line : lines) {
			if (const auto at = line.find("started "); at != std::string::npos) {
				line.resize(at + 7);
			}
		}
		EXPECT_EQ(lines, expected) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Orders, SecondCopy,
		::testing::Values(CopyCase{ "CopyLoadsFirst", L"Tervane - Copy.dll", L"Tervane.dll" },
			CopyCase{ "CopyLoadsSecond", L"Tervane.dll", L"Tervane - Copy.dll" }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	struct PlatformCase
	{
		const char* name;
		std::vector<std::wstring> args;
		const char* table;  // the shared table's name on that platform
		const char* file;   // the address library file's
	};

	void PrintTo(const PlatformCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class SharedOffsetTable : public ::testing::TestWithParam<PlatformCase>
	{};

	// The table another plugin of the same protocol filled under the fill
	// lock, without the "filled" mark. Once that plugin has loaded, the
	// address library file keeps only its header (32 bytes and the name
	// "tervane-sim"), so a Tervane that decoded the records instead of
	// taking the table would end with the load failure report.
	TEST_P(SharedOffsetTable, FilledByAnotherPluginIsTakenWithoutAWarning)
	{
		const auto& c = GetParam();
		constexpr std::size_t kHeaderOnly = 32 + 11;
		Scenario scenario;
		auto args = c.args;
		args.insert(args.end(), { load_first(L"Offset-table.dll"), L"--cut-after-first=" + std::to_wstring(kHeaderOnly), L"--check-table",
									kQuickSave, L"--filter=16", L"--filter=15" });
		const auto r = scenario.run(args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const auto lines = plugin_lines(r, "Offset-table");
		ASSERT_FALSE(lines.empty()) << r.dump();
		EXPECT_TRUE(std::regex_match(lines.front(), std::regex("filled the shared table " + std::string(c.table) + R"(, \d+ entries)")))
			<< r.dump();
		EXPECT_TRUE(r.printed("game: address library " + std::string(c.file) + " cut to 43 bytes")) << r.dump();
		EXPECT_TRUE(r.printed("game: offset table: complete and sorted")) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
		const std::vector<std::string> reached{ kFullSave, "filter" + four("0x10") + " -> " + kAlternate + kNoMarker,
			"filter" + four("0xF") + " -> callee" + four("0xF") + kCallee + kNoMarker };
		EXPECT_EQ(actions(r), reached) << r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ kVersionLine, test::kStarted, kWrittenFull, kSavedFull })) << r.dump();
		EXPECT_TRUE(r.messages('W').empty()) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
	}

	// The table Tervane filled, read by another plugin of the protocol: it
	// finds each save routine where the game has it.
	TEST_P(SharedOffsetTable, FilledByTervaneServesAnotherPlugin)
	{
		const auto& c = GetParam();
		Scenario scenario;
		auto args = c.args;
		args.insert(args.end(), { load_after(L"Offset-table.dll"), L"--show-ids" });
		const auto r = scenario.run(args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		auto lines = plugin_lines(r, "Offset-table");
		ASSERT_FALSE(lines.empty()) << r.dump();
		EXPECT_TRUE(std::regex_match(lines.front(), std::regex("found the shared table " + std::string(c.table) + R"(, \d+ entries)")))
			<< r.dump();
		lines.erase(lines.begin());
		std::vector<std::string> game;
		for (const auto& line : game_lines(r)) {
			if (line.starts_with("identifier ")) {
				game.push_back(line);
			}
		}
		EXPECT_EQ(game.size(), 5u) << r.dump();
		EXPECT_EQ(lines, game) << r.dump();
		EXPECT_TRUE(r.messages('W').empty()) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Platforms, SharedOffsetTable,
		::testing::Values(PlatformCase{ "MicrosoftStore", {}, "REL-Offsets-v2-1-7-23-0-1", "versionlib-1-7-23-0-1.bin" },
			PlatformCase{ "Steam", { L"--steam" }, "REL-Offsets-v2-1-7-23-0-0", "versionlib-1-7-23-0.bin" }));

	struct OutsideCase
	{
		const char* name;
		int site;
		const wchar_t* memory;
	};

	void PrintTo(const OutsideCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class CallOutsideImage : public ::testing::TestWithParam<OutsideCase>
	{};

	// A site call into memory outside the game's image that holds no code
	// Tervane may run or read: no other plugin's change, and nothing is
	// written. The other site's routine is called, the changed one is not.
	TEST_P(CallOutsideImage, IntoMemoryThatIsNoCodePatchesNothing)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto r = scenario.run({ L"--call-outside-image=" + std::to_wstring(c.site) + L"," + c.memory, L"--dump-sites",
			c.site == 1 ? L"--filter=16" : kQuickSave });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		ASSERT_NO_FATAL_FAILURE(expect_sites(r, "GGG", "")) << r.dump();
		const auto addresses = named_addresses(r, "");
		ASSERT_EQ(addresses.count("outside"), 1u) << r.dump();
		const std::string where = c.site == 1 ? "147941+216" : "167005+203";
		EXPECT_EQ(r.messages('E'),
			std::vector<std::string>{
				where + " calls " + addresses.at("outside") + ", outside the game's executable code; the save patches are not written" })
			<< r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ kVersionLine, test::kStarted })) << r.dump();
		const auto reached = c.site == 1 ? "filter" + four("0x10") + " -> callee" + four("0x10") + kCallee + kMarker : kGameSave;
		EXPECT_EQ(actions(r), std::vector<std::string>{ reached }) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Memory, CallOutsideImage,
		::testing::Values(OutsideCase{ "QuickSaveIntoReadWrite", 1, L"readwrite" }, OutsideCase{ "SecondRoutineIntoReadWrite", 3, L"readwrite" },
			OutsideCase{ "QuickSaveIntoReserved", 1, L"reserved" }, OutsideCase{ "SecondRoutineIntoReserved", 3, L"reserved" },
			OutsideCase{ "QuickSaveIntoGuardPage", 1, L"guard" }, OutsideCase{ "SecondRoutineIntoGuardPage", 3, L"guard" }));

	struct HostBlockCase
	{
		const char* name;
		std::vector<std::wstring> args;
		const char* fault;       // as the warning gives it
		std::string plugin;      // the neighbour loaded first, if any
		std::vector<std::string> counts;
		std::vector<std::string> info;  // after the version line
	};

	void PrintTo(const HostBlockCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class HostBlock : public ::testing::TestWithParam<HostBlockCase>
	{};

	// A block from the host's branch pool that cannot serve, found so at
	// load or, where another plugin writes into it too, at message 0: one
	// warning, and Tervane's own block serves instead, so every patch works.
	TEST_P(HostBlock, ThatCannotServeIsReplacedByAnOwnBlock)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto r = run_at_the_sites(scenario, c.args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
		ASSERT_NO_FATAL_FAILURE(expect_sites(r, "T9T", c.plugin)) << r.dump();
		EXPECT_EQ(actions(r), patched()) << r.dump();
		if (!c.plugin.empty()) {
			EXPECT_EQ(counts(r, c.plugin), c.counts) << r.dump();
		}

		// The block the host gave Tervane, as the host printed it.
		std::smatch m;
		std::string block;
		for (const auto& line : r.output) {
			if (std::regex_match(line, m, std::regex(R"(host: AllocateTrampolineMemory\(handle \d+, 32\) -> \w+ block at (0x[0-9a-fA-F]+))"))) {
				char text[32];
				std::snprintf(text, sizeof(text), "0x%llX", std::stoull(m[1].str(), nullptr, 16));
				block = text;
			}
		}
		ASSERT_FALSE(block.empty()) << r.dump();
		EXPECT_EQ(r.messages('W'),
			std::vector<std::string>{ "the host's trampoline memory at " + block + " " + c.fault + "; Tervane uses memory of its own" })
			<< r.dump();
		// Tervane's stubs lie in no block the host gave.
		const auto after = sites(r, "after");
		ASSERT_TRUE(std::regex_search(after.at(1), m, std::regex("call to stub at (0x[0-9A-F]+)"))) << after.at(1);
		EXPECT_NE(m[1].str(), block) << r.dump();
		const auto addresses = named_addresses(r, c.plugin);
		std::vector<std::string> info{ kVersionLine, test::kStarted };
		for (const auto& line : c.info) {
			info.push_back(filled(line, addresses));
		}
		EXPECT_EQ(r.messages('I'), info) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Blocks, HostBlock,
		::testing::Values(HostBlockCase{ "NotExecutable", { L"--host-block=readwrite" }, "is not executable", "", {}, { kWrittenFull, kSavedFull } },
			HostBlockCase{ "ReadOnly", { L"--host-block=readonly" }, "is not executable", "", {}, { kWrittenFull, kSavedFull } },
			HostBlockCase{ "SmallerThanAskedBeforeANoAccessPage", { L"--host-block=short" }, "holds fewer than 32 usable bytes", "", {},
				{ kWrittenFull, kSavedFull } },
			HostBlockCase{ "FartherThanACallReaches", { L"--host-block=far" }, "is out of reach of the game's code", "", {}, { kWrittenFull, kSavedFull } },
			// The same memory the host gave a plugin that leads site 3 through
			// a relay there, or memory overlapping that plugin's stub: that
			// plugin's code stays as it wrote it, and Tervane passes on to it.
			HostBlockCase{ "SharedWithAnotherPlugin", { load_first(L"Relay-site3.dll"), L"--host-block=shared" },
				"changed after Tervane filled it", "Relay-site3", { "site 3: 3 calls passed on" },
				{ "167005+203 already leads to Relay-site3.dll ({stub3})" + kPassesOn, kWrittenFull, kSavedFull } },
			HostBlockCase{ "OverlappingAnotherPluginsStub", { load_first(L"Redirect-site3.dll"), L"--host-block=overlap" },
				"changed after Tervane filled it", "Redirect-site3", { "site 3: 3 calls passed on" },
				{ "167005+203 already leads to Redirect-site3.dll ({stub3})" + kPassesOn, kWrittenFull, kSavedFull } }));

	// Site 1 leads to another plugin's stub on a page that a thread of that
	// plugin keeps re-protecting (no access, execute-read) or freeing and
	// making anew while Tervane looks at it. Whatever the page is at each
	// read, the look ends in one of the lines for such a site, never a fault.
	TEST(ChangingStubPage, GivesOneOfItsLinesInEveryRound)
	{
		const std::regex documented(R"((147941\+216 already leads to (Flip-(protect|free)\.dll|code outside any DLL) \(0x[0-9A-F]+\))"
									R"(: another plugin changes the quick save too; the save patches are not written)"
									R"(|147941\+216 calls 0x[0-9A-F]+, outside the game's executable code; the save patches are not written))");
		std::map<std::string, int> seen;
		for (int round = 0; round < 100; ++round) {
			const auto* dll = round % 2 == 0 ? L"Flip-protect.dll" : L"Flip-free.dll";
			Scenario scenario(std::to_string(round));
			const auto r = scenario.run({ load_first(dll) });
			ASSERT_EQ(r.exitCode, 0u) << "round " << round << "\n" << r.dump();
			const auto errors = r.messages('E');
			ASSERT_EQ(errors.size(), 1u) << "round " << round << "\n" << r.dump();
			ASSERT_TRUE(std::regex_match(errors.front(), documented)) << "round " << round << "\n" << r.dump();
			EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ kVersionLine, test::kStarted })) << r.dump();
			++seen[std::regex_replace(errors.front(), std::regex("0x[0-9A-F]+"), "0x...")];
		}
		for (const auto& [line, times] : seen) {
			std::printf("%d rounds: %s\n", times, line.c_str());
		}
	}
}
