#include "install.h"

#include <cstring>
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

		// Game threads that wait for work, as most of a game's do; each is
		// inside its wait before anything is measured.
		class IdleThreads
		{
		public:
			IdleThreads() :
				_stop(::CreateEventW(nullptr, TRUE, FALSE, nullptr)),
				_ready(::CreateSemaphoreW(nullptr, 0, kIdleThreads, nullptr))
			{
				for (int i = 0; i < kIdleThreads; ++i) {
					_threads.push_back(::CreateThread(nullptr, 0, &IdleThreads::idle, this, 0, nullptr));
					if (!_threads.back()) {
						throw std::runtime_error("cannot start an idle thread");
					}
				}
				for (int i = 0; i < kIdleThreads; ++i) {
					::WaitForSingleObject(_ready, INFINITE);
				}
				// Each has gone from the release into its wait.
				::Sleep(50);
			}

			IdleThreads(const IdleThreads&) = delete;
			IdleThreads& operator=(const IdleThreads&) = delete;

			~IdleThreads()
			{
				::SetEvent(_stop);
				::WaitForMultipleObjects(static_cast<DWORD>(_threads.size()), _threads.data(), TRUE, INFINITE);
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
				auto* self = static_cast<IdleThreads*>(a_self);
				::ReleaseSemaphore(self->_ready, 1, nullptr);
				::WaitForSingleObject(self->_stop, INFINITE);
				return 0;
			}

			HANDLE _stop;
			HANDLE _ready;
			std::vector<HANDLE> _threads;
		};

		std::uintptr_t call_target(void (*a_routine)())
		{
			const auto site = reinterpret_cast<std::uintptr_t>(a_routine) + kFilterSite;
			std::int32_t displacement = 0;
			std::memcpy(&displacement, reinterpret_cast<const void*>(site + 1), sizeof(displacement));
			return site + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
		}

		// Message 0's installation, the plugin loaded before (not timed).
		int install()
		{
			const PluginHost host(own_directory() / L"Tervane.dll");
			if (!host.load()) {
				throw std::runtime_error("SFSEPlugin_Load gave false");
			}
			const IdleThreads threads;
			const double start = now_ns();
			host.deliver(0);
			const double elapsed = now_ns() - start;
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
		int hold_floor()
		{
			const IdleThreads threads;
			std::vector<DWORD> ids;
			for (const auto thread : threads.handles()) {
				ids.push_back(::GetThreadId(thread));
			}
			std::vector<HANDLE> opened(ids.size());
			const double start = now_ns();
			for (std::size_t i = 0; i < ids.size(); ++i) {
				opened[i] = ::OpenThread(THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT, FALSE, ids[i]);
				if (!opened[i] || ::SuspendThread(opened[i]) == static_cast<DWORD>(-1)) {
					throw std::runtime_error("an idle thread cannot be held");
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
		if (a_kind == L"install") {
			a_exitCode = install();
			return true;
		}
		if (a_kind == L"hold-floor") {
			a_exitCode = hold_floor();
			return true;
		}
		return false;
	}
}
