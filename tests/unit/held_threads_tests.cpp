#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <functional>
#include <vector>

#include <windows.h>

#include "REL/HeldThreads.h"
#include "REL/Relocation.h"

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

	// A thread whose security grants nobody but its maker's handle any
	// right to it, as anti-tamper code's threads and those an elevated
	// process made are to the game (Wine enforces it on opening, by
	// NtGetNextThread too); its owner keeps READ_CONTROL. It runs a_work
	// until stopped.
	class Unopenable
	{
	public:
		explicit Unopenable(std::function<void(const std::atomic<bool>&)> a_work) :
			_work(std::move(a_work))
		{
			// Revision 1, DACL present, an empty DACL (8 bytes, no entries).
			static ACL empty{ ACL_REVISION, 0, sizeof(ACL), 0, 0 };
			static SECURITY_DESCRIPTOR descriptor{ SECURITY_DESCRIPTOR_REVISION, 0, SE_DACL_PRESENT, nullptr, nullptr, nullptr, &empty };
			SECURITY_ATTRIBUTES attributes{ sizeof(attributes), &descriptor, FALSE };
			_thread = ::CreateThread(&attributes, 0, &Unopenable::run, this, 0, &_id);
		}
		Unopenable(const Unopenable&) = delete;
		Unopenable& operator=(const Unopenable&) = delete;
		~Unopenable()
		{
			_stop = true;
			if (_thread) {
				::WaitForSingleObject(_thread, INFINITE);
				::CloseHandle(_thread);
			}
		}

		// The fixture itself: another thread of this user cannot open it to
		// suspend it.
		[[nodiscard]] bool refuses_suspension() const
		{
			const HANDLE opened = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, _id);
			if (opened) {
				::CloseHandle(opened);
			}
			return _thread && !opened && ::GetLastError() == ERROR_ACCESS_DENIED;
		}

	private:
		static DWORD WINAPI run(void* a_self)
		{
			auto* self = static_cast<Unopenable*>(a_self);
			self->_work(self->_stop);
			return 0;
		}

		std::function<void(const std::atomic<bool>&)> _work;
		std::atomic<bool> _stop{ false };
		DWORD _id{ 0 };
		HANDLE _thread{ nullptr };
	};

	// Threads that wait until the end of the test, as many idle threads of
	// a game do.
	class IdleThreads
	{
	public:
		explicit IdleThreads(int a_count)
		{
			for (int i = 0; i < a_count; ++i) {
				const HANDLE thread = ::CreateThread(
					nullptr, 0, [](void* a_stop) -> DWORD { return ::WaitForSingleObject(static_cast<HANDLE>(a_stop), INFINITE); }, _stop, 0,
					nullptr);
				if (thread) {
					_threads.push_back(thread);
				}
			}
		}
		IdleThreads(const IdleThreads&) = delete;
		IdleThreads& operator=(const IdleThreads&) = delete;
		~IdleThreads()
		{
			::SetEvent(_stop);
			for (std::size_t i = 0; i < _threads.size(); i += 64) {
				::WaitForMultipleObjects(
					static_cast<DWORD>(std::min<std::size_t>(64, _threads.size() - i)), _threads.data() + i, TRUE, INFINITE);
			}
			for (const auto thread : _threads) {
				::CloseHandle(thread);
			}
			::CloseHandle(_stop);
		}

		[[nodiscard]] const std::vector<HANDLE>& handles() const noexcept { return _threads; }

	private:
		HANDLE _stop{ ::CreateEventW(nullptr, TRUE, FALSE, nullptr) };
		std::vector<HANDLE> _threads;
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
		const IdleThreads idle(kThreads);
		const auto& threads = idle.handles();
		ASSERT_EQ(threads.size(), static_cast<std::size_t>(kThreads));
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
	}

	// A thread the hold cannot open, made before the others: the hold goes
	// past it, holds every thread after it, and counts it.
	TEST(HeldThreads, AThreadThatCannotBeOpenedIsPassedAndCountedAndEveryLaterThreadHeld)
	{
		const Unopenable refusing([](const std::atomic<bool>& a_stop) {
			while (!a_stop) {
				::Sleep(1);
			}
		});
		ASSERT_TRUE(refusing.refuses_suspension());
		std::array<Counter, 3> counters;
		{
			const REL::HeldThreads held;
			EXPECT_EQ(held.unheld(), 1u);
			EXPECT_FALSE(held.timed_out());
			std::array<std::uint64_t, 3> first{};
			for (std::size_t i = 0; i < counters.size(); ++i) {
				first[i] = counters[i].count();
			}
			::Sleep(20);
			for (std::size_t i = 0; i < counters.size(); ++i) {
				EXPECT_EQ(counters[i].count(), first[i]) << "counting thread " << i << " ran while held";
			}
		}
		for (const auto& counter : counters) {
			EXPECT_EQ(::SuspendThread(counter.handle()), 0u);
			::ResumeThread(counter.handle());
		}
	}

	// More threads than the first list holds: the threads held first stay
	// held while the list grows. A thread the hold cannot open watches the
	// first one's suspend count (its own suspension and resumption of it
	// read the count and leave it as it was) until the hold is complete.
	TEST(HeldThreads, AThreadHeldFirstStaysHeldWhileTheListGrows)
	{
		Counter first;
		std::atomic<bool> constructed{ false };
		std::atomic<bool> seenHeld{ false };
		std::atomic<int> letGoMeanwhile{ 0 };
		const HANDLE watched = first.handle();
		const Unopenable watcher([&](const std::atomic<bool>& a_stop) {
			while (!a_stop && !constructed) {
				const DWORD previous = ::SuspendThread(watched);
				::ResumeThread(watched);
				if (previous >= 1) {
					seenHeld = true;
				} else if (seenHeld && !constructed) {
					++letGoMeanwhile;
				}
			}
		});
		ASSERT_TRUE(watcher.refuses_suspension());

		constexpr int kThreads = 700;
		const IdleThreads idle(kThreads);
		ASSERT_EQ(idle.handles().size(), static_cast<std::size_t>(kThreads));
		{
			const REL::HeldThreads held;
			constructed = true;
			EXPECT_GE(held.count(), static_cast<std::size_t>(kThreads) + 1);
			EXPECT_EQ(held.unheld(), 1u);
		}
		EXPECT_TRUE(seenHeld);
		EXPECT_EQ(letGoMeanwhile, 0) << "the first thread held ran again before the hold was complete";
	}

	// Past its deadline the hold lets every thread go and says so.
	TEST(HeldThreads, PastItsDeadlineTheHoldResumesEveryThreadAndTimesOut)
	{
		Counter counter;
		{
			const REL::HeldThreads held(0, 1);
			EXPECT_TRUE(held.timed_out());
			EXPECT_EQ(held.count(), 0u);
			const auto before = counter.count();
			counter.wait_for_more_than(before);
		}
		EXPECT_EQ(::SuspendThread(counter.handle()), 0u);
		::ResumeThread(counter.handle());
	}

	// The holding thread cannot start while this thread keeps the loader's
	// lock (a new thread takes it first), as when a thread the game had
	// stopped keeps it: the caller gives up at the bound and nothing is
	// written, even once the holder does start.
	TEST(CodeWritesHeld, AHoldThatCannotBeginWithinTheBoundWritesNothing)
	{
		using lock_t = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
		using unlock_t = LONG(NTAPI*)(ULONG, ULONG_PTR);
		const auto ntdll = ::GetModuleHandleW(L"ntdll.dll");
		const auto lock = reinterpret_cast<lock_t>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "LdrLockLoaderLock")));
		const auto unlock = reinterpret_cast<unlock_t>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "LdrUnlockLoaderLock")));
		ASSERT_TRUE(lock && unlock);
		auto* page = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READ));
		ASSERT_TRUE(page);
		const std::uint8_t bytes[5]{ 0xE8, 1, 2, 3, 4 };
		const REL::CodeWrite write{ reinterpret_cast<std::uintptr_t>(page), bytes, sizeof(bytes) };

		ULONG_PTR cookie = 0;
		ASSERT_EQ(lock(0, nullptr, &cookie), 0);
		const auto start = ::GetTickCount64();
		const auto outcome = REL::write_code({ &write, 1 }, {}, 200);
		const auto took = ::GetTickCount64() - start;
		unlock(0, cookie);

		EXPECT_FALSE(outcome.written);
		EXPECT_LT(took, 5'000u);
		// The holder, free to start now, sees that the caller gave up.
		::Sleep(300);
		EXPECT_EQ(page[0], 0u);
		const auto again = REL::write_code({ &write, 1 });
		EXPECT_TRUE(again.written);
		EXPECT_EQ(again.unheld, 0u);
		EXPECT_EQ(std::memcmp(page, bytes, sizeof(bytes)), 0);
		::VirtualFree(page, 0, MEM_RELEASE);
	}
}
