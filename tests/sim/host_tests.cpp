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
		EXPECT_FALSE(r.printed("the host's message box")) << r.dump();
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
		EXPECT_EQ(r.printed("the host's message box: plugins that failed to load: " + file), !c.listens) << r.dump();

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
				"host: plugin Testfalse.dll (00000001 Testfalse 01000000) disabled, reported as incompatible during load", false },
			NeighbourCase{ "load_faults", L"Testfault.dll",
				"host: plugin Testfault.dll (00000001 Testfault 01000000) disabled, fatal error occurred while loading plugin", false }),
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
		EXPECT_TRUE(r.printed(std::string("the host's message box: plugins that failed to load: Altered.dll (") + c.reason + ")"))
			<< r.dump();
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
		EXPECT_EQ(r.printed("the host's message box: plugins that failed to load: " + file + " (" + c.verdict + ")"), !c.runs)
			<< r.dump();
		EXPECT_EQ(code_changed(r), c.runs && tervane) << r.dump();
		EXPECT_TRUE(r.printed(c.runs && tervane ? kFullSave : kOwnSave)) << r.dump();
		EXPECT_EQ(r.logText.has_value(), c.runs && tervane) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Releases, HostRelease,
		::testing::Values(
			ReleaseCase{ "tervane_default_is_0_2_16", nullptr, "0.2.16", L"Tervane.dll", "accepted (version independent)", true },
			ReleaseCase{ "tervane_0_2_16", L"0.2.16", "0.2.16", L"Tervane.dll", "accepted (version independent)", true },
			ReleaseCase{ "tervane_0_1_2", L"0.1.2", "0.1.2", L"Tervane.dll", kIncompatible, false },
			ReleaseCase{ "tervane_0_2_17", L"0.2.17", "0.2.17", L"Tervane.dll", kIncompatible, false },
			ReleaseCase{ "new_bits_0_2_17", L"0.2.17", "0.2.17", L"Testnewbits.dll", "accepted (version independent)", true },
			ReleaseCase{ "new_bits_0_2_16", L"0.2.16", "0.2.16", L"Testnewbits.dll", kIncompatible, false },
			ReleaseCase{ "new_bits_0_1_2", L"0.1.2", "0.1.2", L"Testnewbits.dll", kIncompatible, false }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	struct LibraryCase
	{
		const char* name;
		std::vector<const wchar_t*> files;  // below the scenario's folder; the game writes none
		std::vector<std::wstring> args;
		const wchar_t* plugin;
		const char* game;  // the game's version, if not the simulator's own
		bool accepted;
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
		EXPECT_TRUE(r.printed("host: scan " + file + ": " + (c.accepted ? "accepted (version independent)" : kNoLibrary))) << r.dump();
		EXPECT_EQ(r.printed("SFSEPlugin_Load("), c.accepted) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Names, HostLibraryCheck,
		::testing::Values(LibraryCase{ "none", {}, {}, L"Tervane.dll", nullptr, false },
			LibraryCase{ "store_name_is_not_the_hosts", { L"Data/SFSE/Plugins/versionlib-1-7-23-0-1.bin" }, {}, L"Tervane.dll", nullptr,
				false },
			LibraryCase{ "no_suffix_on_the_store", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, {}, L"Tervane.dll", nullptr, true },
			LibraryCase{ "steam", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, { L"--steam" }, L"Tervane.dll", nullptr, true },
			LibraryCase{ "fourth_part_always_0", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, {}, L"Tervane.dll", "1.7.23.5", true },
			LibraryCase{ "not_the_games_fourth_part", { L"Data/SFSE/Plugins/versionlib-1-7-23-5.bin" }, {}, L"Tervane.dll", "1.7.23.5",
				false },
			LibraryCase{ "below_the_current_folder", { L"elsewhere/Data/SFSE/Plugins/versionlib-1-7-23-0.bin" },
				{ L"--directory=elsewhere" }, L"Tervane.dll", nullptr, true },
			LibraryCase{ "not_below_the_starting_folder",
				{ L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin", L"elsewhere/Data/SFSE/Plugins/versionlib-1-7-23-0-1.bin" },
				{ L"--directory=elsewhere" }, L"Tervane.dll", nullptr, false },
			LibraryCase{ "bit_4_from_0_2_17", { L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin" }, { L"--host-release=0.2.17" },
				L"Testnewbits.dll", nullptr, true },
			LibraryCase{ "bit_4_from_0_2_17_without_the_file", {}, { L"--host-release=0.2.17" }, L"Testnewbits.dll", nullptr, false }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	struct RegistrationCase
	{
		const char* name;
		std::vector<const wchar_t*> before;  // in the folder before Tervane, in order
		std::vector<const wchar_t*> after;   // after it
		std::uint32_t handle;                // Tervane's, from the scan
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
		::testing::Values(RegistrationCase{ "one_returns_false", { L"Testfalse.dll" }, {}, 2, true },
			RegistrationCase{ "one_faults", { L"Testfault.dll" }, {}, 2, true },
			RegistrationCase{ "one_returns_false_one_faults", { L"Testfalse.dll", L"Testfault.dll" }, {}, 3, false },
			RegistrationCase{ "two_return_false", { L"Testfalse.dll", L"Testfalse2.dll" }, {}, 3, false },
			RegistrationCase{ "two_fail_and_one_loads_between", { L"Testfalse.dll", L"Testfault.dll", L"Testfirst.dll" }, {}, 4, false },
			RegistrationCase{ "two_fail_and_one_waits_after", { L"Testfalse.dll", L"Testfault.dll" }, { L"Testfirst.dll" }, 3, true },
			// Refused at the scan: no handle, not in the list.
			RegistrationCase{ "one_refused_at_the_scan_and_one_fails", { L"Testnewbits.dll", L"Testfalse.dll" }, {}, 2, true }),
		[](const auto& a_info) { return std::string(a_info.param.name); });
}
