/*
 * Measures what installing the plugin's patches costs while many other threads exist in the
 * process, and beside it the bare cost of suspending and resuming as many threads. The child kind
 * picks the measurement, the thread count and whether the threads wait or run. Both measurements
 * start their threads before the clock and stop them on leaving, through the destructor of
 * GameThreads.
 */
#include "install.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <optional>
#include <string>
#include <stdexcept>
#include <vector>

#include <windows.h>

#include "game.h"
#include "host.h"
#include "measure.h"

namespace bench
{
	namespace
	{
		constexpr int kIdleThreads = 64;
		constexpr int kBusyThreads = 256;

		using Routine = std::uint64_t (*)(std::uint64_t, std::uint64_t);

		// Game threads: idle ones wait for work, as most of a game's do;
		// busy ones call the two patched routines back to back. Each has
		// started (is inside its wait, or has made its first calls) before
		// anything is measured.
		class GameThreads
		{
		public:
			// The event is manual-reset, so one SetEvent wakes all the idle threads and it stays
			// set for late ones. Each thread releases the semaphore once, so a_count is enough as
			// its maximum.
			GameThreads(int a_count, bool a_busy) :
				_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
				_ready(::CreateSemaphoreW(nullptr, 0, a_count, nullptr))
			{
				for (int i = 0; i < a_count; ++i) {
					_threads.push_back(::CreateThread(nullptr, 0, a_busy ? &GameThreads::busy : &GameThreads::idle, this, 0, nullptr));
					if (!_threads.back()) {
						throw std::runtime_error("cannot start a game thread");
					}
				}
				// Each wait takes one release, so the loop ends only when all threads have
				// reported.
				for (int i = 0; i < a_count; ++i) {
					::WaitForSingleObject(_ready, INFINITE);
				}
				// Each has gone from the release into its wait.
				::Sleep(50);
			}

			// The threads hold a pointer to this object, so it must stay where it was built.
			GameThreads(const GameThreads&) = delete;
			GameThreads& operator=(const GameThreads&) = delete;

			~GameThreads()
			{
				// Busy threads watch the flag and idle ones the event; setting both ends either
				// sort. Relaxed order is enough, as the flag carries no other data.
				_stopping.store(true, std::memory_order_relaxed);
				::SetEvent(_stop);
				// One call can wait for at most MAXIMUM_WAIT_OBJECTS (64) handles, so 100 threads
				// are waited for as 64 and then 36.
				for (std::size_t i = 0; i < _threads.size(); i += MAXIMUM_WAIT_OBJECTS) {
					::WaitForMultipleObjects(static_cast<DWORD>(std::min<std::size_t>(MAXIMUM_WAIT_OBJECTS, _threads.size() - i)),
						_threads.data() + i, TRUE, INFINITE);
				}
				for (const auto thread : _threads) {
					::CloseHandle(thread);
				}
				::CloseHandle(_ready);
				::CloseHandle(_stop);
			}

			[[nodiscard]] const std::vector<HANDLE>& handles() const noexcept { return _threads; }

		private:
			static DWORD WINAPI idle(void* a_self)
			{
				auto* self = static_cast<GameThreads*>(a_self);
				::ReleaseSemaphore(self->_ready, 1, nullptr);
				::WaitForSingleObject(self->_stop, INFINITE);
				return 0;
			}

			static DWORD WINAPI busy(void* a_self)
			{
				auto* self = static_cast<GameThreads*>(a_self);
				const auto second = reinterpret_cast<Routine>(reinterpret_cast<void (*)()>(&bench_game_second_routine));
				const auto quick = reinterpret_cast<std::uint64_t (*)(std::uint64_t)>(reinterpret_cast<void (*)()>(&bench_game_quick_save));
				bool first = true;
				for (std::uint64_t i = 0; !self->_stopping.load(std::memory_order_relaxed); ++i) {
					static_cast<void>(second(i, 16));
					static_cast<void>(quick(i));
					// Reported only after both routines have been called once, so that the first
					// calls are over before the measurement.
					if (first) {
						first = false;
						::ReleaseSemaphore(self->_ready, 1, nullptr);
					}
				}
				return 0;
			}

			HANDLE _stop;
			HANDLE _ready;
			std::atomic<bool> _stopping{ false };
			std::vector<HANDLE> _threads;
		};

