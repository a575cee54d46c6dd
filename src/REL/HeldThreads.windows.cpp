#include "REL/HeldThreads.h"

#include <windows.h>
#include <winternl.h>

namespace REL
{
	namespace
	{
		// The process's threads are walked with NtGetNextThread, which hands
		// out each thread's handle in the order the threads were made, new
		// ones last. So no listing of the whole system is needed (under Wine
		// one costs as much as holding every thread), and asking on after the
		// last thread handed out finds the threads made since. A Toolhelp32
		// snapshot would also allocate from the process heap under Wine, which
		// blocks while a held thread owns the heap's lock.
		using next_thread_t = NTSTATUS(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);

		constexpr DWORD kAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;
		// A process whose threads keep making new ones at every pass is not
		// waited for without end.
		constexpr int kMaxPasses = 64;

		// Looked up rather than imported: ntdll is in every process, and an
		// import would make each load of the DLL resolve it.
		next_thread_t next_thread() noexcept
		{
			static const next_thread_t next = [] {
				const auto ntdll = ::GetModuleHandleW(L"ntdll.dll");
				return ntdll ? reinterpret_cast<next_thread_t>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "NtGetNextThread")))
							 : nullptr;
			}();
			return next;
		}

		// Memory of its own: the heap's lock may belong to a held thread.
		void* allocate(std::size_t a_size) noexcept
		{
			return ::VirtualAlloc(nullptr, a_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
		}
	}

	HeldThreads::HeldThreads() noexcept
	{
		if (!next_thread()) {
			// Nothing can be held; the writes go on as they did before
			// threads were held.
			return;
		}
		_capacity = 256;
		for (;;) {
			_held = static_cast<Held*>(allocate(_capacity * sizeof(Held)));
			if (!_held || hold_all() == Pass::complete) {
				return;
			}
			release();
			_capacity *= 2;
		}
	}

	HeldThreads::~HeldThreads() { release(); }

	std::uintptr_t HeldThreads::instruction_pointer(std::size_t a_index) const noexcept
	{
		return a_index < _count ? _held[a_index].rip : 0;
	}

	HeldThreads::Pass HeldThreads::hold_all() noexcept
	{
		const auto self = ::GetCurrentThreadId();
		const auto process = ::GetCurrentProcess();
		for (int pass = 0; pass < kMaxPasses; ++pass) {
			const auto first = _count;
			for (;;) {
				const HANDLE after = _cursor ? _cursor : (_count > 0 ? _held[_count - 1].handle : nullptr);
				HANDLE next = nullptr;
				if (!NT_SUCCESS(next_thread()(process, after, kAccess, 0, 0, &next))) {
					break;
				}
				const auto id = ::GetThreadId(next);
				// A thread that ended meanwhile cannot be suspended.
				if (id == self || ::SuspendThread(next) == static_cast<DWORD>(-1)) {
					if (_cursor) {
						::CloseHandle(_cursor);
					}
					_cursor = next;
					continue;
				}
				if (_count == _capacity) {
					::ResumeThread(next);
					::CloseHandle(next);
					return Pass::list_too_small;
				}
				if (_cursor) {
					::CloseHandle(_cursor);
					_cursor = nullptr;
				}
				_held[_count++] = { next, id, 0 };
			}
			if (_count == first) {
				return Pass::complete;
			}
			// SuspendThread only asks: reading the context waits until the
			// thread has stopped, and a thread that has stopped makes no new
			// one, which the next pass would find after the last.
			for (std::size_t h = first; h < _count; ++h) {
				CONTEXT context{};
				context.ContextFlags = CONTEXT_CONTROL;
				if (::GetThreadContext(_held[h].handle, &context)) {
					_held[h].rip = context.Rip;
				}
			}
		}
		return Pass::complete;
	}

	void HeldThreads::release() noexcept
	{
		for (std::size_t h = 0; h < _count; ++h) {
			::ResumeThread(_held[h].handle);
			::CloseHandle(_held[h].handle);
		}
		_count = 0;
		if (_cursor) {
			::CloseHandle(_cursor);
			_cursor = nullptr;
		}
		if (_held) {
			::VirtualFree(_held, 0, MEM_RELEASE);
			_held = nullptr;
		}
	}
}
