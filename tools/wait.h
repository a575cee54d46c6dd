#pragma once

#include <windows.h>

namespace tools
{
	// Waits for an object in short steps. Under Wine on a loaded machine a
	// wake-up of a long wait has been seen to get lost (two simulators at a
	// start gate each waited out its minute); asking again finds the state.
	inline bool wait_in_steps(HANDLE a_object, DWORD a_totalMs) noexcept
	{
		const ULONGLONG deadline = ::GetTickCount64() + a_totalMs;
		for (;;) {
			switch (::WaitForSingleObject(a_object, 20)) {
			case WAIT_OBJECT_0: return true;
			case WAIT_TIMEOUT: break;
			default: return false;
			}
			if (::GetTickCount64() >= deadline) {
				return false;
			}
		}
	}
}
