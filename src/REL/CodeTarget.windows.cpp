#include "REL/CodeTarget.h"

#include <array>
#include <cstring>
#include <optional>
#include <string_view>

#include <windows.h>

#include "REL/Module.h"
#include "SFSE/Utf8.h"

namespace REL
{
	namespace
	{
		constexpr DWORD kExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
		constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE
		                          | PAGE_EXECUTE_WRITECOPY;
		constexpr int kMaxJumps = 8;

		std::optional<MEMORY_BASIC_INFORMATION> query(std::uintptr_t a_address)
		{
			MEMORY_BASIC_INFORMATION region{};
			if (::VirtualQuery(reinterpret_cast<LPCVOID>(a_address), &region, sizeof(region)) == 0) {
				return std::nullopt;
			}
			return region;
		}

		bool usable(const MEMORY_BASIC_INFORMATION& a_region, DWORD a_protections)
		{
			return a_region.State == MEM_COMMIT && (a_region.Protect & a_protections) != 0 && (a_region.Protect & PAGE_GUARD) == 0;
		}

		// The bytes, when every one of them lies in committed readable memory.
		template <std::size_t N>
		std::optional<std::array<std::uint8_t, N>> read(std::uintptr_t a_address)
		{
			for (std::uintptr_t at = a_address; at - a_address < N;) {
				const auto region = query(at);
				if (!region || !usable(*region, kReadable)) {
					return std::nullopt;
				}
				at = reinterpret_cast<std::uintptr_t>(region->BaseAddress) + region->RegionSize;
			}
			std::array<std::uint8_t, N> bytes{};
			std::memcpy(bytes.data(), reinterpret_cast<const void*>(a_address), N);
			return bytes;
		}

		// Where a jump at a_address leads, if one is there.
		std::optional<std::uintptr_t> jump_target(std::uintptr_t a_address)
		{
			// FF 25 00000000: jmp [rip+0], followed by the 8-byte destination
			if (const auto head = read<6>(a_address); head && (*head)[0] == 0xFF && (*head)[1] == 0x25 && (*head)[2] == 0
				&& (*head)[3] == 0 && (*head)[4] == 0 && (*head)[5] == 0) {
				const auto destination = read<8>(a_address + 6);
				if (!destination) {
					return std::nullopt;
				}
				std::uint64_t target = 0;
				std::memcpy(&target, destination->data(), sizeof(target));
				return static_cast<std::uintptr_t>(target);
			}
			// E9 rel32: jmp rel32
			if (const auto jump = read<5>(a_address); jump && (*jump)[0] == 0xE9) {
				std::int32_t displacement = 0;
				std::memcpy(&displacement, jump->data() + 1, sizeof(displacement));
				return a_address + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
			}
			return std::nullopt;
		}

		// The file name of the loaded module other than the game that holds
		// a_address.
		std::optional<std::string> module_name(std::uintptr_t a_address)
		{
			HMODULE module = nullptr;
			if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
					reinterpret_cast<LPCWSTR>(a_address), &module)
				|| reinterpret_cast<std::uint64_t>(module) == game_module().base()) {
				return std::nullopt;
			}
			std::wstring path(MAX_PATH, L'\0');
			for (;;) {
				const auto length = ::GetModuleFileNameW(module, path.data(), static_cast<DWORD>(path.size()));
				if (length == 0) {
					return std::nullopt;
				}
				if (length < path.size()) {
					path.resize(length);
					break;
				}
				path.resize(path.size() * 2);
			}
			const auto slash = path.find_last_of(L"\\/");
			return SFSE::wide_to_utf8(std::wstring_view(path).substr(slash == std::wstring::npos ? 0 : slash + 1));
		}
	}

	CodeTarget classify_target(std::uintptr_t a_target)
	{
		const auto& game = game_module();
		const auto& code = game.section(SectionKind::text_exec);
		if (a_target >= code.address && a_target - code.address < code.size) {
			return CodeTarget::game_code;
		}
		const auto region = query(a_target);
		if (!region) {
			return CodeTarget::elsewhere;
		}
		if (reinterpret_cast<std::uint64_t>(region->AllocationBase) == game.base()) {
			return CodeTarget::game_image;
		}
		return usable(*region, kExecute) ? CodeTarget::other_code : CodeTarget::elsewhere;
	}

	std::string owner_of(std::uintptr_t a_target)
	{
		std::uintptr_t at = a_target;
		for (int jumps = 0;; ++jumps) {
			if (const auto name = module_name(at)) {
				return fmt::format("{} (0x{:X})", *name, a_target);
			}
			const auto next = jumps < kMaxJumps ? jump_target(at) : std::nullopt;
			if (!next) {
				return fmt::format("code outside any DLL (0x{:X})", a_target);
			}
			at = *next;
		}
	}

	std::uintptr_t owner_module(std::uintptr_t a_target)
	{
		std::uintptr_t at = a_target;
		for (int jumps = 0;; ++jumps) {
			HMODULE module = nullptr;
			if (::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
					reinterpret_cast<LPCWSTR>(at), &module)
				&& reinterpret_cast<std::uint64_t>(module) != game_module().base()) {
				return reinterpret_cast<std::uintptr_t>(module);
			}
			const auto next = jumps < kMaxJumps ? jump_target(at) : std::nullopt;
			if (!next) {
				return 0;
			}
			at = *next;
		}
	}
}
