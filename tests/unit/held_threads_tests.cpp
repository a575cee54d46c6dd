#include <gtest/gtest.h>

#include <atomic>

#include <windows.h>

#include "REL/HeldThreads.h"

namespace
{
	// A thread that counts as fast as it can until told to stop.
	class Counter
	{
	public:
		Counter() :
			_thread(::CreateThread(nullptr, 0, &Counter::run, this, 0, nullptr))
		{
			wait_for_more_than(0);
		}
		Counter(const Counter&) = delete;
		Counter& operator=(const Counter&) = delete;
		~Counter()
		{
			_stop = true;
			::WaitForSingleObject(_thread, INFINITE);
			::CloseHandle(_thread);
		}

		[[nodiscard]] std::uint64_t count() const noexcept { return _count.load(std::memory_order_relaxed); }
		void wait_for_more_than(std::uint64_t a_count) const
		{
			while (count() <= a_count) {
				::SwitchToThread();
			}
		}
		[[nodiscard]] HANDLE handle() const noexcept { return _thread; }

	private:
		static DWORD WINAPI run(void* a_self)
		{
			auto* self = static_cast<Counter*>(a_self);
			while (!self->_stop.load(std::memory_order_relaxed)) {
				self->_count.fetch_add(1, std::memory_order_relaxed);
			}
			return 0;
		}

		std::atomic<bool> _stop{ false };
		std::atomic<std::uint64_t> _count{ 0 };
		HANDLE _thread;
	};

	TEST(HeldThreads, AHeldThreadStopsAndRunsAgainOnceReleasedWithItsSuspensionUndoneExactlyOnce)
	{
		Counter counter;
		std::uint64_t atRelease = 0;
		{
			const REL::HeldThreads held;
			EXPECT_GE(held.count(), 1u);
			const auto first = counter.count();
			::Sleep(20);
			atRelease = counter.count();
			EXPECT_EQ(atRelease, first) << "the counting thread ran while held";
			bool stoppedSomewhere = false;
			for (std::size_t i = 0; i < held.count(); ++i) {
				stoppedSomewhere = stoppedSomewhere || held.instruction_pointer(i) != 0;
			}
			EXPECT_TRUE(stoppedSomewhere);
		}
		counter.wait_for_more_than(atRelease);
		// Not suspended any more: its suspend count was 0 before this.
		const auto thread = counter.handle();
		EXPECT_EQ(::SuspendThread(thread), 0u);
		EXPECT_EQ(::ResumeThread(thread), 1u);
	}
}
