#pragma once

#if defined(_WIN32)
# include <windows.h>
#else
# include <mutex>
#endif

namespace SFSE::detail
{
#if defined(_WIN32)
	// A plain lock that needs no run-time construction: state objects that
	// hold one are ready before any constructor of the process runs.
	// (MinGW's std::mutex has no constant initialiser.)
	class Mutex
	{
	public:
		constexpr Mutex() noexcept = default;
		Mutex(const Mutex&) = delete;
		Mutex& operator=(const Mutex&) = delete;

		void lock() noexcept { ::AcquireSRWLockExclusive(&_lock); }
		void unlock() noexcept { ::ReleaseSRWLockExclusive(&_lock); }
		bool try_lock() noexcept { return ::TryAcquireSRWLockExclusive(&_lock) != 0; }

	private:
		SRWLOCK _lock = SRWLOCK_INIT;
	};
#else
	using Mutex = std::mutex;
#endif
}
