#pragma once

// Clocks, memory counters and child processes for the benchmark.

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <windows.h>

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

	// Starts this program (or its copy a_program) again as `--child=KIND` in
	// a_directory and reads its report; throws std::runtime_error when it fails.
	[[nodiscard]] Report measure_in_child(
		const std::wstring& a_kind, const std::filesystem::path& a_directory, const std::filesystem::path& a_program = {});

	// A child started as `--child=KIND` that has reported "held 1" and waits
	// to be ended: it holds a shared table for the measurements meanwhile.
	class HeldChild
	{
	public:
		HeldChild(const std::wstring& a_kind, const std::filesystem::path& a_directory);
		HeldChild(const HeldChild&) = delete;
		HeldChild& operator=(const HeldChild&) = delete;
		~HeldChild();

	private:
		void end() noexcept;

		HANDLE _process{ nullptr };
		HANDLE _output{ nullptr };
	};

	// Prints one "key value" line for the parent to read.
	void report(const char* a_key, double a_value);

	[[nodiscard]] std::filesystem::path own_directory();

	// The library's path below a game folder, as the reader builds it on
	// that platform.
	[[nodiscard]] std::filesystem::path library_path(
		REL::database::platform_t a_platform = REL::database::platform_t::microsoft_store);

	// The name of the benchmark's shared table for the running game.
	[[nodiscard]] std::wstring table_name(REL::database::platform_t a_platform = REL::database::platform_t::microsoft_store);

	// Order-free: equal for a table and any permutation of it.
	[[nodiscard]] double checksum(std::span<const REL::database::entry_t> a_table) noexcept;
}
