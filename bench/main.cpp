// The benchmark: start-up, lookups and the filtered call of the plugin,
// each beside its floor or a plain baseline. Every figure is the median of
// several runs; each load runs in a fresh process of this program.
//
//   tervane-bench [--runs=N] [--keep=DIR]   the figures, one per line, on stdout
//   tervane-bench --child=KIND     one measurement (used by the above)

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <limits>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include <fmt/format.h>

#include "children.h"
#include "game.h"
#include "ini.h"
#include "library.h"
#include "measure.h"

namespace bench
{
	namespace
	{
		using REL::database::entry_t;

		struct Figure
		{
			std::string name;
			std::string value;
			std::string unit;
			std::string ratio;
			std::string baseline;
			double ratioValue;  // NaN when not measured
			double bar;         // the ratio it must not exceed
		};

		std::string number(double a_value, int a_decimals) { return fmt::format("{:.{}f}", a_value, a_decimals); }

		void write_file(const std::filesystem::path& a_path, const std::string& a_bytes)
		{
			std::filesystem::create_directories(a_path.parent_path());
			std::FILE* file = _wfopen(a_path.c_str(), L"wb");
			if (!file || std::fwrite(a_bytes.data(), 1, a_bytes.size(), file) != a_bytes.size() || std::fclose(file) != 0) {
				throw std::runtime_error("cannot write " + a_path.string());
			}
		}

		std::vector<entry_t> as_table(std::span<const tools::addrlib::Entry> a_entries)
		{
			std::vector<entry_t> table;
			table.reserve(a_entries.size());
			for (const auto& entry : a_entries) {
				table.push_back({ entry.id, entry.offset });
			}
			return table;
		}

		// Runs a child and checks that what it loaded is the library's content.
		Report run_checked(const std::wstring& a_kind, const std::filesystem::path& a_dir, double a_checksum)
		{
			auto result = measure_in_child(a_kind, a_dir);
			if (result["entries"] != static_cast<double>(kRecordCount) || result["checksum"] != a_checksum) {
				throw std::runtime_error(
					"a child's " + std::string(a_kind.begin(), a_kind.end()) + " gave a table other than the library's");
			}
			return result;
		}

		struct Lookups
		{
			double address_ns;
			double lower_bound_ns;
		};

		Lookups time_lookups(int a_runs)
		{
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
			for (int run = 0; run < a_runs; ++run) {
				const auto [ns, sum] = through_address();
				const auto [baselineNs, baselineSum] = through_lower_bound();
				if (sum != baselineSum) {
					throw std::runtime_error("REL::ID::address and the plain search disagree");
				}
				address.push_back(ns);
				lowerBound.push_back(baselineNs);
			}
			return { median(address), median(lowerBound) };
		}

