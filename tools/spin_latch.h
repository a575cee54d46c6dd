#pragma once

#include <atomic>
#include <cstddef>
#include <thread>

namespace tools
{
	// Lets threads start at one moment. Not std::latch: MinGW's libstdc++
	// waits for it on a condition variable whose wake-up can be lost under
	// Wine, which left test threads blocked for good while the others ran.
	class SpinLatch
	{
	public:
		explicit SpinLatch(std::ptrdiff_t a_count) noexcept :
			_left(a_count)
		{}

		void arrive_and_wait() noexcept
		{
			_left.fetch_sub(1, std::memory_order_acq_rel);
			while (_left.load(std::memory_order_acquire) > 0) {
				std::this_thread::yield();
			}
		}

	private:
		std::atomic<std::ptrdiff_t> _left;
	};
}
