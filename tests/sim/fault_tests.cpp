// Faults of the player's system and of the host, put in the real DLL's way
// in the simulator: every one ends in the documented report or line, never
// in a crash or a hang.

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include <gtest/gtest.h>

#include "support/scenario.h"
#include "tools/addrlib.h"
#include "tools/wait.h"

namespace
{
	using test::Scenario;
	using test::SimResult;

	// --- The host gives null for interfaces -------------------------------

	struct MissingCase
	{
		const char* name;
		std::vector<std::wstring> args;
		bool registers;  // the listener reaches the host
		bool asksPool;   // the branch pool is asked for the trampoline
		std::vector<std::string> errors;
	};

	void PrintTo(const MissingCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class MissingInterfaces : public ::testing::TestWithParam<MissingCase>
	{};

	const std::string kNoMessaging = "the host gives no messaging interface; the save hooks are not installed";
	const std::string kOwnSave = "game: quicksave(0x2A) -> save_writer(0x2A) = 0x5A7E000000000001";
	const std::string kFullSave = "game: quicksave(0x2A) -> 147915(0x2A, 0x0, -1, 0x0) = 0x1479150000000003";

	// Whatever the host lacks, start-up ends normally and the host goes on
	// to its messages; only a missing messaging interface costs a line, and
	// then the game saves as it always did.
	TEST_P(MissingInterfaces, StartUpCompletesAndTheHostRunsOn)
	{
		const auto& c = GetParam();
		Scenario scenario;
		auto args = c.args;
		args.push_back(L"--quicksave=0x2A");
		const auto r = scenario.run(args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_TRUE(r.printed("host: done")) << r.dump();
		EXPECT_EQ(r.printed("RegisterListener(handle 1, \"SFSE\") -> registered"), c.registers) << r.dump();
		EXPECT_EQ(r.printed("AllocateTrampolineMemory"), c.asksPool) << r.dump();
		EXPECT_EQ(r.messages('E'), c.errors) << r.dump();
		EXPECT_TRUE(r.messages('W').empty()) << r.dump();
		EXPECT_TRUE(r.messages('C').empty()) << r.dump();
		EXPECT_TRUE(r.printed(c.registers ? kFullSave : kOwnSave)) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(EachAndAll, MissingInterfaces,
		::testing::Values(MissingCase{ "messaging", { L"--messaging=none" }, false, true, { kNoMessaging } },
			MissingCase{ "trampoline", { L"--trampoline=none" }, true, false, {} },
			MissingCase{ "menu", { L"--menu=none" }, true, true, {} }, MissingCase{ "task", { L"--task=none" }, true, true, {} },
			MissingCase{
				"all", { L"--messaging=none", L"--trampoline=none", L"--menu=none", L"--task=none" }, false, false, { kNoMessaging } }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// --- No free memory within reach of the game's code -------------------

	struct WindowCase
	{
		const char* name;
		std::vector<std::wstring> args;
		bool fails;
	};

	void PrintTo(const WindowCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class FullTrampolineWindow : public ::testing::TestWithParam<WindowCase>
	{};

	// Only the plugin's own search needs the window; the host's branch pool
	// lies in the game's image and still serves.
	TEST_P(FullTrampolineWindow, EndsInTheTrampolineReportUnlessTheHostGivesABlock)
	{
		const auto& c = GetParam();
		Scenario scenario;
		auto args = c.args;
		args.push_back(L"--reserve-window");
		args.push_back(L"--quicksave=0x2A");
		const auto r = scenario.run(args);
		// The fixture itself: nothing in the window may be left free.
		ASSERT_TRUE(r.printed("regions reserved, 0 refused, 0 left free")) << r.dump();

		if (!c.fails) {
			EXPECT_EQ(r.exitCode, 0u) << r.dump();
			EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
			EXPECT_FALSE(r.box) << r.dump();
			// The stubs in the branch pool serve the hooks.
			EXPECT_TRUE(r.printed(kFullSave)) << r.dump();
			return;
		}
		EXPECT_EQ(r.exitCode, 1u) << r.dump();
		ASSERT_TRUE(r.box) << r.dump();
		EXPECT_TRUE(std::regex_match(r.box->text, std::regex(R"(SFSE/Trampoline\.cpp\(\d+\): failed to create trampoline)")))
			<< r.box->text;
		EXPECT_FALSE(r.printed("SFSEPlugin_Load -> ")) << r.dump();
		EXPECT_FALSE(r.printed("RegisterListener")) << r.dump();
		EXPECT_EQ(r.messages('C'), std::vector<std::string>{ "failed to create trampoline" }) << r.dump();
		// No region was free, so no allocation was tried and none failed.
		EXPECT_TRUE(r.messages('W').empty()) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Hosts, FullTrampolineWindow,
		::testing::Values(WindowCase{ "branch_pool", {}, false }, WindowCase{ "no_branch_pool", { L"--no-branch-pool" }, true },
			WindowCase{ "no_trampoline_interface", { L"--trampoline=none" }, true }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// --- Every prefix of a valid address library file ---------------------

	// 48 bytes: a three-byte name and records of 7, 2 and 4 bytes whose
	// operands are one, two and four bytes wide, absolute, relative and scaled.
	std::string small_address_library()
	{
		const tools::addrlib::Header header{ .version = { 1, 7, 23, 0 }, .name = "sim" };
		const std::vector<tools::addrlib::Entry> entries{
			{ 100, 0x1000, 0x76 },  // id 2 bytes, offset 4 bytes
			{ 101, 0x1008, 0xA1 },  // id + 1, offset scaled + 1 byte
			{ 95, 0x1108, 0x43 },   // id - 1 byte, offset + 2 bytes
		};
		return tools::addrlib::encode(header, entries);
	}

	TEST(AddressLibraryPrefix, EveryCutEndsInTheLoadFailureReportNeverACrash)
	{
		const auto file = small_address_library();
		ASSERT_EQ(file.size(), 48u);
		const std::wstring path = L"Data\\SFSE\\Plugins\\versionlib-1-7-23-0-1.bin";
		const std::string expected
			= "Failed to locate an appropriate address library with the path: Data\\SFSE\\Plugins\\versionlib-1-7-23-0-1.bin\n"
			  "This means you are either missing the address library for this specific version of the game or running on unsupported "
			  "platform.\n"
			  "Please continue to the mod page for address library to download an appropriate version or platform. \n"
			  "If one is not available, then it is likely that address library has not yet added support for this version of the game or "
			  "this platform.\n"
			  "Current version: 1.7.23.0\n"
			  "Current platform: Microsoft Store";
		static const std::regex located(R"(REL/ID\.cpp\(\d+\): ([\s\S]*))");
		// No message is delivered: the hooks' identifiers are not in this file.
		const std::vector<std::wstring> args{ L"--no-address-library", L"--messages=" };

		Scenario scenario;
		// Where the host looks before it runs the plugin, whole throughout.
		scenario.write(L"Data\\SFSE\\Plugins\\versionlib-1-7-23-0.bin", file);
		scenario.write(path, file);
		const auto whole = scenario.run(args);
		ASSERT_EQ(whole.exitCode, 0u) << "the uncut file must load\n" << whole.dump();
		ASSERT_TRUE(whole.printed("SFSEPlugin_Load -> true")) << whole.dump();

		for (std::size_t cut = 0; cut < file.size(); ++cut) {
			SCOPED_TRACE("cut to " + std::to_string(cut) + " bytes");
			scenario.write(path, std::string_view(file).substr(0, cut));
			const auto r = scenario.run(args);
			ASSERT_EQ(r.exitCode, 1u) << r.dump();
			ASSERT_TRUE(r.box) << r.dump();
			std::smatch m;
			ASSERT_TRUE(std::regex_match(r.box->text, m, located)) << r.box->text;
			EXPECT_EQ(m[1].str(), expected);
			EXPECT_FALSE(r.printed("SFSEPlugin_Load -> ")) << r.dump();
			// Made while the database loads, before start-up sets the log up:
			// the log of this start holds the report, and only it.
			ASSERT_TRUE(r.logText) << r.dump();
			EXPECT_EQ(r.log.front().level, 'C') << r.dump();
			EXPECT_TRUE(r.logText->ends_with("] [C] " + expected + "\r\n")) << r.dump();
		}
	}

	// --- Two loaders at the same moment on one table name -----------------

	// Closes a handle when it leaves scope.
	struct Handle
	{
		HANDLE value;
		~Handle()
		{
			if (value) {
				::CloseHandle(value);
			}
		}
	};

	struct Pair
	{
		SimResult first;
		SimResult second;
	};

	// Starts two simulators, each in a folder of its own, lets both wait at
	// one gate and opens it once both are there, so that both plugins load
	// at the same moment. The log file in Documents is shared by both and
	// not read here.
	class StartedTogether
	{
	public:
		StartedTogether() :
			_first("first"),
			_second("second")
		{
			_first.keepLog = _second.keepLog = true;
		}

		Pair run(const std::vector<std::wstring>& a_first, const std::vector<std::wstring>& a_second)
		{
			// A gate of its own each round: a simulator once passed a gate that
			// nobody had opened yet, and the other waited at one never opened.
			const auto gate = L"tervane-tests-start-gate-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(_round++);
			const Handle ready{ ::CreateSemaphoreW(nullptr, 0, 2, (gate + L"-ready").c_str()) };
			const Handle go{ ::CreateEventW(nullptr, TRUE, FALSE, gate.c_str()) };
			EXPECT_TRUE(ready.value && go.value);

			Pair pair;
			auto withGate = [&gate](std::vector<std::wstring> a_args) {
				a_args.push_back(L"--start-gate=" + gate);
				return a_args;
			};
			std::thread runFirst([&] { pair.first = _first.run(withGate(a_first)); });
			std::thread runSecond([&] { pair.second = _second.run(withGate(a_second)); });
			bool bothReady = true;
			for (int i = 0; i < 2; ++i) {
				bothReady = bothReady && tools::wait_in_steps(ready.value, 60'000);
			}
			::SetEvent(go.value);
			runFirst.join();
			runSecond.join();
			EXPECT_TRUE(bothReady) << pair.first.dump() << pair.second.dump();
			return pair;
		}

	private:
		int _round = 0;
		Scenario _first;
		Scenario _second;
	};

	constexpr int kRounds = 100;
	const std::string kCompleteTable = "game: offset table: complete and sorted";

	TEST(ConcurrentLoaders, TwoSimulatorsStartedTogetherBothSeeTheCompleteSortedTable)
	{
		StartedTogether together;
		for (int round = 0; round < kRounds; ++round) {
			SCOPED_TRACE("round " + std::to_string(round));
			const auto pair = together.run({ L"--check-table" }, { L"--check-table" });
			for (const auto* r : { &pair.first, &pair.second }) {
				ASSERT_EQ(r->exitCode, 0u) << r->dump();
				ASSERT_TRUE(r->printed(kCompleteTable)) << r->dump();
			}
		}
	}

	// A loader whose file ends inside its records dies while it fills the
	// table. The other must never take that half-filled table for finished;
	// the cut one either fails or finds the other's finished table.
	TEST(ConcurrentLoaders, ALoaderThatDiesWhileFillingLeavesTheOtherTheCompleteTable)
	{
		StartedTogether together;
		for (int round = 0; round < kRounds; ++round) {
			SCOPED_TRACE("round " + std::to_string(round));
			const auto pair = together.run({ L"--cut-before-load=16000", L"--check-table" }, { L"--check-table" });
			ASSERT_EQ(pair.second.exitCode, 0u) << pair.second.dump();
			ASSERT_TRUE(pair.second.printed(kCompleteTable)) << pair.second.dump() << pair.first.dump();

			const auto& cut = pair.first;
			if (cut.exitCode == 0) {
				ASSERT_TRUE(cut.printed(kCompleteTable)) << cut.dump();
			} else {
				ASSERT_EQ(cut.exitCode, 1u) << cut.dump();
				ASSERT_TRUE(cut.box) << cut.dump();
				ASSERT_NE(cut.box->text.find("Failed to locate an appropriate address library"), std::string::npos) << cut.box->text;
			}
		}
	}

	// --- A fill lock that another process keeps ---------------------------

	// The simulator's shared table (game 1.7.23.0, Microsoft Store) and the
	// lock that its loaders take to fill it.
	constexpr auto kSimTable = "REL-Offsets-v2-1-7-23-0-1";
	const std::wstring kSimTableLock = L"REL-Offsets-v2-1-7-23-0-1-lock";
	const std::string kLockWarning
		= "the shared offset table REL-Offsets-v2-1-7-23-0-1 stayed locked for 10 s; this process uses a table of its own";

	// This test program keeps the lock for the whole run, as a game stuck
	// while it fills the table would: the game can only end if its loader
	// gives up waiting. It decodes a table nobody else can meet, and the
	// hooks work from it.
	TEST(HeldFillLock, TheGameStartsOnATableOfItsOwnWhileAnotherProcessKeepsTheLock)
	{
		const Handle lock{ ::CreateMutexW(nullptr, FALSE, kSimTableLock.c_str()) };
		ASSERT_TRUE(lock.value) << ::GetLastError();
		const auto taken = ::WaitForSingleObject(lock.value, 60'000);
		ASSERT_TRUE(taken == WAIT_OBJECT_0 || taken == WAIT_ABANDONED) << taken;

		Scenario scenario;
		const auto r = scenario.run({ L"--check-table", L"--quicksave=0x2A" });
		::ReleaseMutex(lock.value);

		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		EXPECT_TRUE(r.printed(kFullSave)) << r.dump();
		EXPECT_TRUE(r.printed(std::string("offset table: ") + kSimTable + " cannot be opened")) << r.dump();
		// Once, in the log or (logged before the log is set up) on the console.
		const auto messages = r.messages('W');
		const auto inLog = std::ranges::count(messages, kLockWarning);
		EXPECT_TRUE(inLog == 1 || (inLog == 0 && r.count_output(kLockWarning) == 1)) << r.dump();
	}

	// --- A game that closes slowly after Tervane has detached -------------

	const std::wstring kSimTableName = L"REL-Offsets-v2-1-7-23-0-1";
	const std::wstring kSimMark = kSimTableName + L"-filled";
	const std::filesystem::path kSimStoreFile = L"Data/SFSE/Plugins/versionlib-1-7-23-0-1.bin";

	bool named_object_exists(bool a_mapping, const std::wstring& a_name)
	{
		const HANDLE found
			= a_mapping ? ::OpenFileMappingW(FILE_MAP_READ, FALSE, a_name.c_str()) : ::OpenEventW(SYNCHRONIZE, FALSE, a_name.c_str());
		if (found) {
			::CloseHandle(found);
		}
		return found != nullptr;
	}

	// A game that holds the table until told to close, and whose close then
	// runs on after Tervane has detached: Testslowexit.dll loads before
	// Tervane, so its process detach comes after Tervane's, and waits there
	// for this test.
	class SlowClose
	{
	public:
		explicit SlowClose(const Scenario& a_scenario) :
			_name(L"tervane-tests-slow-close-" + std::to_wstring(::GetCurrentProcessId()) + L"-" + std::to_wstring(++s_count)),
			_held(event(L"-held-ready")),
			_close(event(L"-held-go")),
			_detached(event(L"-ready")),
			_exit(event(L"-go")),
			_finished(::CreateEventW(nullptr, TRUE, FALSE, nullptr))
		{
			// Only this game inherits the name: it is cleared once the game holds.
			::SetEnvironmentVariableW(L"TERVANE_TEST_SLOW_EXIT", _name.c_str());
			_thread = std::thread([this, &a_scenario] {
				_result = a_scenario.run(
					{ L"--hold=" + _name + L"-held", L"--load-first=" + (test::bin_dir() / L"Testslowexit.dll").wstring() });
				::SetEvent(_finished.value);
			});
			_holding = wait_for(_held.value);
			::SetEnvironmentVariableW(L"TERVANE_TEST_SLOW_EXIT", nullptr);
		}
		SlowClose(const SlowClose&) = delete;
		SlowClose& operator=(const SlowClose&) = delete;
		~SlowClose() { static_cast<void>(finish()); }

		// True once the game holds its table at the end of its run.
		[[nodiscard]] bool holding() const noexcept { return _holding; }

		// Lets the game close; true once Tervane has detached and the slow
		// plugin's detach is waiting.
		[[nodiscard]] bool close_until_tervane_detached() const
		{
			::SetEvent(_close.value);
			return wait_for(_detached.value);
		}

		const SimResult& finish()
		{
			::SetEvent(_close.value);
			::SetEvent(_exit.value);
			if (_thread.joinable()) {
				_thread.join();
			}
			return _result;
		}

	private:
		Handle event(const wchar_t* a_suffix) const { return { ::CreateEventW(nullptr, TRUE, FALSE, (_name + a_suffix).c_str()) }; }

		// False when the game ended first.
		bool wait_for(HANDLE a_event) const
		{
			const HANDLE events[]{ a_event, _finished.value };
			return ::WaitForMultipleObjects(2, events, FALSE, 120'000) == WAIT_OBJECT_0;
		}

		static inline int s_count = 0;
		std::wstring _name;
		Handle _held;
		Handle _close;
		Handle _detached;
		Handle _exit;
		Handle _finished;
		bool _holding{ false };
		SimResult _result;
		std::thread _thread;
	};

	// The "filled" mark vouches for the table it was made beside: once the
	// closing game has let its table go, neither is left.
	TEST(SlowClose, TheFilledMarkGoesWithTheTableBeforeTheGameHasEnded)
	{
		ASSERT_FALSE(named_object_exists(true, kSimTableName)) << "a table is left from an earlier test";
		const Scenario scenario;
		SlowClose game(scenario);
		ASSERT_TRUE(game.holding()) << game.finish().dump();
		EXPECT_TRUE(named_object_exists(true, kSimTableName));
		EXPECT_TRUE(named_object_exists(false, kSimMark));

		ASSERT_TRUE(game.close_until_tervane_detached()) << game.finish().dump();
		EXPECT_FALSE(named_object_exists(true, kSimTableName));
		EXPECT_FALSE(named_object_exists(false, kSimMark));

		const auto& r = game.finish();
		EXPECT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("plugin Testslowexit.dll")) << r.dump();
		EXPECT_TRUE(r.printed("host: done")) << r.dump();
	}

	// How many handles are open to the object, in every process.
	std::optional<ULONG> handle_count(HANDLE a_object)
	{
		using Query = LONG(NTAPI*)(HANDLE, int, void*, ULONG, ULONG*);
		static const auto query
			= reinterpret_cast<Query>(reinterpret_cast<void*>(::GetProcAddress(::GetModuleHandleW(L"ntdll"), "NtQueryObject")));
		struct
		{
			ULONG attributes, access, handles, pointers, reserved[10];
		} info{};
		ULONG length = 0;
		// 0: ObjectBasicInformation.
		if (!query || query(a_object, 0, &info, sizeof(info), &length) != 0) {
			return std::nullopt;
		}
		return info.handles;
	}

	// The table as a loader left it: a copy of the whole of it.
	std::optional<std::string> copy_of_table(std::size_t a_bytes)
	{
		const Handle mapping{ ::OpenFileMappingW(FILE_MAP_READ, FALSE, kSimTableName.c_str()) };
		const void* view = mapping.value ? ::MapViewOfFile(mapping.value, FILE_MAP_READ, 0, 0, a_bytes) : nullptr;
		if (!view) {
			return std::nullopt;
		}
		std::string bytes(static_cast<const char*>(view), a_bytes);
		::UnmapViewOfFile(view);
		return bytes;
	}

	enum class Filler
	{
		dies,      // dies holding the lock
		finishes,  // fills the table once the later game waits for the lock
		keeps,     // keeps the lock for the later game's whole start
	};

	struct HalfFilledCase
	{
		const char* name;
		Filler filler;
	};

	void PrintTo(const HalfFilledCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class TableFilledWhileAGameCloses : public ::testing::TestWithParam<HalfFilledCase>
	{};

	// While a game closes slowly, this test plays another game that has made
	// a new table of that name and not filled it yet. A game started then
	// must never take that table for finished: it fills the abandoned one
	// afresh, maps it once the filler is done, or gives up waiting for the
	// lock and decodes a table of its own, and works in each case.
	TEST_P(TableFilledWhileAGameCloses, ALaterGameNeverMapsTheHalfFilledTable)
	{
		const auto& c = GetParam();
		ASSERT_FALSE(named_object_exists(true, kSimTableName)) << "a table is left from an earlier test";
		const Scenario closing("closing");
		SlowClose game(closing);
		ASSERT_TRUE(game.holding()) << game.finish().dump();

		std::ifstream in(closing.dir() / kSimStoreFile, std::ios::binary);
		std::string file((std::istreambuf_iterator<char>(in)), {});
		std::uint32_t count = 0;
		ASSERT_GE(file.size(), 43u);
		std::memcpy(&count, file.data() + 39, sizeof(count));
		const std::size_t bytes = std::size_t{ count } * 16u;
		const auto complete = copy_of_table(bytes);
		ASSERT_TRUE(complete) << ::GetLastError();

		ASSERT_TRUE(game.close_until_tervane_detached()) << game.finish().dump();
		ASSERT_FALSE(named_object_exists(true, kSimTableName));
		const Handle table{ ::CreateFileMappingW(
			INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(bytes), kSimTableName.c_str()) };
		ASSERT_TRUE(table.value) << ::GetLastError();
		ASSERT_NE(::GetLastError(), static_cast<DWORD>(ERROR_ALREADY_EXISTS));

		const Handle lock{ ::CreateMutexW(nullptr, FALSE, kSimTableLock.c_str()) };
		ASSERT_TRUE(lock.value) << ::GetLastError();
		if (c.filler == Filler::dies) {
			// A thread that ends holding a mutex abandons it.
			std::thread([&] { EXPECT_EQ(::WaitForSingleObject(lock.value, 60'000), static_cast<DWORD>(WAIT_OBJECT_0)); }).join();
		} else {
			ASSERT_EQ(::WaitForSingleObject(lock.value, 60'000), static_cast<DWORD>(WAIT_OBJECT_0));
		}
		const auto handlesBefore = handle_count(lock.value);
		ASSERT_TRUE(handlesBefore);

		const Scenario later("later");
		SimResult r;
		const Handle ended{ ::CreateEventW(nullptr, TRUE, FALSE, nullptr) };
		std::thread run([&] {
			r = later.run({ L"--check-table", L"--quicksave=0x2A" });
			::SetEvent(ended.value);
		});
		if (c.filler == Filler::finishes) {
			// The later game opens the lock only once it has found no
			// finished table; the fill comes after that.
			while (::WaitForSingleObject(ended.value, 5) == WAIT_TIMEOUT && handle_count(lock.value) <= handlesBefore) {}
			const Handle mapping{ ::OpenFileMappingW(FILE_MAP_WRITE, FALSE, kSimTableName.c_str()) };
			void* view = ::MapViewOfFile(mapping.value, FILE_MAP_WRITE, 0, 0, bytes);
			EXPECT_TRUE(view) << ::GetLastError();
			if (view) {
				std::memcpy(view, complete->data(), bytes);
				::UnmapViewOfFile(view);
			}
		}
		if (c.filler != Filler::dies) {
			if (c.filler == Filler::keeps) {
				::WaitForSingleObject(ended.value, INFINITE);
			}
			::ReleaseMutex(lock.value);
		}
		run.join();
		const auto& closed = game.finish();
		EXPECT_EQ(closed.exitCode, 0u) << closed.dump();

		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
		EXPECT_TRUE(r.printed(kFullSave)) << r.dump();
		// A table of the game's own has no name, and the named one stays unfilled.
		EXPECT_EQ(r.printed(kCompleteTable), c.filler != Filler::keeps) << r.dump();
		// In the log or (logged before the log is set up) on the console.
		const auto inLog = std::ranges::count(r.messages('W'), kLockWarning);
		const bool warnedOnce = inLog == 1 || (inLog == 0 && r.count_output(kLockWarning) == 1);
		EXPECT_EQ(warnedOnce, c.filler == Filler::keeps) << r.dump();
		if (c.filler != Filler::keeps) {
			EXPECT_TRUE(r.messages('W').empty()) << r.dump();
		}
	}

	INSTANTIATE_TEST_SUITE_P(Fillers, TableFilledWhileAGameCloses,
		::testing::Values(HalfFilledCase{ "died_filling", Filler::dies }, HalfFilledCase{ "finishes_filling", Filler::finishes },
			HalfFilledCase{ "keeps_the_lock", Filler::keeps }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	enum class LeftTable
	{
		cut_short,  // a game dies while it fills it
		unsorted,   // every entry written, not yet in order
	};

	struct KeptTableCase
	{
		const char* name;
		LeftTable left;
	};

	void PrintTo(const KeptTableCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class KeptHalfFilledTable : public ::testing::TestWithParam<KeptTableCase>
	{};

	// An unfinished table that this test program keeps open though it never
	// had the lock (as a second game in its first look at the table, or a
	// tool that maps it, has): a game that died filling it took the lock
	// with it, so the next game makes a new one and takes it at once; only
	// the missing "filled" mark and the table's contents say it is
	// unfinished. Every later game fills it or finds it filled, and saves.
	TEST_P(KeptHalfFilledTable, LaterGamesFillItThoughTheDeadFillersLockIsGone)
	{
		const auto& c = GetParam();
		ASSERT_FALSE(named_object_exists(true, kSimTableName)) << "a table is left from an earlier test";
		const auto lock_exists = [] {
			const HANDLE found = ::OpenMutexW(SYNCHRONIZE, FALSE, kSimTableLock.c_str());
			if (found) {
				::CloseHandle(found);
			}
			return found != nullptr;
		};
		ASSERT_FALSE(lock_exists()) << "a fill lock is left from an earlier test";
		const Scenario first("first");
		ASSERT_EQ(first.run().exitCode, 0u);
		std::ifstream in(first.dir() / kSimStoreFile, std::ios::binary);
		std::string file((std::istreambuf_iterator<char>(in)), {});
		std::uint32_t count = 0;
		ASSERT_GE(file.size(), 43u);
		std::memcpy(&count, file.data() + 39, sizeof(count));
		const std::size_t bytes = std::size_t{ count } * 16u;
		ASSERT_FALSE(named_object_exists(true, kSimTableName));

		const Handle table{ ::CreateFileMappingW(
			INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, 0, static_cast<DWORD>(bytes), kSimTableName.c_str()) };
		ASSERT_TRUE(table.value) << ::GetLastError();
		if (c.left == LeftTable::cut_short) {
			// Its file ends inside its records: it dies while it fills the table.
			const Scenario filler("filler");
			const auto died = filler.run({ L"--cut-before-load=16000" });
			ASSERT_EQ(died.exitCode, 1u) << died.dump();
			ASSERT_TRUE(died.box) << died.dump();
			EXPECT_NE(died.box->text.find("Failed to locate an appropriate address library"), std::string::npos) << died.box->text;
		} else {
			// No entry of zeros, but out of order.
			auto* view = static_cast<std::uint64_t*>(::MapViewOfFile(table.value, FILE_MAP_WRITE, 0, 0, bytes));
			ASSERT_TRUE(view) << ::GetLastError();
			for (std::size_t i = 0; i < count; ++i) {
				view[2 * i] = count - i;
				view[2 * i + 1] = 0x1000 + i;
			}
			::UnmapViewOfFile(view);
		}
		ASSERT_FALSE(lock_exists()) << "the lock outlived its holder";
		ASSERT_FALSE(named_object_exists(false, kSimMark));

		for (int game = 0; game < 3; ++game) {
			SCOPED_TRACE("later game " + std::to_string(game));
			const Scenario later("later" + std::to_string(game));
			const auto r = later.run({ L"--check-table", L"--quicksave=0x2A" });
			ASSERT_EQ(r.exitCode, 0u) << r.dump();
			EXPECT_FALSE(r.box) << r.dump();
			EXPECT_TRUE(r.printed(kCompleteTable)) << r.dump();
			EXPECT_TRUE(r.printed(kFullSave)) << r.dump();
			EXPECT_TRUE(r.messages('W').empty()) << r.dump();
		}
	}

	INSTANTIATE_TEST_SUITE_P(Tables, KeptHalfFilledTable,
		::testing::Values(KeptTableCase{ "filler_killed", LeftTable::cut_short }, KeptTableCase{ "unsorted", LeftTable::unsorted }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// The same with real games: while one closes slowly, two start together
	// on a new table, one of them dying while it fills it.
	TEST(SlowClose, TwoGamesStartedWhileOneClosesBothNeverTakeAHalfFilledTable)
	{
		const Scenario closing("closing");
		SlowClose game(closing);
		ASSERT_TRUE(game.holding()) << game.finish().dump();
		ASSERT_TRUE(game.close_until_tervane_detached()) << game.finish().dump();

		StartedTogether together;
		for (int round = 0; round < 20; ++round) {
			SCOPED_TRACE("round " + std::to_string(round));
			const auto pair = together.run({ L"--cut-before-load=16000", L"--check-table" }, { L"--check-table" });
			ASSERT_EQ(pair.second.exitCode, 0u) << pair.second.dump();
			ASSERT_TRUE(pair.second.printed(kCompleteTable)) << pair.second.dump() << pair.first.dump();
		}
		EXPECT_EQ(game.finish().exitCode, 0u);
	}

	// --- VirtualProtect refused at a patched site -------------------------

	// "site 1 147941+216 before: E8 ... (protection 0x20), call to ..."
	// without its phase word, for comparing a site before and after.
	std::optional<std::string> site_line(const SimResult& a_result, int a_site, const std::string& a_phase)
	{
		const std::string head = "game: site " + std::to_string(a_site) + " ";
		for (const auto& line : a_result.output) {
			if (line.starts_with(head)) {
				if (const auto at = line.find(" " + a_phase + ": "); at != std::string::npos) {
					return line.substr(0, at) + line.substr(at + a_phase.size() + 1);
				}
			}
		}
		return std::nullopt;
	}

	const std::string kFiltered = "filter(0x1111, 0x10, 0x3333, 0x4444) -> 147756() = 0x1477560000000004";
	const std::string kOwnCall = "filter(0x1111, 0x10, 0x3333, 0x4444) -> callee(0x1111, 0x10, 0x3333, 0x4444) = 0xCA11EE0000000005";

	constexpr auto kKept1 = "147941+216 kept the game's bytes: its page protection could not be changed";
	constexpr auto kKept2 = "167005+175 kept the game's bytes: its page protection could not be changed";
	constexpr auto kKept3 = "167005+203 kept the game's bytes: its page protection could not be changed";

	struct RefusedCase
	{
		const char* name;
		std::vector<int> refused;
		std::vector<std::string> warnings;  // one per refused site
		std::string quickSave;              // what the quick save reaches
		std::string filter;                 // what the second routine with 16 reaches
		bool marker;                        // the nine bytes ran as the game wrote them
	};

	void PrintTo(const RefusedCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class RefusedSiteProtection : public ::testing::TestWithParam<RefusedCase>
	{};

	// A site whose protection cannot be changed keeps the game's own code
	// and behaviour, with a warning line; the others are patched all the
	// same.
	TEST_P(RefusedSiteProtection, LeavesThatSiteToTheGameAndPatchesTheOthers)
	{
		const auto& c = GetParam();
		Scenario scenario;
		std::vector<std::wstring> args{ L"--dump-sites", L"--quicksave=0x2A", L"--filter=16" };
		for (const auto site : c.refused) {
			args.push_back(L"--refuse-protect=" + std::to_wstring(site));
		}
		const auto r = scenario.run(args);
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_FALSE(r.box) << r.dump();
		ASSERT_TRUE(r.logText) << r.dump();
		EXPECT_EQ(r.messages('W'), c.warnings) << r.dump();
		// A written site 1 makes its quick save, and says so.
		std::vector<std::string> info{ "Tervane v4.0.0.0", test::kStarted };
		if (c.quickSave == kFullSave) {
			info.emplace_back("quick save made a full save");
		}
		EXPECT_EQ(r.messages('I'), info) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
		EXPECT_TRUE(r.messages('C').empty()) << r.dump();

		for (int site = 1; site <= 3; ++site) {
			SCOPED_TRACE("site " + std::to_string(site));
			const bool refused = std::find(c.refused.begin(), c.refused.end(), site) != c.refused.end();
			// The fault was met once, at the one change the site asks for.
			EXPECT_EQ(r.count_output("refused at site " + std::to_string(site)), refused ? 1u : 0u) << r.dump();
			const auto before = site_line(r, site, "before");
			const auto after = site_line(r, site, "after");
			ASSERT_TRUE(before && after) << r.dump();
			EXPECT_EQ(*before == *after, refused) << *before << "\n" << *after;
		}
		EXPECT_TRUE(r.printed(c.quickSave)) << r.dump();
		EXPECT_TRUE(r.printed("game: " + c.filter + "; nine bytes " + (c.marker ? "wrote the marker" : "left no marker"))) << r.dump();
	}

	INSTANTIATE_TEST_SUITE_P(Sites, RefusedSiteProtection,
		::testing::Values(RefusedCase{ "site_1", { 1 }, { kKept1 }, kOwnSave, kFiltered, false },
			RefusedCase{ "site_2", { 2 }, { kKept2 }, kFullSave, kFiltered, true },
			RefusedCase{ "site_3", { 3 }, { kKept3 }, kFullSave, kOwnCall, false },
			RefusedCase{ "all_sites", { 1, 2, 3 }, { kKept1, kKept2, kKept3 }, kOwnSave, kOwnCall, true }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// --- Game threads after installation ----------------------------------

	// 8 threads x 31,250 rounds x 4 actions: 1,000,000 calls through the
	// patched sites at once, each quick save with an argument of its own.
	TEST(ThreadsAfterInstallation, AMillionCallsFromEightThreadsAllGiveTheRightResult)
	{
		Scenario scenario;
		const auto r = scenario.run(
			{ L"--threads=8", L"--calls=31250", L"--quicksave=0x2A", L"--filter=16", L"--filter6=17", L"--filter-float=0x100000010" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		ASSERT_TRUE(r.printed("game: 8 threads x 31250 rounds of 4 actions")) << r.dump();

		std::map<std::string, std::uint64_t> tally;
		static const std::regex counted(R"(^game: (\d+) x (.*)$)");
		for (const auto& line : r.output) {
			if (std::smatch m; std::regex_match(line, m, counted)) {
				tally[m[2].str()] += std::stoull(m[1].str());
			}
		}
		const std::map<std::string, std::uint64_t> expected{
			{ "quicksave(A) -> 147915(A, 0x0, -1, 0x0) = 0x1479150000000003", 250'000 },
			{ "filter(0x1111, 0x10, 0x3333, 0x4444) -> 147756() = 0x1477560000000004", 250'000 },
			{ "filter6(0x1111, 0x11, 0x3333, 0x4444, 0x5555, 0x6666) -> callee(0x1111, 0x11, 0x3333, 0x4444, 0x5555, 0x6666) = "
			  "0xCA11EE0000000005",
				250'000 },
			// The low 32 bits of the second argument are 16: the filtered path.
			{ "filter_float(1.5, 0x100000010, -2.25, 3.125f, 0x5555, 6.75) -> 147756() = 0x1477560000000004", 250'000 },
		};
		EXPECT_EQ(tally, expected) << r.dump();
		EXPECT_TRUE(r.messages('C').empty()) << r.dump();
	}
}