		int run_all(int a_runs, const std::filesystem::path& a_keep)
		{
			const auto version = REL::game_module().version();
			const std::array<std::uint32_t, 4> parts{ version[0], version[1], version[2], version[3] };
			const auto work = a_keep.empty()
				? std::filesystem::temp_directory_path() / fmt::format("tervane-bench-{}", ::GetCurrentProcessId())
				: a_keep;
			const auto ordered = work / "ordered";
			const auto shuffled = work / "shuffled";
			std::filesystem::remove_all(work);

			auto entries = realistic_entries(kRecordCount, game_ids(), 0x7E4A5E);
			const auto orderedLibrary = encode_library(parts, entries);
			write_file(ordered / library_path(), orderedLibrary.bytes);
			write_file(ordered / "Data/SFSE/Plugins/Tervane.ini", "[General]\nbAutosaveMode=0\n");
			const double expected = checksum(as_table(entries));
			std::fprintf(stderr, "in order: %s\n", describe_mix(orderedLibrary, kRecordCount).c_str());

			std::shuffle(entries.begin(), entries.end(), std::mt19937_64(0x5A0F));
			const auto shuffledLibrary = encode_library(parts, entries);
			write_file(shuffled / library_path(), shuffledLibrary.bytes);
			std::fprintf(stderr, "shuffled: %s\n", describe_mix(shuffledLibrary, kRecordCount).c_str());

			std::vector<double> floor, floorRead, floorFill, cold, floorShuffled, sort, coldShuffled, streamReader, plugin, memory, filter,
				unpatched, dll, emptyDll;
			double floorPages = 0;
			bool filterInstalled = true;
			for (int run = 0; run < a_runs; ++run) {
				auto floorParts = measure_in_child(L"floor", ordered);
				floor.push_back(floorParts["floor_ns"]);
				floorRead.push_back(floorParts["floor_read_ns"]);
				floorFill.push_back(floorParts["floor_fill_ns"]);
				floorPages = floorParts["floor_pages"];
				cold.push_back(run_checked(L"cold", ordered, expected)["load_ns"]);
				auto floorSort = measure_in_child(L"floor-sort", shuffled);
				floorShuffled.push_back(floorSort["floor_ns"]);
				sort.push_back(floorSort["sort_ns"]);
				coldShuffled.push_back(run_checked(L"cold", shuffled, expected)["load_ns"]);
				streamReader.push_back(run_checked(L"stream-reader", ordered, expected)["load_ns"]);
				auto host = measure_in_child(L"plugin", ordered);
				plugin.push_back(host["load_ns"]);
				memory.push_back(host["private_bytes"]);
				filterInstalled = filterInstalled && host["filter_installed"] != 0;
				filter.push_back(host["filter_ns"]);
				unpatched.push_back(host["unpatched_ns"]);
				// A load of a DLL takes about a millisecond: three of each a
				// run, taken in turns.
				for (int sample = 0; sample < 3; ++sample) {
					dll.push_back(measure_in_child(L"dll-load", ordered)["load_ns"]);
					emptyDll.push_back(measure_in_child(L"empty-dll", ordered)["load_ns"]);
				}
				std::fprintf(stderr, "run %d of %d done\n", run + 1, a_runs);
			}

			// From here on this process holds the table, so every further
			// loader of it is a later one.
			const auto previous = std::filesystem::current_path();
			std::filesystem::current_path(ordered);
			static_cast<void>(REL::IDDatabase::instance());
			std::filesystem::current_path(previous);
			std::vector<double> warm;
			std::vector<double> warmFloor;
			std::vector<double> platformCheck;
			for (int run = 0; run < a_runs; ++run) {
				auto later = run_checked(L"warm", ordered, expected);
				warm.push_back(later["load_ns"]);
				warmFloor.push_back(later["floor_ns"]);
				platformCheck.push_back(later["platform_ns"]);
			}
			const auto lookups = time_lookups(a_runs);
			const auto ini = time_ini(a_runs);

			const double floorMs = median(floor) / 1e6;
			const double coldMs = median(cold) / 1e6;
			const double shuffledBaselineMs = (median(floorShuffled) + median(sort)) / 1e6;
			const double coldShuffledMs = median(coldShuffled) / 1e6;
			const double streamMs = median(streamReader) / 1e6;
			const double warmMs = median(warm) / 1e6;
			const double warmFloorMs = median(warmFloor) / 1e6;
			const double pluginMs = median(plugin) / 1e6;
			const double tableBytes = static_cast<double>(kRecordCount * sizeof(entry_t));
			const double memoryBytes = median(memory);
			const double dllMs = median(dll) / 1e6;
			const double emptyDllMs = median(emptyDll) / 1e6;

			auto figure = [](std::string a_name, double a_value, int a_decimals, std::string a_unit, double a_ratio, std::string a_baseline,
							  double a_bar) {
				return Figure{ std::move(a_name), number(a_value, a_decimals), std::move(a_unit), number(a_ratio, 3), std::move(a_baseline),
					a_ratio, a_bar };
			};
			const double nan = std::numeric_limits<double>::quiet_NaN();
			std::vector<Figure> figures{
				figure("cold-load", coldMs, 3, "ms", coldMs / floorMs, "floor", 1.15),
				figure("cold-load-shuffled", coldShuffledMs, 3, "ms", coldShuffledMs / shuffledBaselineMs, "floor+sort", 0.65),
				// The value is this reader's; the ratio is the plugin's cold load to it.
				figure("stream-reader", streamMs, 3, "ms", coldMs / streamMs, "stream-reader", 0.4),
				figure("warm-load", warmMs, 4, "ms", warmMs / warmFloorMs, "warm-floor", 2.0),
				figure("lookup", lookups.address_ns, 2, "ns", lookups.address_ns / lookups.lower_bound_ns, "lower_bound", 0.8),
				filterInstalled ? figure("filter-forward", median(filter), 2, "ns", median(filter) / median(unpatched), "unpatched", 1.3)
								: Figure{ "filter-forward", "n/a", "ns", "n/a", "unpatched", nan, 1.3 },
				figure("plugin-load", pluginMs, 3, "ms", pluginMs / coldMs, "cold-load", 1.15),
				Figure{ "load-memory", number(memoryBytes, 0), "bytes", number(memoryBytes / tableBytes, 4), "table-size",
					memoryBytes / tableBytes, 0.05 },
				figure("dll-load", dllMs, 3, "ms", dllMs / emptyDllMs, "empty-dll", 1.5),
				figure("ini-worst", ini.worstMs, 3, "ms", ini.worstMs / ini.plainMs, "ini-plain", 3.0),
			};
			for (const auto& line : figures) {
				std::printf("%s: %s %s (ratio %s to %s)\n", line.name.c_str(), line.value.c_str(), line.unit.c_str(), line.ratio.c_str(),
					line.baseline.c_str());
			}
			std::fflush(stdout);

			const double floorReadMs = median(floorRead) / 1e6;
			const double floorFillMs = median(floorFill) / 1e6;
			std::fprintf(stderr,
				"baselines (%d runs each):\n"
				"  floor %.3f ms: reading the file %.3f ms, the first write of %.0f pages of the fresh view %.3f ms (%.2f us a page)\n"
				"  floor+sort %.3f ms: floor (shuffled file) %.3f ms + std::sort %.3f ms\n"
				"  stream-reader %.3f ms\n"
				"  warm-floor %.4f ms (the warm load's platform check, GetModuleHandleW(\"steam_api64\") made again after it: %.4f ms)\n"
				"  lower_bound %.2f ns\n",
				a_runs, floorMs, floorReadMs, floorPages, floorFillMs, floorPages > 0 ? floorFillMs * 1e3 / floorPages : nan,
				shuffledBaselineMs, median(floorShuffled) / 1e6, median(sort) / 1e6, streamMs, warmFloorMs, median(platformCheck) / 1e6,
				lookups.lower_bound_ns);
			if (filterInstalled) {
				std::fprintf(stderr, "  unpatched %.2f ns\n", median(unpatched));
			}
			std::fprintf(stderr, "  cold-load %.3f ms\n  table-size %.0f bytes\n  empty-dll %.3f ms\n", coldMs, tableBytes, emptyDllMs);
			std::fprintf(stderr, "  ini-plain %.3f ms (ini-worst: %s)\n", ini.plainMs, ini.worstShape.c_str());

			int missed = 0;
			for (const auto& line : figures) {
				if (!(line.ratioValue <= line.bar)) {
					std::fprintf(stderr, "bar missed: %s ratio %s, bar %.2f\n", line.name.c_str(), line.ratio.c_str(), line.bar);
					++missed;
				}
			}
			std::fprintf(stderr, "bars: %zu of %zu met\n", figures.size() - static_cast<std::size_t>(missed), figures.size());

			if (a_keep.empty()) {
				std::error_code ignored;
				std::filesystem::remove_all(work, ignored);
			}
			return 0;
		}
	}
}

int wmain(int a_argc, wchar_t** a_argv)
{
	// Plain LF line ends, so that scripts read the figures as printed.
	_setmode(_fileno(stdout), _O_BINARY);

	int runs = 7;
	std::filesystem::path keep;
	for (int i = 1; i < a_argc; ++i) {
		const std::wstring_view arg = a_argv[i];
		if (arg.starts_with(L"--child=")) {
			return bench::play_child(arg.substr(8));
		}
		if (arg.starts_with(L"--runs=")) {
			runs = std::max(7, _wtoi(arg.substr(7).data()));
		} else if (arg.starts_with(L"--keep=")) {
			keep = std::filesystem::absolute(arg.substr(7));
		} else {
			std::fprintf(stderr,
				"usage: tervane-bench [--runs=N] [--keep=DIR]\n"
				"  --runs=N    runs per figure, at least 7 (7)\n"
				"  --keep=DIR  make the game folders in DIR and leave them there\n");
			return 2;
		}
	}
	try {
		return bench::run_all(runs, keep);
	} catch (const std::exception& e) {
		std::fprintf(stderr, "tervane-bench: %s\n", e.what());
		return 1;
	}
}
