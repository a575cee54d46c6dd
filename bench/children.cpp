#include "children.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <stdexcept>
#include <vector>

#include <windows.h>

#include <fmt/format.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "game.h"
#include "host.h"
#include "install.h"
#include "library.h"
#include "measure.h"
#include "stream_reader.h"
#include "REL/AddressLibrary.h"
#include "SFSE/Logger.h"

namespace bench
{
	namespace
	{
		using REL::database::entry_t;
		using REL::database::platform_t;

		constexpr auto byId = [](const entry_t& a_left, const entry_t& a_right) { return a_left.id < a_right.id; };

		// File order, through the plugin's own decoder (not timed).
		std::vector<entry_t> decode(const std::filesystem::path& a_path)
		{
			REL::database::istream_t in(a_path, std::ios_base::in | std::ios_base::binary);
			REL::database::header_t header;
			header.read(in);
			std::vector<entry_t> entries(header.addressCount);
			REL::database::unpack(in, header, entries);
			return entries;
		}

		// Every page touched first, so that only the work itself is timed.
		template <class T>
		std::vector<T> touched(std::size_t a_count)
		{
			std::vector<T> values(a_count);
			std::memset(static_cast<void*>(values.data()), 0xA5, a_count * sizeof(T));
			return values;
		}

		bool table_exists(platform_t a_platform = platform_t::microsoft_store)
		{
			const HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, table_name(a_platform).c_str());
			if (mapping) {
				::CloseHandle(mapping);
			}
			return mapping != nullptr;
		}

		// The least a first loader must do: one read of the file, and a fresh
		// shared view filled with a copy of the finished table.
		double floor_ns(const std::vector<entry_t>& a_finished)
		{
			const auto path = library_path();
			const auto bytes = a_finished.size() * sizeof(entry_t);
			auto buffer = touched<char>(std::filesystem::file_size(path));
			const auto name = fmt::format(L"RELBench-floor-{}", ::GetCurrentProcessId());

			const double start = now_ns();
			const HANDLE file = ::CreateFileW(
				path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
			LARGE_INTEGER size{};
			DWORD got = 0;
			if (file == INVALID_HANDLE_VALUE || !::GetFileSizeEx(file, &size)
				|| !::ReadFile(file, buffer.data(), static_cast<DWORD>(size.QuadPart), &got, nullptr) || got != buffer.size()) {
				throw std::runtime_error("floor: cannot read the library");
			}
			::CloseHandle(file);
			const double read = now_ns();
			const HANDLE mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE,
				static_cast<DWORD>(std::uint64_t{ bytes } >> 32), static_cast<DWORD>(bytes), name.c_str());
			void* view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ | FILE_MAP_WRITE, 0, 0, bytes) : nullptr;
			if (!view) {
				throw std::runtime_error("floor: cannot map a view");
			}
			const double mapped = now_ns();
			std::memcpy(view, a_finished.data(), bytes);
			const double elapsed = now_ns() - start;