		// "install", "install-busy", "hold-floor", "hold-floor-busy", each
		// with "@N" for another count of threads.
		struct Kind
		{
			bool install;
			bool busy;
			int threads;
		};

		std::optional<Kind> parse_kind(std::wstring_view a_kind)
		{
			// Zero stands for "no count given" and later picks the default. "install-busy@32"
			// gives install, busy and 32 threads; plain "install" gives 64 idle ones. A count that
			// reads as zero or less makes the kind unknown.
			int threads = 0;
			if (const auto at = a_kind.find(L'@'); at != std::wstring_view::npos) {
				threads = _wtoi(std::wstring(a_kind.substr(at + 1)).c_str());
				if (threads <= 0) {
					return std::nullopt;
				}
				a_kind = a_kind.substr(0, at);
			}
			Kind kind{};
			if (a_kind == L"install" || a_kind == L"install-busy") {
				kind.install = true;
			} else if (a_kind != L"hold-floor" && a_kind != L"hold-floor-busy") {
				return std::nullopt;
			}
			kind.busy = a_kind.ends_with(L"-busy");
			kind.threads = threads > 0 ? threads : (kind.busy ? kBusyThreads : kIdleThreads);
			return kind;
		}

		// A near call is one opcode byte and a signed 32-bit displacement, counted from the next
		// instruction. With the site at 0x1000 and a displacement of -0x20, the target is 0x1005 -
		// 0x20 = 0xFE5.
		std::uintptr_t call_target(void (*a_routine)())
		{
			const auto site = reinterpret_cast<std::uintptr_t>(a_routine) + kFilterSite;
			std::int32_t displacement = 0;
			std::memcpy(&displacement, reinterpret_cast<const void*>(site + 1), sizeof(displacement));
			return site + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
		}

		// Message 0's installation, the plugin loaded before (not timed).
		int install(const Kind& a_kind)
		{
			const PluginHost host(own_directory() / L"Tervane.dll");
			if (!host.load()) {
				throw std::runtime_error("SFSEPlugin_Load gave false");
			}
			const GameThreads threads(a_kind.threads, a_kind.busy);
			const double start = now_ns();
			host.deliver(0);
			const double elapsed = now_ns() - start;
			// Absolute targets are compared, since two calls at different places need different
			// displacements to reach the same callee. Equal targets mean that the patched routine
			// still calls what its untouched copy calls.
			if (call_target(&bench_game_second_routine) == call_target(&bench_game_second_routine_copy)) {
				throw std::runtime_error("message 0 wrote no patch");
			}
			report("install_ns", elapsed);
			return 0;
		}

		// What holding the threads cannot do without. The plugin did not make
		// the game's threads, so it has their identifiers, not handles: open
		// each, suspend it, wait until it has stopped (its context), resume
		// and close it.
		int hold_floor(const Kind& a_kind)
		{
			const GameThreads threads(a_kind.threads, a_kind.busy);
			std::vector<DWORD> ids;
			for (const auto thread : threads.handles()) {
				ids.push_back(::GetThreadId(thread));
			}
			// Sized before the clock starts, so that the vector does not allocate in the timed
			// part or while threads are suspended.
			std::vector<HANDLE> opened(ids.size());
			const double start = now_ns();
			// Every thread is asked to stop before the first context is read, so the threads can
			// come to a stop side by side.
			for (std::size_t i = 0; i < ids.size(); ++i) {
				opened[i] = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, ids[i]);
				if (!opened[i] || ::SuspendThread(opened[i]) == static_cast<DWORD>(-1)) {
					throw std::runtime_error("a game thread cannot be held");
				}
			}
			for (const auto thread : opened) {
				CONTEXT context{};
				context.ContextFlags = CONTEXT_CONTROL;
				if (!::GetThreadContext(thread, &context)) {
					throw std::runtime_error("a held thread's context cannot be read");
				}
			}
			for (const auto thread : opened) {
				::ResumeThread(thread);
				::CloseHandle(thread);
			}
			report("hold_ns", now_ns() - start);
			return 0;
		}
	}

	bool play_install_child(std::wstring_view a_kind, int& a_exitCode)
	{
		const auto kind = parse_kind(a_kind);
		if (!kind) {
			// a_exitCode is left as it was, and the caller can treat the kind as unknown. A failed
			// measurement leaves as an exception instead.
			return false;
		}
		a_exitCode = kind->install ? install(*kind) : hold_floor(*kind);
		return true;
	}
}
