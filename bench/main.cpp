// The benchmark: start-up, lookups and the filtered call of the plugin,
// each beside its floor or a plain baseline, measured in pairs taken back to
// back (paired.h); each load runs in a fresh process of this program.
//
//   tervane-bench [--runs=N] [--keep=DIR] [--pairs]   the figures, one per line, on stdout
//   tervane-bench --child=KIND     one measurement (used by the above)

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <limits>
#include <optional>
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
#include "paired.h"

namespace bench
{
	namespace
	{
		using REL::database::entry_t;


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

		// A child's load, checked: what it loaded is the library's content.
		Side checked_child(const std::wstring& a_kind, const std::filesystem::path& a_dir, double a_checksum,
			const std::filesystem::path& a_program = {})
		{
			return measured(
				[=] {
					auto result = measure_in_child(a_kind, a_dir, a_program);
					if (result["entries"] != static_cast<double>(kRecordCount) || result["checksum"] != a_checksum) {
						throw std::runtime_error(
							"a child's " + std::string(a_kind.begin(), a_kind.end()) + " gave a table other than the library's");
					}
					return result;
				},
				key("load_ns"));
		}

		int run_all(int a_runs, const std::filesystem::path& a_keep, bool a_pairs)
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
			write_file(ordered / library_path(REL::database::platform_t::steam), orderedLibrary.bytes);
			write_file(ordered / "Data/SFSE/Plugins/Tervane.ini", "[General]\nbAutosaveMode=0\n");
			const double expected = checksum(as_table(entries));
			std::fprintf(stderr, "in order: %s\n", describe_mix(orderedLibrary, kRecordCount).c_str());

			std::shuffle(entries.begin(), entries.end(), std::mt19937_64(0x5A0F));
			const auto shuffledLibrary = encode_library(parts, entries);
			write_file(shuffled / library_path(), shuffledLibrary.bytes);
			std::fprintf(stderr, "shuffled: %s\n", describe_mix(shuffledLibrary, kRecordCount).c_str());

			// The first loads: no table of the benchmark's name exists yet.
			const auto cold = [&](const std::filesystem::path& a_dir) { return checked_child(L"cold", a_dir, expected); };
			const double tableBytes = static_cast<double>(kRecordCount * sizeof(entry_t));
			std::vector<Line> first{
				{ .name = "cold-load", .baseline = "floor", .bar = 1.15, .figure = cold(ordered), .base = in_child(L"floor", ordered, "floor_ns") },
				{ .name = "cold-load-shuffled",
					.baseline = "floor+sort",
					.bar = 0.65,
					.figure = cold(shuffled),
					.base = measured(in_child(L"floor-sort", shuffled).measure,
						[](const Report& a_report) { return key("floor_ns")(a_report) + key("sort_ns")(a_report); }) },
				// The value is this reader's; the ratio is the plugin's cold load to it.
				{ .name = "stream-reader",
					.baseline = "stream-reader",
					.bar = 0.4,
					.figure = cold(ordered),
					.base = checked_child(L"stream-reader", ordered, expected),
					.ratioOf = "cold-load" },
				// The stub of the hooked call is the floor of any filter on it:
				// the ratio is the filtered call's to the same call through a
				// stub of the trampoline's shape and a jump on, without the
				// filter (docs/performance.md).
				{ .name = "filter-forward",
					.unit = "ns",
					.decimals = 2,
					.baseline = "stub-floor",
					.bar = 1.1,
					.figure = in_child(L"plugin", ordered, "filter_ns"),
					.base = same_process("stub_ns"),
					.scale = 1 },
				// A line written and flushed takes microseconds: the save adds
				// nothing but the line itself.
				{ .name = "save-line",
					.unit = "us",
					.decimals = 2,
					.baseline = "log-line",
					.bar = 1.2,
					.figure = in_child(L"save-line", ordered, "save_line_ns"),
					.base = same_process("log_line_ns"),
					.scale = 1e-3 },
				{ .name = "plugin-load", .baseline = "cold-load", .bar = 1.15, .figure = in_child(L"plugin", ordered), .base = cold(ordered) },
				{ .name = "load-memory",
					.unit = "bytes",
					.decimals = 0,
					.ratioDecimals = 4,
					.baseline = "table-size",
					.bar = 0.05,
					.figure = in_child(L"plugin", ordered, "private_bytes"),
					.base = same_process([=](const Report&) { return tableBytes; }),
					.scale = 1 },
				// A load of a DLL takes about a millisecond: three pairs a round.
				{ .name = "dll-load",
					.baseline = "empty-dll",
					.bar = 1.5,
					.figure = in_child(L"dll-load", ordered),
					.base = in_child(L"empty-dll", ordered),
					.pairsPerRound = 3 },
			};
			take_rounds(first, a_runs, "first loads");

