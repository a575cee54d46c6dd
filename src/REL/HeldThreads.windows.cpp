#include "REL/HeldThreads.h"

#include <windows.h>
#include <winternl.h>

namespace REL
{
	namespace
	{
		// The process's threads come from the system's process listing, read
		// into memory of our own. A Toolhelp32 snapshot would do the same, but
		// under Wine it allocates from the process heap (it blocks while
		// another thread holds the heap's lock), and the listing is read
		// again while threads are held.
		static_assert(sizeof(SYSTEM_PROCESS_INFORMATION) == 0x100 && sizeof(SYSTEM_THREAD_INFORMATION) == 0x50,
			"the listing's records as the system lays them out");

		constexpr auto kStatusInfoLengthMismatch = static_cast<NTSTATUS>(0xC0000004);
		constexpr DWORD kAccess = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT;
		// A process whose threads keep making new ones at every listing is
		// not waited for without end.
		constexpr int kMaxPasses = 64;

		// Looked up rather than imported: ntdll is in every process, and an
		// import would make each load of the DLL resolve it.
		using query_t = NTSTATUS(NTAPI*)(SYSTEM_INFORMATION_CLASS, PVOID, ULONG, PULONG);

		query_t system_query() noexcept
		{
			static const query_t query = [] {
				const auto ntdll = ::GetModuleHandleW(L"ntdll.dll");
				return ntdll ? reinterpret_cast<query_t>(reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, "NtQuerySystemInformation")))
							 : nullptr;
			}();
			return query;
		}

		void* allocate(std::size_t a_size) noexcept
		{
			return ::VirtualAlloc(nullptr, a_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
		}

		void release_memory(void* a_memory) noexcept
		{
			if (a_memory) {
				::VirtualFree(a_memory, 0, MEM_RELEASE);
			}
		}

		std::size_t round_up(std::size_t a_size) noexcept { return (a_size + 0xFFFF) & ~static_cast<std::size_t>(0xFFFF); }

		const SYSTEM_PROCESS_INFORMATION* own_entry(const void* a_listing) noexcept
		{
			const auto self = static_cast<ULONG_PTR>(::GetCurrentProcessId());
			const auto* at = static_cast<const std::byte*>(a_listing);
			for (;;) {
				const auto* process = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION*>(at);
				if (reinterpret_cast<ULONG_PTR>(process->UniqueProcessId) == self) {
					return process;
				}
				if (process->NextEntryOffset == 0) {
					return nullptr;
				}
				at += process->NextEntryOffset;
			}
		}
	}

	HeldThreads::HeldThreads() noexcept
	{
		if (!system_query()) {
			return;
		}
		_listingSize = 0x40000;
		_capacity = 256;
		for (;;) {
			_listing = allocate(_listingSize);
			_held = static_cast<Held*>(allocate(_capacity * sizeof(Held)));
			if (!_listing || !_held) {
				// Without memory for the lists nothing can be held; the writes
				// go on as they did before threads were held.
				release();
				return;
			}
			switch (hold_all()) {
			case Pass::complete: return;
			case Pass::listing_too_small: break;
			case Pass::list_too_small: _capacity *= 2; break;
			}
			release();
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
		for (int pass = 0; pass < kMaxPasses; ++pass) {
			ULONG needed = 0;
			const auto status = system_query()(SystemProcessInformation, _listing, static_cast<ULONG>(_listingSize), &needed);
			if (status == kStatusInfoLengthMismatch) {
				// Room for the threads and processes made before the next try.
				_listingSize = round_up(static_cast<std::size_t>(needed) + _listingSize);
				return Pass::listing_too_small;
			}
			if (!NT_SUCCESS(status)) {
				return Pass::complete;
			}
			const auto* process = own_entry(_listing);
			if (!process) {
				return Pass::complete;
			}
			const auto* threads = reinterpret_cast<const SYSTEM_THREAD_INFORMATION*>(process + 1);
			const auto first = _count;
			for (ULONG t = 0; t < process->NumberOfThreads; ++t) {
				const auto id = static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(threads[t].ClientId.UniqueThread));
				if (id == self) {
					continue;
				}
				bool known = false;
				for (std::size_t h = 0; h < _count && !known; ++h) {
					known = _held[h].id == id;
				}
				if (known) {
					continue;
				}
				if (_count == _capacity) {
					return Pass::list_too_small;
				}
				// A thread that ended meanwhile cannot be opened or suspended.
				auto* handle = ::OpenThread(kAccess, FALSE, id);
				if (!handle) {
					continue;
				}
				if (::SuspendThread(handle) == static_cast<DWORD>(-1)) {
					::CloseHandle(handle);
					continue;
				}
				_held[_count++] = { handle, id, 0 };
			}
			if (_count == first) {
				return Pass::complete;
			}
			// SuspendThread only asks: reading the context waits until the
			// thread has stopped.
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
		release_memory(_held);
		release_memory(_listing);
		_held = nullptr;
		_listing = nullptr;
	}
}
