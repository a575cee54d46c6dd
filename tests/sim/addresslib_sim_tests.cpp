// The address library file through the host: every defect of the file ends
// the game with its own report, and loaders in one process or in several
// share one table per version and platform.

#include <array>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

#include <gtest/gtest.h>
#include <windows.h>

#include "support/scenario.h"
#include "support/simulator_copy.h"
#include "tools/addrlib.h"

namespace
{
	using test::Scenario;
	using test::SimResult;

	const std::filesystem::path kStoreFile = L"Data/SFSE/Plugins/versionlib-1-7-23-0-1.bin";
	const std::filesystem::path kSteamFile = L"Data/SFSE/Plugins/versionlib-1-7-23-0.bin";
	constexpr auto kStoreShown = "Data\\SFSE\\Plugins\\versionlib-1-7-23-0-1.bin";
	constexpr auto kSteamShown = "Data\\SFSE\\Plugins\\versionlib-1-7-23-0.bin";
	constexpr auto kHostRefusal = "disabled, address library needs to be updated";

	// The name the host checks for before it runs the plugin: no platform
	// suffix, on the Microsoft Store too, so a game there that runs the
	// plugin has this file beside the store's.
	std::filesystem::path host_file(const std::filesystem::path& a_file)
	{
		auto name = a_file.filename().wstring();
		if (name.ends_with(L"-0-1.bin")) {
			name.replace(name.size() - 6, 6, L".bin");
		}
		return a_file.parent_path() / name;
	}
	const std::filesystem::path kHostFile = host_file(kStoreFile);

	std::string load_failure(std::string_view a_path, std::string_view a_platform, std::string_view a_version = "1.7.23.0")
	{
		return "Failed to locate an appropriate address library with the path: " + std::string(a_path)
			+ "\nThis means you are either missing the address library for this specific version of the game or running on unsupported "
			  "platform."
			  "\nPlease continue to the mod page for address library to download an appropriate version or platform. "
			  "\nIf one is not available, then it is likely that address library has not yet added support for this version of the game or "
			  "this platform."
			  "\nCurrent version: "
			+ std::string(a_version) + "\nCurrent platform: " + std::string(a_platform);
	}

	std::string unsupported_format(std::uint32_t a_format)
	{
		return "Unsupported address library format: " + std::to_string(a_format)
			+ "\nCompiled IDDatabase version: 2\nThis means this script extender plugin is incompatible with the address library available "
			  "for this version of the game, and thus does not support it.";
	}

	const std::vector<tools::addrlib::Entry> kEntries{ { 100, 0x1000 }, { 101, 0x1001 }, { 106, 0x1018 } };

	tools::addrlib::Header header() { return { .version = { 1, 7, 23, 0 }, .name = "defects" }; }

	// The header's records, then the tail's raw bytes.
	std::string library(const tools::addrlib::Header& a_header, std::string_view a_tail = {})
	{
		return tools::addrlib::encode(a_header, kEntries) + std::string(a_tail);
	}

	std::string read_file(const std::filesystem::path& a_path)
	{
		std::ifstream in(a_path, std::ios::binary);
		if (!in) {
			throw std::runtime_error("cannot read " + test::narrow(a_path.wstring()));
		}
		std::ostringstream text;
		text << in.rdbuf();
		return text.str();
	}

