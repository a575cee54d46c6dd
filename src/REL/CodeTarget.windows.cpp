/*
 * Works out where a code address leads and which module holds it. Everything rests on reading
 * memory that may be unmapped or vanish at any moment: read checks the page protections first,
 * then read_memory has the system do the copy. jump_target decodes one jump from those bytes, and
 * exit_from_game_code and owner_module repeat it until they leave the game's code or meet another
 * module. An unreadable address ends a walk with an empty result or 0 instead of a fault.
 */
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
		// PAGE_EXECUTE alone is left out: it grants no right to read.
		constexpr DWORD kReadable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE
		                          | PAGE_EXECUTE_WRITECOPY;
		// Bounds both walks, since jumps can form a circle: the bytes EB FE jump to their own
		// address (a + 2 - 2).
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

		// The bytes, when every one of them lies in committed readable memory
		// (a guard page is never touched: reading it would lift the guard).
		template <std::size_t N>
		std::optional<std::array<std::uint8_t, N>> read(std::uintptr_t a_address)
		{
			// Goes region by region, as the bytes may straddle two with different protections.
			// Five bytes at 0x1FFE with a region ending at 0x2000: 2 is below 5, so the next
			// region is checked as well.
			for (std::uintptr_t at = a_address; at - a_address < N;) {
				const auto region = query(at);
				if (!region || !usable(*region, kReadable)) {
					return std::nullopt;
				}
				at = reinterpret_cast<std::uintptr_t>(region->BaseAddress) + region->RegionSize;
			}
			// The page may change between the query and the copy.
			std::array<std::uint8_t, N> bytes{};
			if (!read_memory(a_address, bytes.data(), N)) {
				return std::nullopt;
			}
			return bytes;
		}

		// The displacement counts from the end of the jump and is sign-extended before the
		// addition, so backward jumps work: E9 at 0x1000 with -0x10 gives 0x1005 - 0x10 = 0xFF5.
		std::uintptr_t relative(std::uintptr_t a_next, std::int32_t a_displacement)
		{
			return a_next + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(a_displacement));
		}

		bool in_game_code(std::uintptr_t a_address)
		{
			const auto& code = game_module().section(SectionKind::text_exec);
			// The first test keeps the subtraction from wrapping below the section; comparing the
			// difference avoids computing an end address.
			return a_address >= code.address && a_address - code.address < code.size;
		}

		// The loaded module other than the game that holds a_address.
		HMODULE module_at(std::uintptr_t a_address)
		{
			HMODULE module = nullptr;
			// The reference count is left as it is, so the handle needs no release but does not
			// keep the module loaded.
			if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
					reinterpret_cast<LPCWSTR>(a_address), &module)
				|| reinterpret_cast<std::uint64_t>(module) == game_module().base()) {
				return nullptr;
			}
			return module;
		}
	}

	bool read_memory(std::uintptr_t a_address, void* a_out, std::size_t a_count) noexcept
	{
		// The system copies and reports a page it cannot read instead of
		// faulting, also one that goes away during the copy.
		SIZE_T copied = 0;
		return ::ReadProcessMemory(::GetCurrentProcess(), reinterpret_cast<LPCVOID>(a_address), a_out, a_count, &copied) != 0
		    && copied == a_count;
	}

	std::optional<std::uintptr_t> read_pointer(std::uintptr_t a_address)
	{
		const auto bytes = read<8>(a_address);
		if (!bytes) {
			return std::nullopt;
		}
		std::uint64_t pointer = 0;
		std::memcpy(&pointer, bytes->data(), sizeof(pointer));
		return static_cast<std::uintptr_t>(pointer);
	}

	// Empty both for bytes that are none of the three jump forms and for bytes that cannot be
	// read; callers cannot tell the two apart.
	std::optional<std::uintptr_t> jump_target(std::uintptr_t a_address)
	{
		// Each form is read for its own length, so that a short jump just
		// before an unreadable page is still seen.
		const auto head = read<2>(a_address);
		if (!head) {
			return std::nullopt;
		}
		std::int32_t displacement = 0;
		if ((*head)[0] == 0xEB) {
			return relative(a_address + 2, static_cast<std::int8_t>((*head)[1]));
		}
		if ((*head)[0] == 0xE9) {
			if (const auto jump = read<5>(a_address)) {
				std::memcpy(&displacement, jump->data() + 1, sizeof(displacement));
				return relative(a_address + 5, displacement);
			}
			return std::nullopt;
		}
		if ((*head)[0] == 0xFF && (*head)[1] == 0x25) {
			// jmp [rip+d]: the pointer lies d bytes after the instruction (the
			// 14-byte jmp [rip+0] holds it right after).
			const auto jump = read<6>(a_address);
			if (!jump) {
				return std::nullopt;
			}
			std::memcpy(&displacement, jump->data() + 2, sizeof(displacement));
			return read_pointer(relative(a_address + 6, displacement));
		}
		return std::nullopt;
	}

	// A target already outside the game's code comes back unchanged. Eight jumps are followed at
	// most; if the eighth still lands in game code, the result is empty.
	std::optional<std::uintptr_t> exit_from_game_code(std::uintptr_t a_target)
	{
		std::uintptr_t at = a_target;
		for (int jumps = 0; in_game_code(at); ++jumps) {
			const auto next = jumps < kMaxJumps ? jump_target(at) : std::nullopt;
			if (!next) {
				return std::nullopt;
			}
			at = *next;
		}
		return at;
	}

	CodeTarget classify_target(std::uintptr_t a_target)
	{
		const auto& game = game_module();
		if (in_game_code(a_target)) {
			return CodeTarget::game_code;
		}
		const auto region = query(a_target);
		if (!region) {
			return CodeTarget::elsewhere;
		}
		// Reached only for addresses outside the code section, so this catches the rest of the
		// game's image, whatever its protection.
		if (reinterpret_cast<std::uint64_t>(region->AllocationBase) == game.base()) {
			return CodeTarget::game_image;
		}
		return usable(*region, kExecute) ? CodeTarget::other_code : CodeTarget::elsewhere;
	}

	std::optional<std::string> module_file_name(std::uintptr_t a_module)
	{
		std::wstring path(MAX_PATH, L'\0');
		for (;;) {
			const auto length = ::GetModuleFileNameW(reinterpret_cast<HMODULE>(a_module), path.data(), static_cast<DWORD>(path.size()));
			if (length == 0) {
				return std::nullopt;
			}
			// A path that does not fit is cut and the buffer's full size returned, so only a
			// smaller length proves it whole: 260 from a buffer of 260 means another try with 520.
			if (length < path.size()) {
				path.resize(length);
				break;
			}
			path.resize(path.size() * 2);
		}
		const auto slash = path.find_last_of(L"\\/");
		return SFSE::wide_to_utf8(std::wstring_view(path).substr(slash == std::wstring::npos ? 0 : slash + 1));
	}

	std::string owner_of(std::uintptr_t a_target)
	{
		if (const auto module = owner_module(a_target)) {
			if (const auto name = module_file_name(module)) {
				// The address shown is the one asked about, even when the name was found further
				// along the jumps.
				return fmt::format("{} (0x{:X})", *name, a_target);
			}
		}
		return fmt::format("code outside any DLL (0x{:X})", a_target);
	}

	std::uintptr_t owner_module(std::uintptr_t a_target)
	{
		std::uintptr_t at = a_target;
		for (int jumps = 0;; ++jumps) {
			// The game's own module counts as none here, so a jump inside the game or in memory
			// outside any module is followed to the DLL behind it.
			if (const auto module = module_at(at)) {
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
