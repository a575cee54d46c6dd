#pragma once

// Faults the simulator puts in the plugin's way.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <string>

#include <windows.h>

namespace sim
{
	// Reserves every free region within 2 GiB of this image, so that no
	// block can be allocated within reach of the game's code. Shows how many
	// regions were taken and how many are still free there.
	void reserve_trampoline_window();

	// Counts in at the semaphore NAME-ready, then waits for the manual-reset
	// event NAME, both made by whoever starts several simulators at once.
	// False when they do not exist or the wait fails.
	bool wait_at_start_gate(const std::wstring& a_name);

	// From now on the plugin's VirtualProtect refuses, with
	// ERROR_INVALID_ADDRESS, every change that touches these bytes of the
	// game's code (site a_site), as it does for memory that is only
	// reserved; other calls go through. False when the plugin imports no
	// VirtualProtect.
	bool refuse_protection(HMODULE a_plugin, int a_site, std::uintptr_t a_address, std::size_t a_length);

	// A block of memory outside this image but within 2 GiB of its code, as
	// the script extender's own memory lies: committed with a_protection,
	// or only reserved when a_protection is 0. Null when none is free.
	std::uint8_t* allocate_beside_image(std::size_t a_size, DWORD a_protection);

	// From now on each change of the plugin's VirtualProtect that touches a
	// patched site first waits a moment and notes whether a_progress (the
	// game's threads' count of their calls) moved meanwhile, as it cannot
	// while the game's threads are held.
	bool watch_protection_at_sites(HMODULE a_plugin, const std::atomic<std::uint64_t>& a_progress);
	// "the game's threads ran while a site's protection changed: N of M times"
	void show_watched_protection();

	// The same for one of the three patched sites: 1 (147941+216, 5 bytes),
	// 2 (167005+175, 9 bytes) or 3 (167005+203, 5 bytes).
	bool refuse_protection_at_site(HMODULE a_plugin, int a_site);
}
