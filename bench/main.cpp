// The benchmark: start-up, lookups and the filtered call of the plugin,
// each beside its floor or a plain baseline. Every figure is the median of
// several runs; each load runs in a fresh process of this program.
//
//   tervane-bench [--runs=N] [--keep=DIR]   the figures, one per line, on stdout
//   tervane-bench --child=KIND     one measurement (used by the above)

#include <cstdio>
#include <fcntl.h>
#include <io.h>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include <windows.h>

#include <fmt/format.h>

#include "children.h"
#include "game.h"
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
		};

		std::string number(double a_value, int a_decimals)
		{
			return fmt::format("{:.{}f}", a_value, a_decimals);
		}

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
			auto result = run_child(a_kind, a_dir);
			if (result["entries"] != static_cast<double>(kRecordCount) || result["checksum"] != a_checksum) {
				throw std::runtime_error("a child's " + std::string(a_kind.begin(), a_kind.end()) + " gave a table other than the library's");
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
					const auto it = std::lower_bound(plain.begin(), plain.end(), id,
						[](const entry_t& a_entry, std::uint64_t a_id) { return a_entry.id < a_id; });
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
			const auto work = a_keep.empty() ? std::filesystem::temp_directory_path() / fmt::format("tervane-bench-{}", ::GetCurrentProcessId()) : a_keep;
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

			std::vector<double> floor, cold, floorShuffled, sort, coldShuffled, streamReader, plugin, memory, filter, unpatched;
			bool filterInstalled = true;
			for (int run = 0; run < a_runs; ++run) {
				floor.push_back(run_child(L"floor", ordered)["floor_ns"]);
				cold.push_back(run_checked(L"cold", ordered, expected)["load_ns"]);
				auto floorSort = run_child(L"floor-sort", shuffled);
				floorShuffled.push_back(floorSort["floor_ns"]);
				sort.push_back(floorSort["sort_ns"]);
				coldShuffled.push_back(run_checked(L"cold", shuffled, expected)["load_ns"]);
				streamReader.push_back(run_checked(L"stream-reader", ordered, expected)["load_ns"]);
				auto host = run_child(L"plugin", ordered);
				plugin.push_back(host["load_ns"]);
				memory.push_back(host["private_bytes"]);
				filterInstalled = filterInstalled && host["filter_installed"] != 0;
				filter.push_back(host["filter_ns"]);
				unpatched.push_back(host["unpatched_ns"]);
				std::fprintf(stderr, "run %d of %d done\n", run + 1, a_runs);
			}

			// From here on this process holds the table, so every further
			// loader of it is a later one.
			const auto previous = std::filesystem::current_path();
			std::filesystem::current_path(ordered);
			static_cast<void>(REL::IDDatabase::instance());
			std::filesystem::current_path(previous);
			std::vector<double> warm;
			for (int run = 0; run < a_runs; ++run) {
				warm.push_back(run_checked(L"warm", ordered, expected)["load_ns"]);
			}
			const auto lookups = time_lookups(a_runs);

			const double floorMs = median(floor) / 1e6;
			const double coldMs = median(cold) / 1e6;
			const double shuffledBaselineMs = (median(floorShuffled) + median(sort)) / 1e6;
			const double coldShuffledMs = median(coldShuffled) / 1e6;
			const double streamMs = median(streamReader) / 1e6;
			const double warmMs = median(warm) / 1e6;
			const double pluginMs = median(plugin) / 1e6;
			const double tableBytes = static_cast<double>(kRecordCount * sizeof(entry_t));
			const double memoryBytes = median(memory);

			std::vector<Figure> figures{
				{ "cold-load", number(coldMs, 3), "ms", number(coldMs / floorMs, 3), "floor" },
				{ "cold-load-shuffled", number(coldShuffledMs, 3), "ms", number(coldShuffledMs / shuffledBaselineMs, 3), "floor+sort" },
				// The plugin's cold load against this plain reader.
				{ "spec-reader", number(streamMs, 3), "ms", number(coldMs / streamMs, 3), "byte-stream" },
				{ "warm-load", number(warmMs, 4), "ms", number(warmMs / coldMs, 4), "cold-load" },
				{ "lookup", number(lookups.address_ns, 2), "ns", number(lookups.address_ns / lookups.lower_bound_ns, 3), "lower_bound" },
				filterInstalled ?
					Figure{ "filter-forward", number(median(filter), 2), "ns", number(median(filter) / median(unpatched), 3), "unpatched" } :
					Figure{ "filter-forward", "n/a", "ns", "n/a", "unpatched" },
				{ "plugin-load", number(pluginMs, 3), "ms", number(pluginMs / coldMs, 3), "cold-load" },
				{ "load-memory", number(memoryBytes, 0), "bytes", number(memoryBytes / tableBytes, 4), "table-size" },
			};
			for (const auto& figure : figures) {
				std::printf("%s: %s %s (ratio %s to %s)\n", figure.name.c_str(), figure.value.c_str(), figure.unit.c_str(),
					figure.ratio.c_str(), figure.baseline.c_str());
			}
			std::fflush(stdout);

			std::fprintf(stderr, "baselines: floor %.3f ms; floor (shuffled file) %.3f ms + std::sort %.3f ms; lower_bound %.2f ns",
				floorMs, median(floorShuffled) / 1e6, median(sort) / 1e6, lookups.lower_bound_ns);
			if (filterInstalled) {
				std::fprintf(stderr, "; unpatched call %.2f ns", median(unpatched));
			}
			std::fprintf(stderr, "; table %.0f bytes; %d runs each\n", tableBytes, a_runs);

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
			return bench::run_child(arg.substr(8));
		}
		if (arg.starts_with(L"--runs=")) {
			runs = std::max(5, _wtoi(arg.substr(7).data()));
		} else if (arg.starts_with(L"--keep=")) {
			keep = std::filesystem::absolute(arg.substr(7));
		} else {
			std::fprintf(stderr, "usage: tervane-bench [--runs=N] [--keep=DIR]\n"
								 "  --runs=N    runs per figure, at least 5 (7)\n"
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
