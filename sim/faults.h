#pragma once

// Faults the simulator puts in the plugin's way.

#include <string>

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
}