	// Wine starts Unix programs too, and only they make a symbolic link here
	// (Wine's CreateSymbolicLinkW does nothing, and no Windows call removes
	// a link that points at itself). The link's effect is what the test checks.
	void run_unix(std::wstring a_command, const std::filesystem::path& a_dir)
	{
		const auto program = L"Z:" + a_command.substr(0, a_command.find(L' '));
		STARTUPINFOW startup{};
		startup.cb = sizeof(startup);
		PROCESS_INFORMATION process{};
		if (!::CreateProcessW(program.c_str(), a_command.data(), nullptr, nullptr, FALSE, 0, nullptr, a_dir.c_str(), &startup, &process)) {
			throw std::runtime_error("cannot start " + test::narrow(program) + ": error " + std::to_string(::GetLastError()));
		}
		::WaitForSingleObject(process.hProcess, 30'000);
		::CloseHandle(process.hThread);
		::CloseHandle(process.hProcess);
	}

	// Where the host looks, so that the host meets the loop.
	const std::wstring kHostName = kHostFile.filename().wstring();

	void make_link_loop(const Scenario& a_scenario)
	{
		run_unix(L"/bin/ln -s " + kHostName + L" " + kHostName, a_scenario.dir() / kHostFile.parent_path());
	}

	void remove_link_loop(const Scenario& a_scenario)
	{
		run_unix(L"/bin/rm -f " + kHostName, a_scenario.dir() / kHostFile.parent_path());
	}

	// The message of a located report, "REL/ID.cpp(123): message", or nothing
	// when the text does not come from that file.
	std::optional<std::string> message_from(const SimResult& a_result, std::string_view a_source)
	{
		if (!a_result.box || !a_result.box->text.starts_with(std::string(a_source) + "(")) {
			return std::nullopt;
		}
		const auto& text = a_result.box->text;
		const auto close = text.find("): ");
		if (close == std::string::npos || text.find_first_not_of("0123456789", a_source.size() + 1) != close) {
			return std::nullopt;
		}
		return text.substr(close + 3);
	}

	// The report comes before start-up sets the log up, and still leaves
	// this start's log: its critical line alone, the message unchanged, and
	// nothing on the console.
	void expect_report(const SimResult& a_result, std::string_view a_source, const std::string& a_message)
	{
		EXPECT_EQ(a_result.exitCode, 1u) << a_result.dump();
		EXPECT_EQ(message_from(a_result, a_source), a_message) << a_result.dump();
		EXPECT_FALSE(a_result.printed("[critical]")) << a_result.dump();
		EXPECT_FALSE(a_result.printed("SFSEPlugin_Load ->")) << a_result.dump();
		ASSERT_TRUE(a_result.logText) << a_result.dump();
		ASSERT_FALSE(a_result.log.empty()) << a_result.dump();
		const auto& first = a_result.log.front();
		EXPECT_EQ(first.level, 'C') << a_result.dump();
		EXPECT_EQ(first.message, a_message.substr(0, a_message.find('\n'))) << a_result.dump();
		EXPECT_TRUE(a_result.logText->ends_with("] [C] " + a_message + "\r\n")) << a_result.dump();
	}

	struct DefectCase
	{
		const char* name;
		void (*prepare)(const Scenario&);
		std::vector<std::wstring> args;  // beyond --no-address-library
		const char* source;
		std::string message;
		void (*cleanup)(const Scenario&) = nullptr;
		bool refusedByHost = false;  // no file where the host looks: message is its reason; else the host's file is there
	};

	void PrintTo(const DefectCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class FileDefect : public ::testing::TestWithParam<DefectCase>
	{};

	// Each after a good start, whose log must not survive the failed one.
	TEST_P(FileDefect, EndsTheGameWithItsOwnReport)
	{
		const auto& c = GetParam();
		const Scenario good("good");
		const auto before = good.run({ L"--messages=" });
		ASSERT_EQ(before.exitCode, 0u) << before.dump();
		ASSERT_TRUE(before.logText) << before.dump();

		Scenario scenario;
		scenario.keepLog = true;
		c.prepare(scenario);
		if (!c.refusedByHost && !std::filesystem::exists(scenario.dir() / kHostFile)) {
			scenario.write(kHostFile, library(header()));
		}
		auto args = c.args;
		args.insert(args.begin(), L"--no-address-library");
		const auto r = scenario.run(args);
		if (c.cleanup) {
			c.cleanup(scenario);
		}
		if (c.refusedByHost) {
			// The host refuses the plugin before it ever runs.
			EXPECT_EQ(r.exitCode, 3u) << r.dump();
			EXPECT_TRUE(r.printed("host: scan Tervane.dll: " + c.message)) << r.dump();
			EXPECT_FALSE(r.printed("SFSEPlugin_Load(")) << r.dump();
			EXPECT_FALSE(r.box) << r.dump();
			// Nothing of the plugin ran, so the earlier start's log stays as it was.
			EXPECT_EQ(r.logText, before.logText) << r.dump();
			return;
		}
		expect_report(r, c.source, c.message);
	}

	INSTANTIATE_TEST_SUITE_P(Defects, FileDefect,
		::testing::Values(DefectCase{ "missing_file", [](const Scenario&) {}, {}, "host", kHostRefusal, nullptr, true },
			DefectCase{ "missing_file_on_steam", [](const Scenario& a_s) { a_s.write(kStoreFile, library(header())); }, { L"--steam" },
				"host", kHostRefusal, nullptr, true },
			DefectCase{ "a_file_where_a_folder_is_on_the_path",
				[](const Scenario& a_s) {
					a_s.remove(L"Data/SFSE");
					a_s.write(L"Data/SFSE", "not a folder");
				},
				{}, "host", kHostRefusal, nullptr, true },
			DefectCase{ "a_link_that_points_at_itself", make_link_loop, {}, "host", kHostRefusal, remove_link_loop, true },
			DefectCase{ "a_folder_at_the_path", [](const Scenario& a_s) { a_s.write(kStoreFile / L"inside.txt", "x"); }, {}, "REL/ID.h",
				"failed to open address library file" },
			DefectCase{ "format_1",
				[](const Scenario& a_s) {
					auto h = header();
					h.format = 1;
					a_s.write(kStoreFile, library(h));
				},
				{}, "REL/ID.cpp", unsupported_format(1) },
			DefectCase{ "format_3",
				[](const Scenario& a_s) {
					auto h = header();
					h.format = 3;
					a_s.write(kStoreFile, library(h));
				},
				{}, "REL/ID.cpp", unsupported_format(3) },
			DefectCase{ "older_version",
				[](const Scenario& a_s) {
					auto h = header();
					h.version = { 1, 7, 22, 0 };
					a_s.write(kStoreFile, library(h));
				},
				{}, "REL/ID.cpp", "Address library version mismatch.\nRead-in: 1.7.22.0" },
			DefectCase{ "version_part_65537_reads_as_1",
				[](const Scenario& a_s) {
					auto h = header();
					h.version = { 65537, 7, 22, 0 };
					a_s.write(kStoreFile, library(h));
				},
				{}, "REL/ID.cpp", "Address library version mismatch.\nRead-in: 1.7.22.0" },
			DefectCase{ "other_build",
				[](const Scenario& a_s) {
					auto h = header();
					h.version = { 1, 7, 23, 1 };
					a_s.write(kStoreFile, library(h));
				},
				{}, "REL/ID.cpp", "Address library version mismatch.\nRead-in: 1.7.23.1" },
			DefectCase{ "empty_file", [](const Scenario& a_s) { a_s.write(kStoreFile, ""); }, {}, "REL/ID.cpp",
				load_failure(kStoreShown, "Microsoft Store") },
			DefectCase{ "empty_file_on_steam", [](const Scenario& a_s) { a_s.write(kSteamFile, ""); }, { L"--steam" }, "REL/ID.cpp",
				load_failure(kSteamShown, "Steam") },
			DefectCase{ "cut_inside_the_version", [](const Scenario& a_s) { a_s.write(kStoreFile, library(header()).substr(0, 10)); }, {},
				"REL/ID.cpp", load_failure(kStoreShown, "Microsoft Store") },
			DefectCase{ "cut_inside_the_address_count",
				[](const Scenario& a_s) { a_s.write(kStoreFile, tools::addrlib::encode_header(header(), 3).substr(0, 24 + 7 + 4 + 3)); },
				{}, "REL/ID.cpp", load_failure(kStoreShown, "Microsoft Store") },
			DefectCase{ "address_count_beyond_the_records",
				[](const Scenario& a_s) {
					auto h = header();
					h.addressCount = 4;
					a_s.write(kStoreFile, library(h));
				},
				{}, "REL/ID.cpp", load_failure(kStoreShown, "Microsoft Store") },
			DefectCase{ "type_byte_0x08",
				[](const Scenario& a_s) {
					auto h = header();
					h.addressCount = 4;
					a_s.write(kStoreFile, library(h, "\x08"));
				},
				{}, "REL/ID.cpp", "unhandled type" },
			DefectCase{ "type_byte_0x1F",
				[](const Scenario& a_s) {
					auto h = header();
					h.addressCount = 4;
					a_s.write(kStoreFile, library(h, "\x1F"));
				},
				{}, "REL/ID.cpp", "unhandled type" },
			DefectCase{ "scaled_record_with_pointer_size_0",
				[](const Scenario& a_s) {
					auto h = header();
					h.pointerSize = 0;
					h.addressCount = 4;
					a_s.write(kStoreFile, library(h, "\x91"));
				},
				{}, "REL/ID.cpp", "Address library record 3 counts its offset in units of the pointer size, which the file gives as 0." },
			DefectCase{ "address_count_0",
				[](const Scenario& a_s) {
					auto h = header();
					h.addressCount = 0;
					a_s.write(kStoreFile, library(h));
				},
				{}, "REL/ID.cpp", "failed to create shared mapping" }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	struct AcceptedCase
	{
		const char* name;
		std::vector<std::wstring> args;
	};

	void PrintTo(const AcceptedCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class AcceptedFile : public ::testing::TestWithParam<AcceptedCase>
	{};

	// The game's own file, with its header changed as each case says.
	TEST_P(AcceptedFile, LetsTheGameStart)
	{
		Scenario scenario;
		const auto r = scenario.run(GetParam().args);
		EXPECT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
	}

	std::wstring letters(std::size_t a_count)
	{
		std::wstring text;
		for (std::size_t i = 0; i < a_count; ++i) {
			text.push_back(static_cast<wchar_t>(L'a' + i % 26));
		}
		return text;
	}

	INSTANTIATE_TEST_SUITE_P(Headers, AcceptedFile,
		::testing::Values(AcceptedCase{ "store", {} }, AcceptedCase{ "steam", { L"--steam" } },
			AcceptedCase{ "version_part_65537_reads_as_1", { L"--library-version=65537.7.23.0" } },
			AcceptedCase{ "every_part_above_16_bits", { L"--library-version=65537.65543.65559.65536" } },
			AcceptedCase{ "name_of_19", { L"--library-name=" + letters(19) } },
			AcceptedCase{ "name_of_20", { L"--library-name=" + letters(20) } },
			AcceptedCase{ "name_of_300", { L"--library-name=" + letters(300) } }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// The sim's file header: 24 bytes, the name "tervane-sim", then the
	// pointer size and the address count.
	constexpr std::size_t kSimCountOffset = 24 + 11 + 4;
	constexpr std::size_t kSimHeaderSize = kSimCountOffset + 4;
	constexpr std::uint64_t kCut = kSimHeaderSize + 17;

	TEST(SharedTable, ASecondCopyOfTheDllInOneProcessMapsTheTableWithoutReadingItsRecords)
	{
		Scenario scenario;
		const auto second = scenario.dir() / L"Second.dll";
		std::filesystem::copy_file(test::plugin_dll(), second);

		const auto both = scenario.run({ L"--cut-address-library=" + std::to_wstring(kCut), L"--also-load=" + second.wstring() });
		ASSERT_EQ(both.exitCode, 0u) << both.dump();
		EXPECT_TRUE(both.printed("cut to " + std::to_string(kCut) + " bytes")) << both.dump();
		EXPECT_EQ(both.count_output("SFSEPlugin_Load -> true"), 2u) << both.dump();
		EXPECT_FALSE(both.box) << both.dump();

		// Without a loader before it, the same DLL decodes that cut file.
		expect_report(scenario.run({ L"--no-address-library" }, second), "REL/ID.cpp", load_failure(kStoreShown, "Microsoft Store"));
	}

	// A simulator run that keeps its plugins' shared objects until released.
	class Holder
	{
	public:
		explicit Holder(const Scenario& a_scenario) :
			_name(L"tervane-test-hold-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++s_count)),
			_ready(::CreateEventW(nullptr, TRUE, FALSE, (_name + L"-ready").c_str())),
			_go(::CreateEventW(nullptr, TRUE, FALSE, (_name + L"-go").c_str())),
			_finished(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
		{
			_thread = std::thread([this, &a_scenario] {
				_result = a_scenario.run({ L"--hold=" + _name });
				::SetEvent(_finished);
			});
		}
		Holder(const Holder&) = delete;
		Holder& operator=(const Holder&) = delete;
		~Holder()
		{
			static_cast<void>(release());
			::CloseHandle(_finished);
			::CloseHandle(_go);
			::CloseHandle(_ready);
		}

		// True once the simulator holds; false when it ended first.
		[[nodiscard]] bool wait_until_holding() const
		{
			const HANDLE events[]{ _ready, _finished };
			return ::WaitForMultipleObjects(2, events, FALSE, 120'000) == WAIT_OBJECT_0;
		}

		const SimResult& release()
		{
			::SetEvent(_go);
			if (_thread.joinable()) {
				_thread.join();
			}
			return _result;
		}

	private:
		static inline int s_count = 0;
		std::wstring _name;
		HANDLE _ready;
		HANDLE _go;
		HANDLE _finished;
		SimResult _result;
		std::thread _thread;
	};

	struct MeetingCase
	{
		const char* name;
		std::filesystem::path file;
		std::vector<std::wstring> args;     // beyond --no-address-library
		std::int64_t countChange;           // to the holder's address count
		bool olderGame;                     // run as game 1.7.22.0, with a file of that version
		std::optional<std::string> report;  // none: the game starts
	};

	void PrintTo(const MeetingCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class WhileAnotherProcessHoldsTheTable : public ::testing::TestWithParam<MeetingCase>
	{};

	// The second game brings the holder's file cut after a few records, so
	// it starts only if it maps the holder's table instead of decoding.
	TEST_P(WhileAnotherProcessHoldsTheTable, ALoaderOfTheSameVersionAndPlatformMapsItAndNoOtherDoes)
	{
		const auto& c = GetParam();
		const Scenario first("holder");
		Holder holder(first);
		ASSERT_TRUE(holder.wait_until_holding()) << holder.release().dump();

		auto bytes = read_file(first.dir() / kStoreFile).substr(0, kCut);
		std::uint32_t count = 0;
		std::memcpy(&count, bytes.data() + kSimCountOffset, sizeof(count));
		ASSERT_GT(count, 1000u);
		count = static_cast<std::uint32_t>(count + c.countChange);
		std::memcpy(bytes.data() + kSimCountOffset, &count, sizeof(count));

		Scenario second("second");
		if (c.olderGame) {
			constexpr std::uint32_t patch = 22;
			std::memcpy(bytes.data() + 12, &patch, sizeof(patch));
			second.simulator = test::simulator_of_game(second, "1.7.22.0");  // the version the file's header now says
		}
		second.write(c.file, bytes);
		second.write(host_file(c.file), bytes);
		auto args = c.args;
		args.insert(args.begin(), L"--no-address-library");
		const auto r = second.run(args);

		const auto& held = holder.release();
		EXPECT_EQ(held.exitCode, 0u) << held.dump();
		EXPECT_TRUE(held.printed("host: released")) << held.dump();

		if (c.report) {
			expect_report(r, "REL/ID.cpp", *c.report);
		} else {
			EXPECT_EQ(r.exitCode, 0u) << r.dump();
			EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
			EXPECT_FALSE(r.box) << r.dump();
		}
	}

	// A finished table is mapped at once, even while another process keeps
	// the fill lock (as a game stuck on a box while it loads would): the
	// second game brings the holder's file cut, so it starts only if it maps
	// the held table, and it would wait 10 s for the lock before decoding.
	TEST(FinishedTable, ALaterGameMapsItWithoutTheFillLock)
	{
		const Scenario first("holder");
		Holder holder(first);
		ASSERT_TRUE(holder.wait_until_holding()) << holder.release().dump();

		const HANDLE lock = ::CreateMutexW(nullptr, FALSE, L"REL-Offsets-v2-1-7-23-0-1-lock");
		ASSERT_TRUE(lock) << ::GetLastError();
		const auto taken = ::WaitForSingleObject(lock, 60'000);
		Scenario second("second");
		second.write(kStoreFile, read_file(first.dir() / kStoreFile).substr(0, kCut));
		second.write(kHostFile, read_file(first.dir() / kStoreFile).substr(0, kCut));
		const auto r = second.run({ L"--no-address-library" });
		::ReleaseMutex(lock);
		::CloseHandle(lock);
		ASSERT_TRUE(taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) << taken;

		const auto& held = holder.release();
		EXPECT_EQ(held.exitCode, 0u) << held.dump();
		EXPECT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
		EXPECT_EQ(r.count_output("stayed locked"), 0u) << r.dump();
		EXPECT_TRUE(r.messages('W').empty()) << r.dump();
	}

	// A second game process is a start of its own, even while the first one
	// still runs and holds the log open: it empties the log, and its lines
	// are no second copy's (no file name before them, no warning).
	TEST(SecondGame, EmptiesTheLogWhileTheFirstStillRuns)
	{
		const Scenario first("holder");
		Holder holder(first);
		ASSERT_TRUE(holder.wait_until_holding()) << holder.release().dump();
		Scenario second("second");
		second.keepLog = true;  // the first game has the file open
		const auto r = second.run();
		const auto& held = holder.release();
		EXPECT_EQ(held.exitCode, 0u) << held.dump();
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_EQ(r.messages('I'), (std::vector<std::string>{ "Tervane v4.0.0.0", test::kStarted,
									   "the save patches are written: a quick save makes a full save" }))
			<< r.dump();
		EXPECT_EQ(r.log.size(), 3u) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Meetings, WhileAnotherProcessHoldsTheTable,
		::testing::Values(MeetingCase{ "same_version_and_platform", kStoreFile, {}, 0, false, std::nullopt },
			MeetingCase{ "fewer_entries", kStoreFile, {}, -1, false, std::nullopt },
			MeetingCase{ "more_entries_than_the_table_holds", kStoreFile, {}, +1000, false, "failed to create shared mapping" },
			MeetingCase{ "steam", kSteamFile, { L"--steam" }, 0, false, load_failure(kSteamShown, "Steam") },
			MeetingCase{ "older_game", L"Data/SFSE/Plugins/versionlib-1-7-22-0-1.bin", {}, 0, true,
				load_failure("Data\\SFSE\\Plugins\\versionlib-1-7-22-0-1.bin", "Microsoft Store", "1.7.22.0") }),
		[](const auto& a_info) { return std::string(a_info.param.name); });
}