			// From here on this process holds the table, so every further
			// loader of it is a later one.
			const auto previous = std::filesystem::current_path();
			std::filesystem::current_path(ordered);
			static_cast<void>(REL::IDDatabase::instance());
			std::filesystem::current_path(previous);
			// The Steam game's table, held by a child for the later Steam loaders.
			std::optional<HeldChild> steamTable;
			steamTable.emplace(L"hold-steam", ordered);
			// A Microsoft Store game has no steam_api64.dll anywhere: its later
			// loaders run from a copy of this program in a folder without one
			// (this program's folder holds the simulator's).
			const auto storeProgram = work / "store" / "tervane-bench.exe";
			std::filesystem::create_directories(storeProgram.parent_path());
			std::filesystem::copy_file(own_directory() / "tervane-bench.exe", storeProgram);
			const auto& worstIni = slowest_ini_shape(7);
			std::fprintf(stderr, "the slowest INI shape at 8 MiB: %s\n", worstIni.name);
			std::vector<Line> later{
				// A fraction of a millisecond, timed once in each process, so
				// the more exposed to the host's scheduling: five pairs a round.
				// In a Steam game, steam_api64.dll loaded in the process.
				{ .name = "warm-load-steam",
					.decimals = 4,
					.baseline = "warm-floor",
					.bar = 2.0,
					.figure = checked_child(L"warm-steam", ordered, expected),
					.base = same_process("floor_ns"),
					.pairsPerRound = 5 },
				// In a Microsoft Store game, no steam_api64.dll anywhere.
				{ .name = "warm-load-store",
					.decimals = 4,
					.baseline = "warm-floor",
					.bar = 2.0,
					.figure = checked_child(L"warm", ordered, expected, storeProgram),
					.base = same_process("floor_ns"),
					.pairsPerRound = 5 },
				{ .name = "lookup",
					.unit = "ns",
					.decimals = 2,
					.baseline = "lower_bound",
					.bar = 0.8,
					.figure = in_child(L"lookup", ordered, "address_ns"),
					.base = same_process("lower_bound_ns"),
					.scale = 1 },
				// Message 0 in a process with 64 idle game threads.
				{ .name = "install",
					.baseline = "hold-floor",
					.bar = 1.5,
					.figure = in_child(L"install", ordered, "install_ns"),
					.base = in_child(L"hold-floor", ordered, "hold_ns") },
				// The same with 256 game threads busy in the patched routines.
				{ .name = "install-busy",
					.baseline = "hold-floor-busy",
					.bar = 1.5,
					.figure = in_child(L"install-busy", ordered, "install_ns"),
					.base = in_child(L"hold-floor-busy", ordered, "hold_ns") },
				// Read in this process: the INI is read before any table.
				{ .name = "ini-worst",
					.baseline = "ini-plain",
					.bar = 3.0,
					.figure = measured(ini_read(worstIni), key("load_ns")),
					.base = measured(ini_read(tools::ini::kPlain), key("load_ns")) },
			};
			take_rounds(later, a_runs, "later loads");
			steamTable.reset();

			std::vector<const Line*> lines;
			for (const auto* group : { &first, &later }) {
				for (const auto& line : *group) {
					lines.push_back(&line);
				}
			}
			for (const auto* line : lines) {
				std::printf("%s\n", line->text().c_str());
			}
			std::fflush(stdout);