			::UnmapViewOfFile(view);
			::CloseHandle(mapping);
			// Where the floor's time goes: the file, and the first write of
			// each page of the fresh view.
			report("floor_read_ns", read - start);
			report("floor_fill_ns", elapsed - (mapped - start));
			report("floor_pages", static_cast<double>((bytes + 4095) / 4096));
			return elapsed;
		}

		int floor(bool a_withSort)
		{
			const auto fileOrder = decode(library_path());
			auto finished = touched<entry_t>(fileOrder.size());
			std::ranges::copy(fileOrder, finished.begin());
			std::stable_sort(finished.begin(), finished.end(), byId);

			report("floor_ns", floor_ns(finished));
			if (a_withSort) {
				auto sorted = touched<entry_t>(fileOrder.size());
				std::ranges::copy(fileOrder, sorted.begin());
				const double start = now_ns();
				std::sort(sorted.begin(), sorted.end(), byId);
				report("sort_ns", now_ns() - start);
				if (!std::ranges::equal(sorted, finished, {}, &entry_t::id, &entry_t::id)) {
					throw std::runtime_error("floor: the sorts disagree");
				}
			}
			return 0;
		}

		// A request a server trace (wineserver -d1) shows by name, around each
		// timed load, so that its round trips can be counted. Untimed.
		void trace_mark(const wchar_t* a_name) { static_cast<void>(::OpenEventW(SYNCHRONIZE, FALSE, a_name)); }

		// The least a later loader must do: open the file, read its header,
		// close it, open the table that is already there and map a view.
		double warm_floor_ns(platform_t a_platform)
		{
			const auto path = library_path(a_platform);
			const auto name = table_name(a_platform);
			std::vector<char> header(kHeaderBytes);
			const auto bytes = kRecordCount * sizeof(entry_t);

			const double start = now_ns();
			const HANDLE file = ::CreateFileW(
				path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
			DWORD got = 0;
			if (file == INVALID_HANDLE_VALUE || !::ReadFile(file, header.data(), static_cast<DWORD>(header.size()), &got, nullptr)
				|| got != header.size()) {
				throw std::runtime_error("warm floor: cannot read the header");
			}
			::CloseHandle(file);
			const HANDLE mapping = ::OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
			const void* view = mapping ? ::MapViewOfFile(mapping, FILE_MAP_READ, 0, 0, bytes) : nullptr;
			if (!view) {
				throw std::runtime_error("warm floor: cannot map the table");
			}
			const double elapsed = now_ns() - start;

			::UnmapViewOfFile(view);
			::CloseHandle(mapping);
			return elapsed;
		}

		// The Steam game's DLL, loaded as the game has it before any plugin
		// (the simulator's, beside this program). Untimed.
		void load_steam_api()
		{
			if (!::LoadLibraryW((own_directory() / L"steam_api64.dll").c_str())) {
				throw std::runtime_error(fmt::format("cannot load steam_api64.dll: error {}", ::GetLastError()));
			}
		}

		// The first loader (or, with the parent holding the table, a later
		// one), on the platform this process is: Steam where steam_api64.dll
		// is loaded.
		int load(bool a_expectTable, platform_t a_platform = platform_t::microsoft_store)
		{
			static_cast<void>(REL::game_module());  // module information is not the loader's work
			if (table_exists(a_platform) != a_expectTable) {
				throw std::runtime_error(a_expectTable ? "no table to map" : "a table is already there: this load would not be the first");
			}
			if (a_expectTable) {
				// Once untimed, so that neither side pays for the process's
				// first file and mapping calls; a game has made many before.
				static_cast<void>(warm_floor_ns(a_platform));
			}
			trace_mark(L"tervane-bench-load-begins");
			const double start = now_ns();
			const auto& database = REL::IDDatabase::instance();
			const double elapsed = now_ns() - start;
			trace_mark(L"tervane-bench-load-ends");
			if (REL::IDDatabase::platform() != a_platform) {
				throw std::runtime_error("the load took the process for the other platform");
			}
			report("load_ns", elapsed);
			if (a_expectTable) {
				trace_mark(L"tervane-bench-floor-begins");
				report("floor_ns", warm_floor_ns(a_platform));
				trace_mark(L"tervane-bench-floor-ends");
				// The load's platform check once more, for its share of the load.
				const double check = now_ns();
				static_cast<void>(REL::database::detail::module_loaded(L"steam_api64.dll"));
				report("platform_ns", now_ns() - check);
			}

			const auto table = database.table();
			if (!std::ranges::is_sorted(table, byId)) {
				throw std::runtime_error("the loaded table is not sorted");
			}
			report("entries", static_cast<double>(table.size()));
			report("checksum", checksum(table));
			return 0;
		}

		// The Steam game's table, for the later Steam loaders: the first load
		// with steam_api64.dll loaded, then held until the parent ends this.
		int hold_steam()
		{
			load_steam_api();
			const int status = load(false, platform_t::steam);
			report("held", 1);
			::Sleep(INFINITE);
			return status;
		}

		// REL::ID::address against std::lower_bound over a plain copy of the
		// table, for the same random present identifiers, in a later loader:
		// blocks taken in turns after a warm-up, the median of each side.
		// In a process of its own, so that no one process's placement of the
		// two tables in memory decides the figure.
		int lookup()
		{
			static_cast<void>(REL::game_module());
			if (!table_exists()) {
				throw std::runtime_error("no table to map");
			}
			const auto table = REL::IDDatabase::instance().table();
			const std::vector<entry_t> plain(table.begin(), table.end());
			const auto base = REL::game_module().base();
			std::mt19937_64 rng(0x10C4);
			std::vector<std::uint64_t> ids(kRecordCount);
			for (auto& id : ids) {
				id = table[rng() % table.size()].id;
			}

			auto through_address = [&] {
				std::uint64_t sum = 0;
				const double start = now_ns();
				for (const auto id : ids) {
					sum += REL::ID(id).address();
				}
				return std::pair{ (now_ns() - start) / static_cast<double>(ids.size()), sum };
			};
			auto through_lower_bound = [&] {
				std::uint64_t sum = 0;
				const double start = now_ns();
				for (const auto id : ids) {
					const auto it = std::lower_bound(
						plain.begin(), plain.end(), id, [](const entry_t& a_entry, std::uint64_t a_id) { return a_entry.id < a_id; });
					sum += base + it->offset;
				}
				return std::pair{ (now_ns() - start) / static_cast<double>(ids.size()), sum };
			};
			static_cast<void>(through_address());
			static_cast<void>(through_lower_bound());
			std::vector<double> address;
			std::vector<double> lowerBound;
			for (int block = 0; block < 3; ++block) {
				const auto [ns, sum] = through_address();
				const auto [baselineNs, baselineSum] = through_lower_bound();
				if (sum != baselineSum) {
					throw std::runtime_error("REL::ID::address and the plain search disagree");
				}
				address.push_back(ns);
				lowerBound.push_back(baselineNs);
			}
			report("address_ns", median(address));
			report("lower_bound_ns", median(lowerBound));
			return 0;
		}

		int stream_reader_load()
		{
			const auto path = library_path();
			const double start = now_ns();
			const auto entries = stream_reader_decode(path);
			report("load_ns", now_ns() - start);
			report("entries", static_cast<double>(entries.size()));
			report("checksum", checksum(entries));
			return 0;
		}

		// Built beside this program with the plugin's options (empty/).
		constexpr auto kEmptyDll = L"tervane-bench-empty.dll";

		// The system DLLs the game has loaded before any plugin. This program
		// does not import them all, as the game does, so each child loads them
		// first: neither the plugin's load nor its start-up then pays for them.
		void load_game_dlls()
		{
			for (const auto* loaded : { L"ole32.dll", L"shell32.dll", L"version.dll" }) {
				if (!::LoadLibraryW(loaded)) {
					throw std::runtime_error("cannot load a system DLL");
				}
			}
		}

		// LoadLibraryW alone, with what the game has loaded before any plugin.
		int dll_load(const wchar_t* a_dll)
		{
			const auto path = own_directory() / a_dll;
			const double start = now_ns();
			const HMODULE module = ::LoadLibraryW(path.c_str());
			const double elapsed = now_ns() - start;
			if (!module) {
				throw std::runtime_error(fmt::format("cannot load {}: error {}", path.string(), ::GetLastError()));
			}
			report("load_ns", elapsed);
			return 0;
		}

		using Routine = std::uint64_t (*)(std::uint64_t, std::uint64_t);

		double ns_per_call(Routine a_routine, std::size_t a_calls)
		{
			std::uint64_t sum = 0;
			const double start = now_ns();
			for (std::size_t i = 0; i < a_calls; ++i) {
				sum += a_routine(i, 15);
			}
			const double elapsed = now_ns() - start;
			// Each call gives its two arguments' sum.
			const auto expected = std::uint64_t{ a_calls } * (a_calls - 1) / 2 + std::uint64_t{ a_calls } * 15;
			if (sum != expected) {
				throw std::runtime_error("the second routine gave a wrong result");
			}
			return elapsed / static_cast<double>(a_calls);
		}

		// The stubbed copy's call led, as the plugin leads the patched one,
		// to a stub of the trampoline's shape (jmp [rip+0] and the 8-byte
		// destination) in memory of its own near this image, and from there
		// to bench_pass_on: the floor of any filter on this call.
		void lead_through_stub()
		{
			const auto site = reinterpret_cast<std::uintptr_t>(&bench_game_second_routine_stubbed) + kFilterSite;
			void* stub = nullptr;
			const std::uintptr_t lowest = site > 0x7FFF0000 ? site - 0x7FFF0000 : 0x10000;
			for (std::uintptr_t candidate = (site & ~std::uintptr_t{ 0xFFFF }) - 0x10000; !stub && candidate > lowest;
				candidate -= 0x10000) {
				stub = ::VirtualAlloc(reinterpret_cast<void*>(candidate), 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
			}
			if (!stub) {
				throw std::runtime_error("no memory for the stub within reach of the call");
			}
			const std::uint8_t jump[6]{ 0xFF, 0x25, 0, 0, 0, 0 };
			const auto target = reinterpret_cast<std::uintptr_t>(&bench_pass_on);
			std::memcpy(stub, jump, sizeof(jump));
			std::memcpy(static_cast<std::uint8_t*>(stub) + sizeof(jump), &target, sizeof(target));
			DWORD old = 0;
			if (!::VirtualProtect(stub, 4096, PAGE_EXECUTE_READ, &old)
				|| !::VirtualProtect(reinterpret_cast<void*>(site), 5, PAGE_EXECUTE_READWRITE, &old)) {
				throw std::runtime_error("cannot make the stub or the call writable");
			}
			const auto displacement = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(stub) - static_cast<std::intptr_t>(site + 5));
			std::memcpy(reinterpret_cast<void*>(site + 1), &displacement, sizeof(displacement));
			::VirtualProtect(reinterpret_cast<void*>(site), 5, old, &old);
			::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<void*>(site), 5);
		}

		// The plugin's whole start-up, then its filter on the second routine.
		int plugin()
		{
			const PluginHost host(own_directory() / L"Tervane.dll");
			const auto before = private_bytes();
			const double start = now_ns();
			const bool loaded = host.load();
			const double elapsed = now_ns() - start;
			const auto after = private_bytes();
			if (!loaded) {
				throw std::runtime_error("SFSEPlugin_Load gave false");
			}
			report("load_ns", elapsed);
			report("private_bytes", static_cast<double>(after) - static_cast<double>(before));

			host.deliver(0);
			// The copy's call still leads where the game wrote it to.
			auto call_target = [](void (*a_routine)()) {
				const auto site = reinterpret_cast<std::uintptr_t>(a_routine) + kFilterSite;
				std::int32_t displacement;
				std::memcpy(&displacement, reinterpret_cast<const void*>(site + 1), sizeof(displacement));
				return site + 5 + displacement;
			};
			if (call_target(&bench_game_second_routine) == call_target(&bench_game_second_routine_copy)) {
				report("filter_installed", 0);
				return 0;
			}
			report("filter_installed", 1);

			lead_through_stub();

			// Some warm-up, then blocks taken in turns; the median of each side.
			const auto through = reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(&bench_game_second_routine));
			const auto direct = reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(&bench_game_second_routine_copy));
			const auto stubbed = reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(&bench_game_second_routine_stubbed));
			constexpr std::size_t kCalls = 1'000'000;
			static_cast<void>(ns_per_call(through, kCalls));
			static_cast<void>(ns_per_call(direct, kCalls));
			static_cast<void>(ns_per_call(stubbed, kCalls));
			std::vector<double> filtered;
			std::vector<double> unpatched;
			std::vector<double> stubFloor;
			for (int block = 0; block < 5; ++block) {
				filtered.push_back(ns_per_call(through, kCalls));
				unpatched.push_back(ns_per_call(direct, kCalls));
				stubFloor.push_back(ns_per_call(stubbed, kCalls));
			}
			report("filter_ns", median(filtered));
			report("unpatched_ns", median(unpatched));
			report("stub_ns", median(stubFloor));
			return 0;
		}
	}

	namespace
	{
		// What the plugin's line adds to a redirected quick save, beside one
		// line written and flushed by the log alone: a logger as the plugin
		// sets its own up (a file sink, the same pattern, flushed at info),
		// on a file in the same folder. Each is timed one at a time, in
		// turns; the medians less that of the game's own save reached
		// without the plugin (the clock's cost and the save's), which also
		// leaves the redirection's few nanoseconds in the figure.
		int save_line()
		{
			const PluginHost host(own_directory() / L"Tervane.dll");
			if (!host.load()) {
				throw std::runtime_error("SFSEPlugin_Load gave false");
			}
			host.deliver(0);
			const auto folder = SFSE::log::log_directory();
			if (!folder) {
				throw std::runtime_error("no log folder");
			}
			auto sink = std::make_shared<spdlog::sinks::basic_file_sink_mt>((*folder / L"tervane-bench-line.log").wstring(), true);
			spdlog::logger alone("alone", sink);
			alone.set_level(spdlog::level::info);
			alone.flush_on(spdlog::level::info);
			alone.set_pattern("[%T.%e] [%=5t] [%L] %v", spdlog::pattern_time_type::local);

			using QuickSave = std::uint64_t (*)(std::uint64_t);
			const auto redirected = reinterpret_cast<QuickSave>(reinterpret_cast<void (*)()>(&bench_game_quick_save));
			const auto direct = reinterpret_cast<QuickSave>(reinterpret_cast<void (*)()>(&bench_game_quick_save_direct));
			if (redirected(0x2A) != 147915 || direct(0x2A) != 147915) {
				throw std::runtime_error("the quick save does not reach the full save");
			}
			constexpr int kSaves = 2000;
			std::vector<double> saves, lines, zero;
			for (int i = 0; i < kSaves + 100; ++i) {
				double start = now_ns();
				static_cast<void>(redirected(0x2A));
				const double save = now_ns() - start;
				start = now_ns();
				alone.info("quick save made a full save");
				const double line = now_ns() - start;
				start = now_ns();
				static_cast<void>(direct(0x2A));
				const double none = now_ns() - start;
				if (i >= 100) {  // after a warm-up
					saves.push_back(save);
					lines.push_back(line);
					zero.push_back(none);
				}
			}
			const double floor = median(zero);
			report("save_line_ns", median(saves) - floor);
			report("log_line_ns", median(lines) - floor);
			return 0;
		}
	}

	int play_child(std::wstring_view a_kind)
	{
		try {
			load_game_dlls();
			if (a_kind == L"floor") {
				return floor(false);
			}
			if (a_kind == L"floor-sort") {
				return floor(true);
			}
			if (a_kind == L"cold") {
				return load(false);
			}
			if (a_kind == L"warm") {
				return load(true);
			}
			if (a_kind == L"warm-steam") {
				load_steam_api();
				return load(true, platform_t::steam);
			}
			if (a_kind == L"hold-steam") {
				return hold_steam();
			}
			if (a_kind == L"lookup") {
				return lookup();
			}
			if (a_kind == L"stream-reader") {
				return stream_reader_load();
			}
			if (a_kind == L"plugin") {
				return plugin();
			}
			if (a_kind == L"save-line") {
				return save_line();
			}
			if (a_kind == L"dll-load") {
				return dll_load(L"Tervane.dll");
			}
			if (a_kind == L"empty-dll") {
				return dll_load(kEmptyDll);
			}
			if (int exitCode = 0; play_install_child(a_kind, exitCode)) {
				return exitCode;
			}
			std::fprintf(stderr, "tervane-bench: unknown child kind\n");
			return 2;
		} catch (const std::exception& e) {
			std::fprintf(stderr, "tervane-bench child: %s\n", e.what());
			return 1;
		}
	}
}
