/*
 * Interferes with the memory calls of a loaded plugin and takes up address space near this
 * program's image. The plugin's import slot for VirtualProtect is redirected to a replacement that
 * looks through the watched ranges, then the refused ones, and passes what is left to the saved
 * function. The watch and refuse functions install that hook before they fill the two shared
 * lists. The lists have no lock, so fill them before other threads can change protections through
 * the hook.
 */
#include "faults.h"

#include <atomic>

#include <algorithm>
#include <cstdint>
#include <vector>

#include <windows.h>

#include "game.h"
#include "tools/game_sites.h"
#include "tools/pe.h"
#include "tools/wait.h"
#include "transcript.h"

namespace sim
{
	namespace
	{
		constexpr std::uint64_t kReach = 0x80000000;  // 2 GiB

		// Rounds up to a multiple: with a granularity of 0x10000, 0x10001 becomes 0x20000, while
		// 0x10000 stays as it is.
		std::uint64_t round_up(std::uint64_t a_value, std::uint64_t a_granularity)
		{
			return (a_value + a_granularity - 1) / a_granularity * a_granularity;
		}

		struct Window
		{
			std::uint64_t lower;
			std::uint64_t upper;
		};

		// Wider than the plugin's own search, which starts from the end of
		// the executable code: the whole image, 2 GiB on each side.
		Window image_window()
		{
			const auto base = reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr));
			const auto end = base + tools::pe::nt_headers(::GetModuleHandleW(nullptr))->OptionalHeader.SizeOfImage;
			// The subtraction is unsigned, so an image that lies below 2 GiB gets a lower bound of
			// 0 instead of one that wraps round.
			return { base > kReach ? base - kReach : 0, end + kReach };
		}

		// Free space in the window at which an allocation could start.
		std::size_t count_free(const Window& a_window, std::uint64_t a_granularity)
		{
			std::size_t free = 0;
			for (std::uint64_t cursor = a_window.lower; cursor < a_window.upper;) {
				MEMORY_BASIC_INFORMATION info{};
				// A failed query ends the count, since without a region size there is no next
				// address to go to.
				if (!::VirtualQuery(reinterpret_cast<void*>(cursor), &info, sizeof(info))) {
					break;
				}
				const auto base = reinterpret_cast<std::uint64_t>(info.BaseAddress);
				const auto next = base + info.RegionSize;
				// A free region counts only if an allocation boundary lies inside it. With a
				// granularity of 0x10000, free space from 0x12000 to 0x1F000 rounds up to 0x20000
				// and is passed over.
				if (info.State == MEM_FREE && round_up(base, a_granularity) < std::min(next, a_window.upper)) {
					++free;
				}
				cursor = next;
			}
			return free;
		}
	}

	std::uint8_t* allocate_beside_image(std::size_t a_size, DWORD a_protection)
	{
		SYSTEM_INFO system{};
		::GetSystemInfo(&system);
		const std::uint64_t granularity = system.dwAllocationGranularity;
		// The search starts at the highest boundary from which the block still ends at or below
		// the image. With a base of 0x140000000, a size of 0x1000 and a granularity of 0x10000,
		// that is 0x13FFF0000.
		const auto base = reinterpret_cast<std::uint64_t>(::GetModuleHandleW(nullptr));
		// Downwards from the image, one allocation boundary at a time.
		for (std::uint64_t at = (base - a_size) / granularity * granularity; at < base && base - at < kReach; at -= granularity) {
			// VirtualAlloc wants a valid protection even for a mere reservation, so 0 is turned
			// into PAGE_NOACCESS in the call.
			const DWORD type = a_protection ? MEM_RESERVE | MEM_COMMIT : MEM_RESERVE;
			if (void* block = ::VirtualAlloc(reinterpret_cast<void*>(at), a_size, type, a_protection ? a_protection : PAGE_NOACCESS)) {
				return static_cast<std::uint8_t*>(block);
			}
		}
		return nullptr;
	}

	namespace
	{
		// Serves both lists below; the site number is only for messages.
		struct RefusedRange
		{
			int site;
			std::uintptr_t address;
			std::size_t length;
		};

		std::vector<RefusedRange> g_refused;
		std::vector<RefusedRange> g_watched;
		// What the import slot held before the redirect; the replacement forwards to it.
		decltype(&::VirtualProtect) g_virtualProtect = nullptr;
		// Belongs to the caller and must live as long as the hook is in use. Null means that
		// nothing is watched.
		const std::atomic<std::uint64_t>* g_progress = nullptr;
		std::atomic<std::uint64_t> g_watches{ 0 };
		std::atomic<std::uint64_t> g_ranMeanwhile{ 0 };

		// Runs with the plugin's own state, perhaps with the game's threads
		// held: it neither allocates nor prints.
		void watch(std::uintptr_t a_begin, SIZE_T a_size)
		{
			for (const auto& range : g_watched) {
				// Both ranges exclude their end: for 5 bytes at 100, a change starting at 104
				// touches them and one starting at 105 does not.
				if (a_begin < range.address + range.length && range.address < a_begin + a_size) {
					const auto before = g_progress->load(std::memory_order_acquire);
					for (int i = 0; i < 200'000; ++i) {
						YieldProcessor();
					}
					g_watches.fetch_add(1, std::memory_order_relaxed);
					g_ranMeanwhile.fetch_add(g_progress->load(std::memory_order_acquire) != before ? 1 : 0, std::memory_order_relaxed);
					// Leaving at the first hit counts a change once, even if it spans several
					// sites.
					return;
				}
			}
		}

		BOOL WINAPI refusing_virtual_protect(LPVOID a_address, SIZE_T a_size, DWORD a_protection, PDWORD a_old)
		{
			const auto begin = reinterpret_cast<std::uintptr_t>(a_address);
			// Watching comes first, so a change that is then refused is counted as well.
			watch(begin, a_size);
			for (const auto& range : g_refused) {
				if (begin < range.address + range.length && range.address < begin + a_size) {
					// Printed before the error is set, so that output cannot replace the code the
					// plugin will read.
					say("game", "VirtualProtect({}, {}, 0x{:X}) refused at site {}", a_address, a_size, a_protection, range.site);
					::SetLastError(ERROR_INVALID_ADDRESS);
					return FALSE;
				}
			}
			return g_virtualProtect(a_address, a_size, a_protection, a_old);
		}
	}

	namespace
	{
		bool hook_virtual_protect(HMODULE a_plugin)
		{
			void** slot = tools::pe::import_slot(a_plugin, "kernel32.dll", "VirtualProtect");
			if (!slot) {
				say("game", "the plugin imports no VirtualProtect");
				return false;
			}
			// Both kinds of fault may install the hook. Redirecting a second time would save the
			// replacement as its own original, and forwarding would then call itself without end.
			if (*slot != reinterpret_cast<void*>(&refusing_virtual_protect)) {
				g_virtualProtect = reinterpret_cast<decltype(&::VirtualProtect)>(
					tools::pe::redirect_import(slot, reinterpret_cast<void*>(&refusing_virtual_protect)));
			}
			return true;
		}
	}

	bool refuse_protection(HMODULE a_plugin, int a_site, std::uintptr_t a_address, std::size_t a_length)
	{
		if (!hook_virtual_protect(a_plugin)) {
			return false;
		}
		g_refused.push_back({ a_site, a_address, a_length });
		return true;
	}

	bool watch_protection_at_sites(HMODULE a_plugin, const std::atomic<std::uint64_t>& a_progress)
	{
		if (!hook_virtual_protect(a_plugin)) {
			return false;
		}
		// Set before any range is added, because watch reads through this pointer as soon as a
		// range matches.
		g_progress = &a_progress;
		for (const auto& site : tools::game::kSites) {
			for (const auto& game : game_ids()) {
				if (game.id == tools::game::id_of(site.routine)) {
					g_watched.push_back({ site.number, game.address + site.offset, site.length });
				}
			}
		}
		return true;
	}

	void show_watched_protection()
	{
		if (g_progress) {
			say("game", "the game's threads ran while a site's protection changed: {} of {} times", g_ranMeanwhile.load(), g_watches.load());
		}
	}

	bool refuse_protection_at_site(HMODULE a_plugin, int a_site)
	{
		for (const auto& site : tools::game::kSites) {
			if (site.number != a_site) {
				continue;
			}
			for (const auto& game : game_ids()) {
				if (game.id == tools::game::id_of(site.routine)) {
					return refuse_protection(a_plugin, a_site, game.address + site.offset, site.length);
				}
			}
		}
		return false;
	}

	void reserve_trampoline_window()
	{
		SYSTEM_INFO system{};
		::GetSystemInfo(&system);
		const std::uint64_t granularity = system.dwAllocationGranularity;
		const auto window = image_window();
		const auto upper = round_up(window.upper, granularity);

		std::size_t reserved = 0;
		std::size_t refused = 0;
		for (std::uint64_t cursor = window.lower; cursor < window.upper;) {
			MEMORY_BASIC_INFORMATION info{};
			if (!::VirtualQuery(reinterpret_cast<void*>(cursor), &info, sizeof(info))) {
				say("game", "VirtualQuery(0x{:X}) failed: error {}", cursor, ::GetLastError());
				break;
			}
			const auto base = reinterpret_cast<std::uint64_t>(info.BaseAddress);
			const auto next = base + info.RegionSize;
			if (info.State == MEM_FREE) {
				// Only a granularity boundary can start an allocation.
				const auto start = round_up(base, granularity);
				// The last free region may reach far past the window, so the reservation is cut at
				// its rounded upper end.
				const auto end = std::min(next, upper);
				if (start < end) {
					if (::VirtualAlloc(reinterpret_cast<void*>(start), end - start, MEM_RESERVE, PAGE_NOACCESS)) {
						++reserved;
					} else {
						++refused;
						say("game", "VirtualAlloc(0x{:X}, 0x{:X}) failed: error {}", start, end - start, ::GetLastError());
					}
				}
			}
			cursor = next;
		}
		say("game", "trampoline window 0x{:X}-0x{:X}: {} regions reserved, {} refused, {} left free", window.lower, window.upper, reserved,
			refused, count_free(window, granularity));
	}

	bool wait_at_start_gate(const std::wstring& a_name)
	{
		const HANDLE ready = ::OpenSemaphoreW(SEMAPHORE_MODIFY_STATE, FALSE, (a_name + L"-ready").c_str());
		const HANDLE gate = ::OpenEventW(SYNCHRONIZE, FALSE, a_name.c_str());
		bool passed = false;
		// Counts in only when both objects were opened, so the starter does not count a simulator
		// that has no gate to wait at.
		if (ready && gate && ::ReleaseSemaphore(ready, 1, nullptr)) {
			passed = tools::wait_in_steps(gate, 60'000);
		}
		// Reported before the handles are closed, while the last error still belongs to the step
		// that failed.
		if (!passed) {
			say("game", "start gate {} failed: error {}", utf8(a_name), ::GetLastError());
		}
		if (ready) {
			::CloseHandle(ready);
		}
		if (gate) {
			::CloseHandle(gate);
		}
		return passed;
	}
}
