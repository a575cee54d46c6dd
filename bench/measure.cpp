#include "measure.h"

#include <cstdio>
#include <stdexcept>

#include <windows.h>

#include <fmt/format.h>

#include "tools/addrlib.h"
#include "tools/child_process.h"

namespace bench
{
	double now_ns() noexcept
	{
		static const double nsPerTick = [] {
			LARGE_INTEGER frequency;
			::QueryPerformanceFrequency(&frequency);
			return 1e9 / static_cast<double>(frequency.QuadPart);
		}();
		LARGE_INTEGER counter;
		::QueryPerformanceCounter(&counter);
		return static_cast<double>(counter.QuadPart) * nsPerTick;
	}

	std::uint64_t private_bytes() noexcept
	{
		// Committed private pages, counted region by region: Wine leaves
		// PrivateUsage at 0, and this is what that counter means on Windows.
		std::uint64_t total = 0;
		MEMORY_BASIC_INFORMATION region{};
		for (auto* next = static_cast<const std::byte*>(nullptr); ::VirtualQuery(next, &region, sizeof(region)) == sizeof(region);) {
			if (region.State == MEM_COMMIT && region.Type == MEM_PRIVATE) {
				total += region.RegionSize;
			}
			const auto* end = static_cast<const std::byte*>(region.BaseAddress) + region.RegionSize;
			if (end <= next) {
				break;
			}
			next = end;
		}
		return total;
	}

	std::filesystem::path own_directory()
	{
		std::wstring buffer(32768, L'\0');
		const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
		buffer.resize(length);
		return std::filesystem::path(buffer).parent_path();
	}

	std::filesystem::path library_path(REL::database::platform_t a_platform)
	{
		const auto version = REL::game_module().version();
		const std::array<std::uint32_t, 4> parts{ version[0], version[1], version[2], version[3] };
		return std::filesystem::path(L"Data\\SFSE\\Plugins")
			/ tools::addrlib::file_name(parts, a_platform == REL::database::platform_t::steam);
	}

	std::wstring table_name(REL::database::platform_t a_platform)
	{
		const auto name = REL::database::shared_table_name(TERVANE_BENCH_TABLE_PREFIX, REL::game_module().version(), a_platform);
		return { name.begin(), name.end() };
	}

	double checksum(std::span<const REL::database::entry_t> a_table) noexcept
	{
		std::uint64_t sum = 0;
		for (const auto& entry : a_table) {
			sum += entry.id * 0x9E3779B97F4A7C15ull ^ entry.offset;
		}
		// Exact in a double: the parent compares reports as numbers.
		return static_cast<double>(sum >> 12);
	}

	void report(const char* a_key, double a_value)
	{
		std::printf("%s %.17g\n", a_key, a_value);
		std::fflush(stdout);
	}

	namespace
	{
		std::wstring program_path(const std::filesystem::path& a_program)
		{
			if (!a_program.empty()) {
				return a_program.wstring();
			}
			std::wstring exe(32768, L'\0');
			exe.resize(::GetModuleFileNameW(nullptr, exe.data(), static_cast<DWORD>(exe.size())));
			return exe;
		}
	}

	HeldChild::HeldChild(const std::wstring& a_kind, const std::filesystem::path& a_directory)
	{
		// Ended with this process, whatever happens to it.
		static const HANDLE job = tools::kill_on_close_job();
		const auto child = tools::start_child(L"\"" + program_path({}) + L"\" --child=" + a_kind, a_directory, 0, false, job);
		_process = child.process;
		_output = child.output;
		std::string output;
		char buffer[256];
		DWORD got = 0;
		while (output.find("held 1\n") == std::string::npos && ::ReadFile(_output, buffer, sizeof(buffer), &got, nullptr) && got > 0) {
			output.append(buffer, got);
		}
		if (output.find("held 1\n") == std::string::npos) {
			end();
			throw std::runtime_error("the holding child ended before it held its table: " + output);
		}
	}

	HeldChild::~HeldChild() { end(); }

	void HeldChild::end() noexcept
	{
		if (_process) {
			::TerminateProcess(_process, 0);
			::WaitForSingleObject(_process, INFINITE);
			::CloseHandle(_process);
			_process = nullptr;
		}
		if (_output) {
			::CloseHandle(_output);
			_output = nullptr;
		}
	}

	Report measure_in_child(const std::wstring& a_kind, const std::filesystem::path& a_directory, const std::filesystem::path& a_program)
	{
		const auto child = tools::start_child(L"\"" + program_path(a_program) + L"\" --child=" + a_kind, a_directory, 0, false);
		const std::string output = tools::read_all(child.output);
		::CloseHandle(child.output);
		::WaitForSingleObject(child.process, INFINITE);
		DWORD exitCode = 1;
		::GetExitCodeProcess(child.process, &exitCode);
		::CloseHandle(child.process);

		const std::string kind(a_kind.begin(), a_kind.end());
		if (exitCode != 0) {
			throw std::runtime_error(fmt::format("child {} ended with code {}: {}", kind, exitCode, output));
		}
		Report result;
		std::size_t start = 0;
		while (start < output.size()) {
			auto end = output.find('\n', start);
			if (end == std::string::npos) {
				end = output.size();
			}
			const std::string line = output.substr(start, end - start);
			start = end + 1;
			char key[64];
			double value = 0;
			if (std::sscanf(line.c_str(), "%63s %lf", key, &value) == 2) {
				result[key] = value;
			}
		}
		return result;
	}
}
