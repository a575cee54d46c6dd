#include "REL/HeldThreads.h"

#include <cstring>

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
		// A thread whose security refuses kAccess is passed with a handle of
		// less: its identifier where that is granted, else only the right its
		// owner (this process's user) always has.
		constexpr DWORD kPassAccess[] = { THREAD_QUERY_LIMITED_INFORMATION, READ_CONTROL, SYNCHRONIZE };
		// A process whose threads keep making new ones at every pass is not
		// waited for without end.
		constexpr int kMaxPasses = 64;
		constexpr std::size_t kFirstCapacity = 256;

		constexpr NTSTATUS kAccessDenied = static_cast<NTSTATUS>(0xC0000022);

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

		bool past(std::uint64_t a_deadline) noexcept { return a_deadline != 0 && ::GetTickCount64() >= a_deadline; }
	}

	HeldThreads::HeldThreads(std::uint32_t a_spared, std::uint64_t a_deadline) noexcept
	{
		if (!next_thread()) {
			// Nothing can be held; the writes go on as they did before
			// threads were held.
			return;
		}
		// A hold complete only past the deadline has made the game stand
		// still longer than it may: nothing is written then either.
		if (!hold_all(a_spared, a_deadline) || past(a_deadline)) {
			release();
			_unheld = 0;
			_timedOut = true;
		}
	}

	HeldThreads::~HeldThreads() { release(); }

	std::uintptr_t HeldThreads::instruction_pointer(std::size_t a_index) const noexcept
	{
		return a_index < _count ? _held[a_index].rip : 0;
	}

	// Into a list twice the size, the threads held so far kept held: holding
	// them all again would make the game stand still once more for each
	// doubling.
	bool HeldThreads::grow() noexcept
	{
		const auto capacity = _capacity == 0 ? kFirstCapacity : _capacity * 2;
		auto* const held = static_cast<Held*>(allocate(capacity * sizeof(Held)));
		if (!held) {
			return false;
		}
		if (_held) {
			std::memcpy(held, _held, _count * sizeof(Held));
			::VirtualFree(_held, 0, MEM_RELEASE);
		}
		_held = held;
		_capacity = capacity;
		return true;
	}

	void HeldThreads::set_cursor(void* a_handle) noexcept
	{
		if (_cursor) {
			::CloseHandle(_cursor);
		}
		_cursor = a_handle;
	}

	bool HeldThreads::hold_all(std::uint32_t a_spared, std::uint64_t a_deadline) noexcept
	{
		const auto self = ::GetCurrentThreadId();
		const auto process = ::GetCurrentProcess();
		bool walkEnds = false;
		for (int pass = 0; pass < kMaxPasses && !walkEnds; ++pass) {
			const auto first = _count;
			for (;;) {
				if (past(a_deadline)) {
					return false;
				}
				const HANDLE after = _cursor ? _cursor : (_count > 0 ? _held[_count - 1].handle : nullptr);
				HANDLE next = nullptr;
				const auto status = next_thread()(process, after, kAccess, 0, 0, &next);
				if (status == kAccessDenied) {
					// One thread refusing must not leave every later one
					// running: it is passed, and counted.
					NTSTATUS passed = status;
					for (const auto access : kPassAccess) {
						if (NT_SUCCESS(passed = next_thread()(process, after, access, 0, 0, &next))) {
							break;
						}
					}
					if (!NT_SUCCESS(passed)) {
						// No handle to ask on from: the threads after it cannot be found.
						++_unheld;
						walkEnds = true;
						break;
					}
					// Without the right to ask, the identifier reads 0.
					const auto id = ::GetThreadId(next);
					if (id == 0 || (id != self && id != a_spared)) {
						++_unheld;
					}
					set_cursor(next);
					continue;
				}
				if (!NT_SUCCESS(status)) {
					break;
				}
				const auto id = ::GetThreadId(next);
				// A thread that ended meanwhile cannot be suspended.
				if (id == self || (a_spared != 0 && id == a_spared) || ::SuspendThread(next) == static_cast<DWORD>(-1)) {
					set_cursor(next);
					continue;
				}
				if (_count == _capacity && !grow()) {
					::ResumeThread(next);
					++_unheld;
					set_cursor(next);
					continue;
				}
				set_cursor(nullptr);
				_held[_count++] = { next, id, 0 };
			}
			if (_count == first) {
				return true;
			}
			// SuspendThread only asks: reading the context waits until the
			// thread has stopped, and a thread that has stopped makes no new
			// one, which the next pass would find after the last.
			for (std::size_t h = first; h < _count; ++h) {
				if (past(a_deadline)) {
					return false;
				}
				CONTEXT context{};
				context.ContextFlags = CONTEXT_CONTROL;
				if (::GetThreadContext(_held[h].handle, &context)) {
					_held[h].rip = context.Rip;
				}
			}
		}
		return true;
	}

	void HeldThreads::release() noexcept
	{
		for (std::size_t h = 0; h < _count; ++h) {
			::ResumeThread(_held[h].handle);
			::CloseHandle(_held[h].handle);
		}
		_count = 0;
		set_cursor(nullptr);
		if (_held) {
			::VirtualFree(_held, 0, MEM_RELEASE);
			_held = nullptr;
		}
		_capacity = 0;
	}
}
