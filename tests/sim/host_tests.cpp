// The host as the script extender plays it: the scan of the unrun image
// with its own export walk and verdict, the load order and handles, other
// plugins beside Tervane, and the messages of the game's later life.

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <regex>
#include <sstream>

#include <windows.h>

#include <gtest/gtest.h>

#include "support/scenario.h"
#include "support/simulator_copy.h"

namespace
{
	using test::Scenario;
	using test::SimResult;

	constexpr std::size_t kRecordSize = 604;

	// The export's offset in the image by the loader's own, correct lookup.
	std::uint32_t export_rva(const std::filesystem::path& a_dll, const char* a_name)
	{
		const HMODULE module = ::LoadLibraryExW(a_dll.c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
		if (!module) {
			ADD_FAILURE() << "cannot map " << test::narrow(a_dll.wstring());
			return 0;
		}
		const auto address = reinterpret_cast<std::uintptr_t>(::GetProcAddress(module, a_name));
		::FreeLibrary(module);
		return address ? static_cast<std::uint32_t>(address - reinterpret_cast<std::uintptr_t>(module)) : 0;
	}

	// Lines in transcript order that contain any of the texts.
	std::vector<std::string> lines_with(const SimResult& a_result, const std::vector<std::string>& a_texts)
	{
		std::vector<std::string> out;
		for (const auto& line : a_result.output) {
			for (const auto& text : a_texts) {
				if (line.find(text) != std::string::npos) {
					out.push_back(line);
					break;
				}
			}
		}
		return out;
	}

	// The script extender's boxes in the order shown, each its lines of text.
	std::vector<std::vector<std::string>> host_boxes(const SimResult& a_result)
	{
		std::vector<std::vector<std::string>> boxes;
		bool inside = false;
		for (const auto& line : a_result.output) {
			if (line.starts_with("host: +-- the script extender's message box, buttons [Yes] [No]")) {
				boxes.emplace_back();
				inside = true;
			} else if (line.starts_with("host: +-- ")) {
				inside = false;
			} else if (inside && line.starts_with("host: |")) {
				boxes.back().push_back(line.size() > 8 ? line.substr(8) : std::string());
			}
		}
		return boxes;
	}

	// The failure box's line of that file, or nothing.
	std::optional<std::string> box_line(const SimResult& a_result, const std::string& a_file)
	{
		for (const auto& box : host_boxes(a_result)) {
			for (const auto& line : box) {
				if (line.starts_with(a_file + ":") || line.starts_with(a_file + " v")) {
					return line;
				}
			}
		}
		return std::nullopt;
	}

	std::optional<std::string> captured(const SimResult& a_result, const std::string& a_pattern)
	{
		const std::regex pattern(a_pattern);
		for (const auto& line : a_result.output) {
			if (std::smatch m; std::regex_search(line, m, pattern)) {
				return m[1].str();
			}
		}
		return std::nullopt;
	}

	TEST(HostScan, AcceptsTervaneAsVersionIndependentAndItsWalkFindsBothExports)
	{
		Scenario scenario;
		const auto r = scenario.run();
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("host: scan Tervane.dll: accepted (version independent)")) << r.dump();
		EXPECT_TRUE(r.printed("host: scan Tervane.dll: format 1, \"Tervane\" 4.0.0.0 by \"Kovrith\", address independence 2, "
							  "structure independence 1"))
			<< r.dump();
		const auto version = export_rva(test::plugin_dll(), "SFSEPlugin_Version");
		const auto load = export_rva(test::plugin_dll(), "SFSEPlugin_Load");
		ASSERT_NE(version, 0u);
		ASSERT_NE(load, 0u);
		std::ostringstream expected;
		expected << std::hex << std::uppercase << "host: scan Tervane.dll: SFSEPlugin_Version at +0x" << version
				 << ", SFSEPlugin_Load at +0x" << load;
		EXPECT_TRUE(r.printed(expected.str())) << expected.str() << "\n" << r.dump();
		EXPECT_TRUE(r.printed("Tervane.dll: SFSEPlugin_Version as loaded: the " + std::to_string(kRecordSize) + " bytes scanned"))
			<< r.dump();
		EXPECT_TRUE(r.printed("host: plugin Tervane.dll (00000001 Tervane 04000000) loaded correctly")) << r.dump();
		EXPECT_TRUE(host_boxes(r).empty()) << r.dump();
	}