			const auto& floor = first[0];
			const auto& floorSort = first[1];
			const double floorPages = floor.baseline_median("floor_pages");
			const double nan = std::numeric_limits<double>::quiet_NaN();
			std::fprintf(stderr,
				"baselines (%d rounds; each figure's ratio is the median of its pairs' ratios, the lowest and highest in brackets):\n"
				"  floor %.3f ms: reading the file %.3f ms, the first write of %.0f pages of the fresh view %.3f ms (%.2f us a page)\n"
				"  floor+sort %.3f ms: floor (shuffled file) %.3f ms + std::sort %.3f ms\n"
				"  warm-floor %.4f ms with Steam, %.4f ms without (the warm load's platform check, made again after it: %.4f ms, %.4f ms)\n",
				a_runs, floor.baseline_median() / 1e6, floor.baseline_median("floor_read_ns") / 1e6, floorPages,
				floor.baseline_median("floor_fill_ns") / 1e6, floorPages > 0 ? floor.baseline_median("floor_fill_ns") / 1e3 / floorPages : nan,
				floorSort.baseline_median() / 1e6, floorSort.baseline_median("floor_ns") / 1e6, floorSort.baseline_median("sort_ns") / 1e6,
				later[0].baseline_median() / 1e6, later[1].baseline_median() / 1e6, later[0].figure_median("platform_ns") / 1e6,
				later[1].figure_median("platform_ns") / 1e6);
			// filter-forward and its floor against the unpatched call, in the
			// same processes.
			const auto& filter = first[3];
			std::vector<double> filterRatios;
			std::vector<double> stubRatios;
			for (const auto& report : filter.figureReports) {
				filterRatios.push_back(report.at("filter_ns") / report.at("unpatched_ns"));
				stubRatios.push_back(report.at("stub_ns") / report.at("unpatched_ns"));
			}
			std::fprintf(stderr, "  unpatched %.2f ns: the same call of an unpatched copy; filter-forward %.3f of it, stub-floor %.3f\n",
				filter.figure_median("unpatched_ns"), filterRatios.empty() ? nan : median(filterRatios),
				stubRatios.empty() ? nan : median(stubRatios));
			for (const auto* line : lines) {
				const auto ratios = line->ratios();
				const auto [low, high] = std::ranges::minmax(ratios);
				std::fprintf(stderr, "  %s: %s %.6g, ratio %.3f [%.3f, %.3f] over %zu pairs\n", line->name.c_str(), line->baseline.c_str(),
					line->baseline_median() * line->scale, line->ratio(), low, high, ratios.size());
				if (a_pairs) {
					const auto figures = line->figures();
					const auto baselines = line->baselines();
					for (std::size_t i = 0; i < figures.size(); ++i) {
						std::fprintf(stderr, "    %.6g %.6g %.3f\n", figures[i] * line->scale, baselines[i] * line->scale, ratios[i]);
					}
				}
			}

			int missed = 0;
			for (const auto* line : lines) {
				if (!(line->ratio() <= line->bar)) {
					std::fprintf(stderr, "bar missed: %s ratio %.3f, bar %.2f\n", line->name.c_str(), line->ratio(), line->bar);
					++missed;
				}
			}
			std::fprintf(stderr, "bars: %zu of %zu met\n", lines.size() - static_cast<std::size_t>(missed), lines.size());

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

	int runs = 21;
	std::filesystem::path keep;
	bool pairs = false;
	for (int i = 1; i < a_argc; ++i) {
		const std::wstring_view arg = a_argv[i];
		if (arg.starts_with(L"--child=")) {
			return bench::play_child(arg.substr(8));
		}
		if (arg.starts_with(L"--runs=")) {
			runs = std::max(7, _wtoi(arg.substr(7).data()));
		} else if (arg == L"--pairs") {
			pairs = true;
		} else if (arg.starts_with(L"--keep=")) {
			keep = std::filesystem::absolute(arg.substr(7));
		} else {
			std::fprintf(stderr,
				"usage: tervane-bench [--runs=N] [--keep=DIR] [--pairs]\n"
				"  --runs=N    rounds of pairs, at least 7 (21)\n"
				"  --keep=DIR  make the game folders in DIR and leave them there\n"
				"  --pairs     every pair's figure, baseline and ratio on standard error\n");
			return 2;
		}
	}
	try {
		return bench::run_all(runs, keep, pairs);
	} catch (const std::exception& e) {
		std::fprintf(stderr, "tervane-bench: %s\n", e.what());
		return 1;
	}
}
