#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <vector>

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

	// More threads than the hold's first list has room for: it starts again
	// with a larger one, and each thread is held once and resumed once.
	TEST(HeldThreads, EveryThreadOfAProcessWithManyIsHeldAndResumedOnce)
	{
		constexpr int kThreads = 300;
		const HANDLE stop = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
		ASSERT_TRUE(stop);
		std::vector<HANDLE> threads;
		for (int i = 0; i < kThreads; ++i) {
			threads.push_back(::CreateThread(
				nullptr, 0, [](void* a_stop) -> DWORD { return ::WaitForSingleObject(static_cast<HANDLE>(a_stop), INFINITE); }, stop, 0,
				nullptr));
			ASSERT_TRUE(threads.back());
		}
		{
			const REL::HeldThreads held;
			EXPECT_GE(held.count(), static_cast<std::size_t>(kThreads));
			for (const auto thread : threads) {
				// Held: suspended once, by the hold.
				EXPECT_EQ(::SuspendThread(thread), 1u);
				::ResumeThread(thread);
			}
		}
		for (const auto thread : threads) {
			EXPECT_EQ(::SuspendThread(thread), 0u);
			::ResumeThread(thread);
		}
		::SetEvent(stop);
		for (std::size_t i = 0; i < threads.size(); i += 64) {
			::WaitForMultipleObjects(static_cast<DWORD>(std::min<std::size_t>(64, threads.size() - i)), threads.data() + i, TRUE, INFINITE);
		}
		for (const auto thread : threads) {
			::CloseHandle(thread);
		}
		::CloseHandle(stop);
	}
}