	TEST(HostMessages, TheDefaultRunSendsZeroThenOneAfterTheLoads)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--load-first=" + (test::bin_dir() / L"Testfirst.dll").wstring() });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const std::vector<std::string> expected{
			"host: SFSEPlugin_Load(load interface) for handle 1",
			"host: SFSEPlugin_Load(load interface) for handle 2",
			"host: message type 0 to handle 1",
			"host: message type 0 to handle 2",
			"host: message type 1 to handle 1",
			"host: message type 1 to handle 2",
		};
		EXPECT_EQ(lines_with(r, { "SFSEPlugin_Load(", "message type" }), expected) << r.dump();
	}

	// Message 0 installs; whatever follows, with data that cannot be read and
	// a quick save during the save, must leave the code and the log alone
	// but for the quick save's own line.
	TEST(HostMessages, OneToSevenChangeNoByteOfTheGameAndAddNoLogLine)
	{
		Scenario scenario;
		const auto only = scenario.run({ L"--messages=0", L"--dump-sites" });
		ASSERT_EQ(only.exitCode, 0u) << only.dump();
		const auto all = scenario.run({ L"--messages=0,1,2,3,4,5,6,7", L"--save=0x2A", L"--dump-sites" });
		ASSERT_EQ(all.exitCode, 0u) << all.dump();

		const auto before = captured(all, "game: code before: (.*)");
		const auto installed = captured(all, "game: code after message 0: (.*)");
		ASSERT_TRUE(before && installed) << all.dump();
		EXPECT_NE(*before, *installed) << "message 0 must patch the code" << all.dump();
		for (const auto type : { 1, 2, 3, 4, 5, 6, 7 }) {
			EXPECT_EQ(captured(all, "game: code after message " + std::to_string(type) + ": (.*)"), installed) << type << "\n"
																											   << all.dump();
		}
		EXPECT_EQ(captured(all, "game: code after: (.*)"), installed) << all.dump();

		const std::vector<std::string> save{
			"host: message type 4 to handle 1",
			"game: quicksave(0x2A) -> 147915(0x2A, 0x0, -1, 0x0)",
			"host: message type 5 to handle 1",
		};
		auto around = lines_with(all, { "message type 4", "quicksave(", "message type 5" });
		for (auto& line : around) {
			line = line.substr(0, line.find(" = "));
		}
		EXPECT_EQ(around, save) << all.dump();

		ASSERT_TRUE(only.logText && all.logText) << all.dump();
		auto messages = [](const SimResult& a_result) {
			std::vector<std::string> out;
			for (const auto& line : a_result.log) {
				out.push_back(line.message.starts_with("started ") ? test::kStarted : line.message);
			}
			return out;
		};
		auto expected = messages(only);
		expected.emplace_back("quick save made a full save");
		EXPECT_EQ(messages(all), expected) << all.dump();
	}

	struct NeighbourCase
	{
		const char* name;
		const wchar_t* first;  // the plugin placed before Tervane
		const char* verdict;   // its report line's ending
		bool listens;          // it has a listener for the host's messages
	};

	void PrintTo(const NeighbourCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class AfterAnotherPlugin : public ::testing::TestWithParam<NeighbourCase>
	{};

	// Tervane takes the next handle, and its block follows the first one's
	// in the branch pool; its patches work as when it is alone.
	TEST_P(AfterAnotherPlugin, TervaneTakesHandleTwoAndWorks)
	{
		const auto& c = GetParam();
		Scenario scenario;
		const auto r = scenario.run({ L"--load-first=" + (test::bin_dir() / c.first).wstring(), L"--quicksave=0x2A" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const auto file = test::narrow(std::wstring(c.first));
		EXPECT_TRUE(r.printed("host: scan " + file + ": accepted (version independent)")) << r.dump();
		EXPECT_TRUE(r.printed("host: SFSEPlugin_Load(load interface) for handle 1")) << r.dump();
		EXPECT_TRUE(r.printed(std::string(c.verdict))) << r.dump();
		EXPECT_EQ(box_line(r, file).has_value(), !c.listens) << r.dump();

		EXPECT_TRUE(r.printed("RegisterListener(handle 2, \"SFSE\") -> registered")) << r.dump();
		EXPECT_TRUE(r.printed("host: plugin Tervane.dll (00000001 Tervane 04000000) loaded correctly")) << r.dump();
		EXPECT_TRUE(r.printed("message type 0 to handle 2")) << r.dump();
		EXPECT_EQ(r.printed("message type 0 to handle 1"), c.listens) << r.dump();
		EXPECT_TRUE(r.printed("quicksave(0x2A) -> 147915(0x2A, 0x0, -1, 0x0)")) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();

		const auto own = captured(r, R"(AllocateTrampolineMemory\(handle 2, 32\) -> branch pool at 0x([0-9a-fA-F]+))");
		ASSERT_TRUE(own) << r.dump();
		if (c.listens) {
			const auto first = captured(r, R"(AllocateTrampolineMemory\(handle 1, 4096\) -> branch pool at 0x([0-9a-fA-F]+))");
			ASSERT_TRUE(first) << r.dump();
			EXPECT_EQ(std::stoull(*own, nullptr, 16), std::stoull(*first, nullptr, 16) + 4096) << r.dump();
		}
	}

	INSTANTIATE_TEST_SUITE_P(Neighbours, AfterAnotherPlugin,
		::testing::Values(NeighbourCase{ "takes_handle_one_and_pool", L"Testfirst.dll",
							  "host: plugin Testfirst.dll (00000001 Testfirst 01000000) loaded correctly", true },
			NeighbourCase{ "load_returns_false", L"Testfalse.dll",
				"host: plugin Testfalse.dll (00000001 Testfalse 01000000) reported as incompatible during load 0 (handle 1)", false },
			NeighbourCase{ "load_faults", L"Testfault.dll",
				"host: plugin Testfault.dll (00000001 Testfault 01000000) disabled, fatal error occurred while loading plugin 0 (handle 1)",
				false }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	std::string read_file(const std::filesystem::path& a_path)
	{
		std::ifstream in(a_path, std::ios::binary);
		return { std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
	}

	struct AlteredCase
	{
		const char* name;
		std::size_t offset;   // in the record
		std::uint32_t value;  // written there as a 32-bit word
		const char* reason;   // the verdict
		bool accepted = false;
		const wchar_t* release = nullptr;  // --host-release, if not the default
	};

	void PrintTo(const AlteredCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class AlteredRecord : public ::testing::TestWithParam<AlteredCase>
	{};

	// A copy of Tervane whose exported record is changed in the file: the
	// host refuses it at the scan, and it never runs; or it accepts it.
	TEST_P(AlteredRecord, IsRefusedByTheHostWithItsReason)
	{
		const auto& c = GetParam();
		Scenario scenario;
		auto bytes = read_file(test::plugin_dll());
		// The record's first bytes as the DLL exports them, found in the file.
		const HMODULE module = ::LoadLibraryExW(test::plugin_dll().c_str(), nullptr, DONT_RESOLVE_DLL_REFERENCES);
		ASSERT_NE(module, nullptr);
		const auto* live = reinterpret_cast<const char*>(::GetProcAddress(module, "SFSEPlugin_Version"));
		ASSERT_NE(live, nullptr);
		const std::string head(live, 0x210);
		::FreeLibrary(module);
		const auto at = bytes.find(head);
		ASSERT_NE(at, std::string::npos);
		ASSERT_EQ(bytes.find(head, at + 1), std::string::npos) << "the record must be found once";
		std::memcpy(bytes.data() + at + c.offset, &c.value, sizeof(c.value));
		scenario.write(L"Altered.dll", bytes);

		std::vector<std::wstring> args;
		if (c.release) {
			args.push_back(std::wstring(L"--host-release=") + c.release);
		}
		const auto r = scenario.run(args, scenario.dir() / L"Altered.dll");
		if (c.accepted) {
			EXPECT_EQ(r.exitCode, 0u) << r.dump();
			EXPECT_TRUE(r.printed(std::string("host: scan Altered.dll: ") + c.reason)) << r.dump();
			EXPECT_TRUE(r.printed("host: plugin Altered.dll (00000001 Tervane 04000000) loaded correctly")) << r.dump();
			return;
		}
		EXPECT_EQ(r.exitCode, 3u) << r.dump();
		EXPECT_TRUE(r.printed(std::string("host: scan Altered.dll: ") + c.reason)) << r.dump();
		EXPECT_EQ(box_line(r, "Altered.dll"), std::string("Altered.dll v4.0.0.0: ") + c.reason) << r.dump();
		EXPECT_FALSE(r.printed("SFSEPlugin_Load(")) << r.dump();
		EXPECT_FALSE(r.logText) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Fields, AlteredRecord,
		::testing::Values(AlteredCase{ "format_0", 0x000, 0, "disabled, bad version data" },
			AlteredCase{ "empty_name", 0x008, 0, "disabled, no name specified" },
			AlteredCase{ "structure_independence_0", 0x20C, 0, "disabled, incompatible with current version of the game" },
			AlteredCase{ "address_independence_0", 0x208, 0, "disabled, incompatible with current version of the game" },
			AlteredCase{ "layout_bit_of_0_1_6_to_0_2_12", 0x20C, 4, "disabled, incompatible with current version of the game" },
			AlteredCase{ "layout_bit_of_0_2_13_on", 0x20C, 8, "accepted (version independent)", true },
			AlteredCase{ "breaking_reserved_word", 0x258, 1, "disabled, incompatible with current version of the game" },
			AlteredCase{ "minimum_host_0_2_17", 0x250, 0x00020110, "disabled, requires newer script extender" },
			AlteredCase{ "minimum_host_0_2_16", 0x250, 0x00020100, "accepted (version independent)", true },
			AlteredCase{ "listed_game_on_0_1_2", 0x210, 0x01070170, "accepted (compatible with 1.7.23.0)", true, L"0.1.2" },
			AlteredCase{ "other_game_listed_on_0_1_2", 0x210, 0x01070120, "disabled, incompatible with current version of the game", false,
				L"0.1.2" }),
		[](const auto& a_info) { return std::string(a_info.param.name); });
}

namespace
{
	using test::Scenario;
	using test::SimResult;

	const std::string kOwnSave = "game: quicksave(0x2A) -> save_writer(0x2A)";
	const std::string kFullSave = "game: quicksave(0x2A) -> 147915(0x2A, 0x0, -1, 0x0)";
	constexpr auto kIncompatible = "disabled, incompatible with current version of the game";
	constexpr auto kNoLibrary = "disabled, address library needs to be updated";
	constexpr auto kAccepted = "accepted (version independent)";

	// The game's code as a whole before loading and at the end.
	bool code_changed(const SimResult& a_result)
	{
		std::string before;
		std::string after;
		for (const auto& line : a_result.output) {
			if (line.starts_with("game: code before: ")) {
				before = line.substr(19);
			} else if (line.starts_with("game: code after: ")) {
				after = line.substr(18);
			}
		}
		EXPECT_FALSE(before.empty() || after.empty()) << a_result.dump();
		return before != after;
	}

	struct ReleaseCase
	{
		const char* name;
		const wchar_t* release;  // --host-release, or none for the default
		const char* played;      // the release the host says it plays
		const wchar_t* plugin;   // Tervane.dll or a test plugin
		const char* version;     // its record's, as the host's box gives it
		const char* verdict;
		bool runs;
	};

	void PrintTo(const ReleaseCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class HostRelease : public ::testing::TestWithParam<ReleaseCase>
	{};

	// Each release judges the record alone: a plugin it disables never runs,
	// so the game keeps its code and Tervane writes no log.
	TEST_P(HostRelease, JudgesTheRecordByItsOwnRules)
	{
		const auto& c = GetParam();
		Scenario scenario;
		std::vector<std::wstring> args{ L"--dump-sites", L"--quicksave=0x2A" };
		if (c.release) {
			args.push_back(std::wstring(L"--host-release=") + c.release);
		}
		const auto r = scenario.run(args, test::bin_dir() / c.plugin);
		const auto file = test::narrow(c.plugin);
		const bool tervane = file == "Tervane.dll";
		EXPECT_EQ(r.exitCode, c.runs ? 0u : 3u) << r.dump();
		EXPECT_TRUE(r.printed(std::string("host: script extender ") + c.played + " (")) << r.dump();
		EXPECT_TRUE(r.printed("host: scan " + file + ": " + c.verdict)) << r.dump();
		EXPECT_EQ(r.printed("SFSEPlugin_Load("), c.runs) << r.dump();
		EXPECT_EQ(box_line(r, file), c.runs ? std::nullopt : std::optional<std::string>(file + " v" + c.version + ": " + c.verdict))
			<< r.dump();
		EXPECT_EQ(code_changed(r), c.runs && tervane) << r.dump();
		EXPECT_TRUE(r.printed(c.runs && tervane ? kFullSave : kOwnSave)) << r.dump();
		EXPECT_EQ(r.logText.has_value(), c.runs && tervane) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Releases, HostRelease,
		::testing::Values(
			ReleaseCase{ "tervane_default_is_0_2_16", nullptr, "0.2.16", L"Tervane.dll", "4.0.0.0", "accepted (version independent)", true },
			ReleaseCase{ "tervane_0_2_16", L"0.2.16", "0.2.16", L"Tervane.dll", "4.0.0.0", "accepted (version independent)", true },
			ReleaseCase{ "tervane_0_1_2", L"0.1.2", "0.1.2", L"Tervane.dll", "4.0.0.0", kIncompatible, false },
			ReleaseCase{ "tervane_0_2_17", L"0.2.17", "0.2.17", L"Tervane.dll", "4.0.0.0", kIncompatible, false },
			ReleaseCase{
				"new_bits_0_2_17", L"0.2.17", "0.2.17", L"Testnewbits.dll", "1.0.0.0", "accepted (version independent)", true },
			ReleaseCase{ "new_bits_0_2_16", L"0.2.16", "0.2.16", L"Testnewbits.dll", "1.0.0.0", kIncompatible, false },
			ReleaseCase{ "new_bits_0_1_2", L"0.1.2", "0.1.2", L"Testnewbits.dll", "1.0.0.0", kIncompatible, false }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	struct LibraryCase
	{
		const char* name;
		std::vector<const wchar_t*> files;  // below the scenario's folder; the game writes none
		std::vector<std::wstring> args;
		const wchar_t* plugin;
		const char* game;     // the game's version, if not the simulator's own
		const char* verdict;  // the scan's
	};

	void PrintTo(const LibraryCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class HostLibraryCheck : public ::testing::TestWithParam<LibraryCase>
	{};

	// The host looks for Data\SFSE\Plugins\versionlib-A-B-C-0.bin below the
	// current folder: the fourth part 0 whatever the game's, no platform suffix.
	TEST_P(HostLibraryCheck, LooksForTheFileByTheHostsOwnName)
	{
		const auto& c = GetParam();
		Scenario scenario;
		for (const auto* file : c.files) {
			scenario.write(file, "");
		}
		if (c.game) {
			scenario.simulator = test::simulator_of_game(scenario, c.game);
		}
		auto args = c.args;
		args.insert(args.begin(), { L"--no-address-library", L"--messages=" });
		const auto r = scenario.run(args, test::bin_dir() / c.plugin);
		const auto file = test::narrow(c.plugin);
		if (c.game) {
			EXPECT_TRUE(r.printed(std::string("), game ") + c.game)) << r.dump();
		}
		EXPECT_TRUE(r.printed("host: scan " + file + ": " + c.verdict)) << r.dump();
		EXPECT_EQ(r.printed("SFSEPlugin_Load("), std::string_view(c.verdict) == kAccepted) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Names, HostLibraryCheck,
		::testing::Values(LibraryCase{ "none", {}, {}, L"Tervane.dll", nullptr, kNoLibrary },
			LibraryCase{
				"store_name_is_not_the_hosts", { L"Data/SFSE/Plugins/versionlib-1-7-23-0-1.bin" }, {}, L"Tervane.dll", nullptr, kNoLibrary },
			LibraryCase{ "no_suffix_on_the_store", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, {}, L"Tervane.dll", nullptr, kAccepted },
			LibraryCase{ "steam", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, { L"--steam" }, L"Tervane.dll", nullptr, kAccepted },
			LibraryCase{
				"fourth_part_always_0", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, {}, L"Tervane.dll", "1.7.23.5", kAccepted },
			LibraryCase{
				"not_the_games_fourth_part", { L"Data/SFSE/Plugins/versionlib-1-7-23-5.bin" }, {}, L"Tervane.dll", "1.7.23.5", kNoLibrary },
			LibraryCase{ "below_the_current_folder", { L"elsewhere/Data/SFSE/Plugins/versionlib-1-7-23-0.bin" },
				{ L"--directory=elsewhere" }, L"Tervane.dll", nullptr, kAccepted },
			LibraryCase{ "not_below_the_starting_folder",
				{ L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin", L"elsewhere/Data/SFSE/Plugins/versionlib-1-7-23-0-1.bin" },
				{ L"--directory=elsewhere" }, L"Tervane.dll", nullptr, kNoLibrary },
			LibraryCase{ "bit_4_from_0_2_17", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, { L"--host-release=0.2.17" },
				L"Testnewbits.dll", nullptr, kAccepted },
			LibraryCase{ "bit_4_from_0_2_17_without_the_file", {}, { L"--host-release=0.2.17" }, L"Testnewbits.dll", nullptr, kNoLibrary },
			// The library check comes before the version check: a record 0.2.17
			// refuses for the version is refused for the library first.
			LibraryCase{ "bit_2_on_0_2_17_without_the_file", {}, { L"--host-release=0.2.17" }, L"Tervane.dll", nullptr, kNoLibrary },
			LibraryCase{ "bit_2_on_0_2_17_with_the_file", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, { L"--host-release=0.2.17" },
				L"Tervane.dll", nullptr, kIncompatible },
			LibraryCase{ "bit_2_on_0_1_2_without_the_file", {}, { L"--host-release=0.1.2" }, L"Tervane.dll", nullptr, kNoLibrary }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	struct RegistrationCase
	{
		const char* name;
		std::vector<const wchar_t*> before;  // in the folder before Tervane, in order
		std::vector<const wchar_t*> after;   // after it
		std::uint32_t handle;                // Tervane's, from the scan
		std::uint32_t of;                    // the host's count in its line, itself included
		bool registered;
	};

	void PrintTo(const RegistrationCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class AfterFailedLoads : public ::testing::TestWithParam<RegistrationCase>
	{};

	// A failed load leaves the host's list, but the handles stay those of the
	// scan: two failures before Tervane put its handle above the host's count.
	TEST_P(AfterFailedLoads, TervaneRegistersOnlyWhileItsHandleIsWithinTheHostsCount)
	{
		const auto& c = GetParam();
		Scenario scenario;
		// A second plugin whose load returns false.
		std::filesystem::copy_file(test::bin_dir() / L"Testfalse.dll", scenario.dir() / L"Testfalse2.dll");
		const auto where = [&](const wchar_t* a_file) {
			const auto built = test::bin_dir() / a_file;
			return std::filesystem::exists(built) ? built : scenario.dir() / a_file;
		};
		std::vector<std::wstring> args{ L"--dump-sites", L"--quicksave=0x2A" };
		for (const auto* file : c.before) {
			args.push_back(L"--load-first=" + where(file).wstring());
		}
		for (const auto* file : c.after) {
			args.push_back(L"--also-load=" + where(file).wstring());
		}
		const auto r = scenario.run(args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("host: scan Tervane.dll: accepted (version independent)")) << r.dump();
		EXPECT_TRUE(r.printed("host: registering plugin listener for SFSE at " + std::to_string(c.handle) + " of " + std::to_string(c.of)))
			<< r.dump();
		const auto registration = "host: RegisterListener(handle " + std::to_string(c.handle) + ", \"SFSE\") -> ";
		EXPECT_TRUE(r.printed(registration + (c.registered ? "registered" : "refused: the handle is above the host's plugin count")))
			<< r.dump();
		EXPECT_TRUE(r.printed("host: plugin Tervane.dll (00000001 Tervane 04000000) loaded correctly")) << r.dump();
		EXPECT_EQ(code_changed(r), c.registered) << r.dump();
		EXPECT_TRUE(r.printed(c.registered ? kFullSave : kOwnSave)) << r.dump();
		const std::vector<std::string> refused{ "Failed to register messaging listener for SFSE" };
		EXPECT_EQ(r.messages('E'), c.registered ? std::vector<std::string>{} : refused) << r.dump();
		EXPECT_TRUE(r.messages('C').empty()) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Loads, AfterFailedLoads,
		::testing::Values(RegistrationCase{ "one_returns_false", { L"Testfalse.dll" }, {}, 2, 3, true },
			RegistrationCase{ "one_faults", { L"Testfault.dll" }, {}, 2, 3, true },
			RegistrationCase{ "one_returns_false_one_faults", { L"Testfalse.dll", L"Testfault.dll" }, {}, 3, 3, false },
			RegistrationCase{ "two_return_false", { L"Testfalse.dll", L"Testfalse2.dll" }, {}, 3, 3, false },
			RegistrationCase{ "two_fail_and_one_loads_between", { L"Testfalse.dll", L"Testfault.dll", L"Testfirst.dll" }, {}, 4, 4, false },
			RegistrationCase{ "two_fail_and_one_waits_after", { L"Testfalse.dll", L"Testfault.dll" }, { L"Testfirst.dll" }, 3, 4, true },
			// Refused at the scan: no handle, not in the list.
			RegistrationCase{ "one_refused_at_the_scan_and_one_fails", { L"Testnewbits.dll", L"Testfalse.dll" }, {}, 2, 3, true },
			// A DLL that cannot be loaded leaves the list at once, as a failed load does.
			RegistrationCase{ "one_cannot_be_loaded_one_returns_false", { L"Testmissingimport.dll", L"Testfalse.dll" }, {}, 3, 3, false },
			RegistrationCase{ "one_cannot_be_loaded", { L"Testmissingimport.dll" }, {}, 2, 3, true },
			// A preload that returns false: the same, its handle still taken.
			RegistrationCase{ "one_preload_returns_false_one_load", { L"Testpreloadfalse.dll", L"Testfalse.dll" }, {}, 3, 3, false },
			// A plugin with no load function is never loaded and stays listed.
			RegistrationCase{ "two_fail_and_one_has_no_load", { L"Testfalse.dll", L"Testfault.dll" }, { L"Testnoload.dll" }, 3, 4, true }),
		[](const auto& a_info) { return std::string(a_info.param.name); });
}

namespace
{
	using test::Scenario;
	using test::SimResult;

	const std::string kFailureHead = "Mods you have installed have failed to load correctly. Check for updates to the mods listed below.";
	const std::vector<std::string> kLibraryBox{ "DLL plugins you have installed require a new version of the Address Library. Either this "
												"is a new install, or Starfield was just updated. Visit the Address Library webpage for "
												"updates?" };

	// The failure box with these plugins' lines.
	std::vector<std::string> failure_box(const std::vector<std::string>& a_lines)
	{
		std::vector<std::string> box{ kFailureHead, "" };
		box.insert(box.end(), a_lines.begin(), a_lines.end());
		box.insert(box.end(),
			{ "", "Continuing to load may result in lost save data or other undesired behavior.", "Exit game? (yes highly suggested)" });
		return box;
	}

	// A test plugin from the build, or a file the scenario made.
	std::filesystem::path plugin_file(const Scenario& a_scenario, const wchar_t* a_file)
	{
		const auto built = test::bin_dir() / a_file;
		return std::filesystem::exists(built) ? built : a_scenario.dir() / a_file;
	}

	// Files a plugin folder may hold that are no test plugin of the build;
	// made only where named, so that no helper DLL lies in the current folder
	// for a DLL that imports from it.
	void write_odd_file(const Scenario& a_scenario, std::wstring_view a_file)
	{
		if (a_file == L"Empty.dll") {
			a_scenario.write(a_file, "");
		} else if (a_file == L"Text.dll") {
			a_scenario.write(a_file, "This is no DLL.\r\n");
		} else if (a_file == L"Testhelper.dll") {
			std::filesystem::copy_file(test::bin_dir().parent_path() / L"helper" / a_file, a_scenario.dir() / a_file);
		}
	}

	struct ReportCase
	{
		const char* name;
		std::vector<const wchar_t*> before;  // in the folder before Tervane, in order
		std::vector<std::wstring> args;
		std::vector<std::string> log;     // the host's lines for these plugins, Tervane's last
		bool libraryBox;                  // the address library's yes/no box comes first
		std::vector<std::string> failed;  // the failure box's plugin lines, or none for no box
		std::vector<std::string> printed = {};
		std::vector<std::string> absent = {};
	};

	void PrintTo(const ReportCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class HostReport : public ::testing::TestWithParam<ReportCase>
	{};

	const std::string kTervaneLoaded = "plugin Tervane.dll (00000001 Tervane 04000000) loaded correctly (handle ";

	// The host's verdict on each plugin in its log line, and the boxes a
	// player sees: the address library's first, then the failure box with
	// one line for every plugin refused or failed but a DLL with no record.
	TEST_P(HostReport, LogsEachPluginAndShowsTheBoxesAPlayerSees)
	{
		const auto& c = GetParam();
		Scenario scenario;
		auto args = c.args;
		for (const auto* file : c.before) {
			write_odd_file(scenario, file);
			args.push_back(L"--load-first=" + plugin_file(scenario, file).wstring());
		}
		const auto r = scenario.run(args);
		std::vector<std::string> log;
		for (const auto& line : r.output) {
			if (line.starts_with("host: plugin ")) {
				log.push_back(line.substr(6));
			}
		}
		EXPECT_EQ(log, c.log) << r.dump();
		std::vector<std::vector<std::string>> boxes;
		if (c.libraryBox) {
			boxes.push_back(kLibraryBox);
		}
		if (!c.failed.empty()) {
			boxes.push_back(failure_box(c.failed));
		}
		EXPECT_EQ(host_boxes(r), boxes) << r.dump();
		for (const auto& text : c.printed) {
			EXPECT_TRUE(r.printed(text)) << text << "\n" << r.dump();
		}
		for (const auto& text : c.absent) {
			EXPECT_FALSE(r.printed(text)) << text << "\n" << r.dump();
		}
	}

	INSTANTIATE_TEST_SUITE_P(Plugins, HostReport,
		::testing::Values(ReportCase{ "tervane_alone", {}, {}, { kTervaneLoaded + "1)" }, false, {} },
			ReportCase{ "no_library", {}, { L"--no-address-library" },
				{ "plugin Tervane.dll (00000001 Tervane 04000000) disabled, address library needs to be updated 0 (handle 0)" }, true,
				{ "Tervane.dll v4.0.0.0: disabled, address library needs to be updated" } },
			ReportCase{ "no_library_on_0_2_17", {}, { L"--no-address-library", L"--host-release=0.2.17" },
				{ "plugin Tervane.dll (00000001 Tervane 04000000) disabled, address library needs to be updated 0 (handle 0)" }, true,
				{ "Tervane.dll v4.0.0.0: disabled, address library needs to be updated" } },
			ReportCase{ "incompatible_has_no_library_box", {}, { L"--host-release=0.2.17" },
				{ "plugin Tervane.dll (00000001 Tervane 04000000) disabled, incompatible with current version of the game 0 (handle 0)" },
				false, { "Tervane.dll v4.0.0.0: disabled, incompatible with current version of the game" } },
			ReportCase{ "load_returns_false", { L"Testfalse.dll" }, {},
				{ "plugin Testfalse.dll (00000001 Testfalse 01000000) reported as incompatible during load 0 (handle 1)",
					kTervaneLoaded + "2)" },
				false, { "Testfalse.dll v1.0.0.0: reported as incompatible during load" } },
			ReportCase{ "load_faults", { L"Testfault.dll" }, {},
				{ "plugin Testfault.dll (00000001 Testfault 01000000) disabled, fatal error occurred while loading plugin 0 (handle 1)",
					kTervaneLoaded + "2)" },
				false, { "Testfault.dll v1.0.0.0: disabled, fatal error occurred while loading plugin" } },
			ReportCase{ "preload_returns_false", { L"Testpreloadfalse.dll" }, {},
				{ "plugin Testpreloadfalse.dll (00000001 Testpreloadfalse 01000000) reported as incompatible during load 0 (handle 1)",
					kTervaneLoaded + "2)" },
				false, { "Testpreloadfalse.dll v1.0.0.0: reported as incompatible during load" },
				{ "host: preloading plugin \"Testpreloadfalse\"", "Testpreloadfalse: preload with handle 1" },
				{ "Testpreloadfalse: load with handle" } },
			ReportCase{ "missing_import", { L"Testmissingimport.dll" }, {},
				{ "plugin Testmissingimport.dll (00000001 Testmissingimport 01000000) couldn't load plugin 126 (handle 1)",
					kTervaneLoaded + "2)" },
				false, { "Testmissingimport.dll v1.0.0.0: couldn't load plugin (0000007E)" }, {}, { "Testmissingimport: helper answers" } },
			ReportCase{ "thirty_two_bit", { L"Test32bit.dll" }, {},
				{ "plugin Test32bit.dll (00000000  00000000) 32-bit plugins can never work 0 (handle 0)", kTervaneLoaded + "1)" }, false,
				{ "Test32bit.dll: 32-bit plugins can never work" } },
			ReportCase{ "empty_file", { L"Empty.dll" }, {},
				{ "plugin Empty.dll (00000000  00000000) couldn't load plugin 193 (handle 0)", kTervaneLoaded + "1)" }, false,
				{ "Empty.dll: couldn't load plugin (000000C1)" } },
			ReportCase{ "text_file", { L"Text.dll" }, {},
				{ "plugin Text.dll (00000000  00000000) couldn't load plugin 193 (handle 0)", kTervaneLoaded + "1)" }, false,
				{ "Text.dll: couldn't load plugin (000000C1)" } },
			ReportCase{ "helper_without_record_pops_no_box", { L"Testhelper.dll" }, {},
				{ "plugin Testhelper.dll (00000000  00000000) no version data 0 (handle 0)", kTervaneLoaded + "1)" }, false, {} },
			// Never loaded: its DllMain does not run; it loaded correctly all the same.
			ReportCase{ "no_load_function", { L"Testnoload.dll" }, {},
				{ "plugin Testnoload.dll (00000001 Testnoload 01000000) loaded correctly (handle 1)", kTervaneLoaded + "2)" }, false, {}, {},
				{ "Testnoload: DllMain runs", "loading Testnoload.dll" } },
			// Its function table is in another order than its name table.
			ReportCase{ "exports_out_of_name_order", { L"Testexportorder.dll" }, {},
				{ "plugin Testexportorder.dll (00000001 Testexportorder 01000000) loaded correctly (handle 1)", kTervaneLoaded + "2)" },
				false, {}, { "Testexportorder: load with handle 1" } },
			ReportCase{ "several_in_folder_order", { L"Testhelper.dll", L"Testfalse.dll", L"Empty.dll", L"Testfirst.dll" },
				{ L"--no-address-library" },
				{ "plugin Testhelper.dll (00000000  00000000) no version data 0 (handle 0)",
					"plugin Testfalse.dll (00000001 Testfalse 01000000) reported as incompatible during load 0 (handle 1)",
					"plugin Empty.dll (00000000  00000000) couldn't load plugin 193 (handle 0)",
					"plugin Testfirst.dll (00000001 Testfirst 01000000) loaded correctly (handle 2)",
					"plugin Tervane.dll (00000001 Tervane 04000000) disabled, address library needs to be updated 0 (handle 0)" },
				true,
				{ "Testfalse.dll v1.0.0.0: reported as incompatible during load", "Empty.dll: couldn't load plugin (000000C1)",
					"Tervane.dll v4.0.0.0: disabled, address library needs to be updated" } }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// A DLL whose function table is in another order than its name table:
	// the host finds each export where the loader does, not the third one.
	TEST(HostExportWalk, FindsTheExportsByNameThroughTheOrdinalsTable)
	{
		const auto dll = test::bin_dir() / L"Testexportorder.dll";
		Scenario scenario;
		const auto r = scenario.run({}, dll);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const auto version = export_rva(dll, "SFSEPlugin_Version");
		const auto load = export_rva(dll, "SFSEPlugin_Load");
		ASSERT_NE(version, 0u);
		ASSERT_NE(load, 0u);
		std::ostringstream expected;
		expected << std::hex << std::uppercase << "host: scan Testexportorder.dll: SFSEPlugin_Version at +0x" << version
				 << ", SFSEPlugin_Load at +0x" << load << ", SFSEPlugin_Preload not exported";
		EXPECT_TRUE(r.printed(expected.str())) << expected.str() << "\n" << r.dump();
		EXPECT_TRUE(r.printed("Testexportorder.dll: SFSEPlugin_Version as loaded: the 604 bytes scanned")) << r.dump();
		EXPECT_TRUE(r.printed("host: plugin Testexportorder.dll (00000001 Testexportorder 01000000) loaded correctly (handle 1)"))
			<< r.dump();
	}

	// Every preload runs before any load, with the plugin's handle valid.
	TEST(HostPreload, EveryPreloadRunsBeforeAnyLoad)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--load-first=" + (test::bin_dir() / L"Testfirst.dll").wstring(),
			L"--load-first=" + (test::bin_dir() / L"Testpreload.dll").wstring() });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const std::vector<std::string> expected{
			"host: preloading plugin \"Testpreload\"",
			"host: SFSEPlugin_Preload(load interface) for handle 2",
			"Testpreload: preload with handle 2",
			"host: SFSEPlugin_Load(load interface) for handle 1",
			"host: SFSEPlugin_Load(load interface) for handle 2",
			"Testpreload: load with handle 2",
			"host: SFSEPlugin_Load(load interface) for handle 3",
		};
		EXPECT_EQ(lines_with(r, { "preloading plugin", "(load interface) for handle", "Testpreload: preload", "Testpreload: load" }),
			expected)
			<< r.dump();
	}

	struct InterfaceCase
	{
		const char* name;
		const wchar_t* release;
		const char* game;  // the game's version, if not the simulator's own 1.7.23.0
		const char* words;
	};

	void PrintTo(const InterfaceCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class HostLoadInterface : public ::testing::TestWithParam<InterfaceCase>
	{};

	// The load interface begins with the release's own version, the running
	// game's and the interface's.
	TEST_P(HostLoadInterface, BeginsWithTheHostsTheGamesAndItsOwnVersion)
	{
		const auto& c = GetParam();
		Scenario scenario;
		if (c.game) {
			scenario.simulator = test::simulator_of_game(scenario, c.game);
		}
		const auto r = scenario.run({ std::wstring(L"--host-release=") + c.release, L"--no-address-library", L"--messages=" },
			test::bin_dir() / L"Testinfo.dll");
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed(std::string("Testinfo: ") + c.words)) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Releases, HostLoadInterface,
		::testing::Values(
			InterfaceCase{ "release_0_1_2", L"0.1.2", nullptr, "sfseVersion 0x10020, runtimeVersion 0x1070170, interfaceVersion 1" },
			InterfaceCase{ "release_0_2_16", L"0.2.16", nullptr, "sfseVersion 0x20100, runtimeVersion 0x1070170, interfaceVersion 1" },
			InterfaceCase{ "release_0_2_17", L"0.2.17", nullptr, "sfseVersion 0x20110, runtimeVersion 0x1070170, interfaceVersion 1" },
			InterfaceCase{
				"game_1_14_74", L"0.2.16", "1.14.74.0", "sfseVersion 0x20100, runtimeVersion 0x10E04A0, interfaceVersion 1" },
			InterfaceCase{
				"game_1_15_216", L"0.2.17", "1.15.216.0", "sfseVersion 0x20110, runtimeVersion 0x10F0D80, interfaceVersion 1" }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// GetPluginInfo answers null while the plugins load, and a 24-byte
	// record of the plugin's name and version once they have.
	TEST(HostPluginInfo, NullDuringTheLoadsTheNameAndVersionAfter)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--load-first=" + (test::bin_dir() / L"Testinfo.dll").wstring() });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const std::vector<std::string> expected{
			"Testinfo: during its load, GetPluginInfo(\"Testinfo\") -> null",
			"Testinfo: at message 0, GetPluginInfo(\"Tervane\") -> infoVersion 1, name \"Tervane\", version 0x4000000",
			"Testinfo: at message 0, GetPluginInfo(\"Nobody\") -> null",
		};
		EXPECT_EQ(lines_with(r, { "Testinfo: during", "Testinfo: at message" }), expected) << r.dump();
	}

	// A plugin that asks for its handle once the loads are done stops the
	// host on its assertion; the process ends as an illegal instruction.
	TEST(HostPluginHandle, AskedForAfterTheLoadsStopsTheHost)
	{
		Scenario scenario;
		scenario.endsInException = true;
		const auto r = scenario.run({ L"--load-first=" + (test::bin_dir() / L"Testlatehandle.dll").wstring(), L"--quicksave=0x2A" });
		EXPECT_EQ(r.exitCode, 0xC000001Du) << r.dump();
		const std::vector<std::string> expected{
			"Testlatehandle: asks for its handle at message 0",
			"host: assertion failed: A plugin has called SFSEInterface::GetPluginHandle outside of its Query/Load handlers",
		};
		EXPECT_EQ(lines_with(r, { "Testlatehandle: asks", "Testlatehandle: handle", "assertion" }), expected) << r.dump();
		EXPECT_FALSE(r.printed("quicksave(")) << r.dump();
	}

	struct ListenerCase
	{
		const char* sender;  // registered for
		int listener;        // the test plugin's listener number
		const char* answer;  // RegisterListener's
		std::vector<std::string> received;
	};

	// Registrations for the host, for plugins in the list and for names that
	// are none, and messages from the host and from a plugin: the folder
	// holds Testnewbits (refused at the scan), Testfalse (its load fails),
	// Testlistens, Testdispatch, Testfirst and Tervane.
	TEST(HostListeners, RegisterOnlyForListedSendersWithoutRegardToCaseOnceEach)
	{
		Scenario scenario;
		std::vector<std::wstring> args;
		for (const auto* file : { L"Testnewbits.dll", L"Testfalse.dll", L"Testlistens.dll", L"Testdispatch.dll", L"Testfirst.dll" }) {
			args.push_back(L"--load-first=" + (test::bin_dir() / file).wstring());
		}
		args.push_back(L"--quicksave=0x2A");
		const auto r = scenario.run(args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		const std::vector<ListenerCase> cases{
			// The same listener twice: one entry, each message once.
			{ "SFSE", 0, "true", { "type 0 from SFSE", "type 1 from SFSE" } },
			{ "sfse", 1, "true", { "type 0 from SFSE", "type 1 from SFSE" } },
			{ "Nobody", 2, "false", {} },
			{ "Testnewbits", 3, "false", {} },
			{ "Testfalse", 4, "false", {} },
			{ "testfirst", 5, "true", {} },
			// From the plugin's Dispatch, to all and to it by name; not the
			// one sent to Tervane.
			{ "TESTDISPATCH", 6, "true",
				{ "type 1001 from Testdispatch, 6 bytes \"hello\"", "type 1002 from Testdispatch, 6 bytes \"hello\"" } },
		};
		for (const auto& c : cases) {
			SCOPED_TRACE(c.sender);
			const auto registration = std::string("Testlistens: RegisterListener(\"") + c.sender + "\") -> ";
			EXPECT_EQ(r.count_output(registration + c.answer), c.listener == 0 ? 2u : 1u) << r.dump();
			const auto prefix = "Testlistens: listener " + std::to_string(c.listener) + " got ";
			std::vector<std::string> received;
			for (const auto& line : r.output) {
				if (line.starts_with(prefix)) {
					received.push_back(line.substr(prefix.size()));
				}
			}
			EXPECT_EQ(received, c.received) << r.dump();
		}
		for (const auto* sent : { "1001", "1002", "1003" }) {
			EXPECT_TRUE(r.printed(std::string("Testdispatch: Dispatch(type ") + sent + ") -> true")) << r.dump();
		}
		EXPECT_TRUE(r.printed("host: plugin Tervane.dll (00000001 Tervane 04000000) loaded correctly (handle 5)")) << r.dump();
		EXPECT_TRUE(r.printed("quicksave(0x2A) -> 147915(0x2A, 0x0, -1, 0x0)")) << r.dump();
	}
}
