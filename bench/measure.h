#pragma once

// Clocks, memory counters and child processes for the benchmark.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "REL/ID.h"

namespace bench
{
	[[nodiscard]] double now_ns() noexcept;

	// The process's committed private bytes.
	[[nodiscard]] std::uint64_t private_bytes() noexcept;

	[[nodiscard]] inline double median(std::vector<double> a_values)
	{
		std::ranges::sort(a_values);
		const auto n = a_values.size();
		return n % 2 ? a_values[n / 2] : (a_values[n / 2 - 1] + a_values[n / 2]) / 2;
	}

	// What one child reported: "key value" pairs from its standard output.
	using Report = std::map<std::string, double>;

	// Starts this program again as `--child=KIND` in a_directory and reads
	// its report; throws std::runtime_error when it fails.
	[[nodiscard]] Report measure_in_child(const std::wstring& a_kind, const std::filesystem::path& a_directory);

	// Prints one "key value" line for the parent to read.
	void report(const char* a_key, double a_value);

	[[nodiscard]] std::filesystem::path own_directory();

	// The library's path below a game folder, as the reader builds it.
	[[nodiscard]] std::filesystem::path library_path();

	// The name of the benchmark's shared table for the running game.
	[[nodiscard]] std::wstring table_name();

	// Order-free: equal for a table and any permutation of it.
	[[nodiscard]] double checksum(std::span<const REL::database::entry_t> a_table) noexcept;
}
