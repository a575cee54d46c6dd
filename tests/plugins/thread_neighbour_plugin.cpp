// Another plugin that stops the game's threads, as hooking libraries and
// samplers do, one build per behaviour; its thread starts at its load and
// ends at the host's message 0 (after Tervane's, when it loads after it):
//   THREADS_FREEZE_ALL  suspends every other thread it can open, reads each
//       one's context, resumes them all, back to back
//   THREADS_EVERY_MS    with that: one such round a millisecond
//   THREADS_SAMPLE_HOST suspends the host's thread (the one that loads the
//       plugins), reads its context and resumes it, back to back
//   THREADS_UNOPENABLE  a thread whose security refuses every other thread
//       of the game's user, sleeping until the process ends
// What it did goes to standard output as "NAME: ..." lines.

#include <atomic>
#include <cstdint>
#include <string>

#include <windows.h>
#include <winternl.h>

#include "host_records.h"

namespace
{
	using plugin::say;

	std::atomic<bool> g_stop{ false };
	HANDLE g_thread = nullptr;
	[[maybe_unused]] std::uint64_t g_rounds = 0;

	[[maybe_unused]] HANDLE g_host = nullptr;

#if defined(THREADS_FREEZE_ALL)
	using next_thread_t = NTSTATUS(NTAPI*)(HANDLE, HANDLE, ACCESS_MASK, ULONG, ULONG, PHANDLE);

	// Fixed room: a frozen thread may own the heap's lock.
	constexpr std::size_t kMost = 4096;
	HANDLE g_frozen[kMost];

	void freeze_round(next_thread_t a_next)
	{
		constexpr ACCESS_MASK access = THREAD_SUSPEND_RESUME | THREAD_GET_CONTEXT | THREAD_QUERY_LIMITED_INFORMATION;
		const auto self = ::GetCurrentThreadId();
		std::size_t count = 0;
		HANDLE after = nullptr;
		HANDLE passed = nullptr;
		for (;;) {
			HANDLE next = nullptr;
			if (a_next(::GetCurrentProcess(), after, access, 0, 0, &next) != 0) {
				// A thread that refuses: gone past, as far as it lets.
				if (a_next(::GetCurrentProcess(), after, THREAD_QUERY_LIMITED_INFORMATION, 0, 0, &next) != 0) {
					break;
				}
				if (passed) {
					::CloseHandle(passed);
				}
				passed = after = next;
				continue;
			}
			if (::GetThreadId(next) == self || count == kMost || ::SuspendThread(next) == static_cast<DWORD>(-1)) {
				if (passed) {
					::CloseHandle(passed);
				}
				passed = after = next;
				continue;
			}
			g_frozen[count++] = next;
			after = next;
		}
		for (std::size_t i = 0; i < count; ++i) {
			::ResumeThread(g_frozen[i]);
			::CloseHandle(g_frozen[i]);
		}
		if (passed) {
			::CloseHandle(passed);
		}
	}
#endif

	DWORD WINAPI run(void*)
	{
#if defined(THREADS_FREEZE_ALL)
		const auto next = reinterpret_cast<next_thread_t>(
			reinterpret_cast<void (*)()>(::GetProcAddress(::GetModuleHandleW(L"ntdll.dll"), "NtGetNextThread")));
		while (next && !g_stop.load(std::memory_order_relaxed)) {
			freeze_round(next);
			++g_rounds;
#	if defined(THREADS_EVERY_MS)
			::Sleep(1);
#	endif
		}
#elif defined(THREADS_SAMPLE_HOST)
		while (!g_stop.load(std::memory_order_relaxed)) {
			if (::SuspendThread(g_host) != static_cast<DWORD>(-1)) {
				CONTEXT context{};
				context.ContextFlags = CONTEXT_CONTROL;
				::GetThreadContext(g_host, &context);
				::ResumeThread(g_host);
			}
			++g_rounds;
		}
#else
		while (!g_stop.load(std::memory_order_relaxed)) {
			::Sleep(5);
		}
#endif
		return 0;
	}

	void on_message(void* a_message)
	{
#if !defined(THREADS_UNOPENABLE)
		if (static_cast<const plugin::Message*>(a_message)->type == 0 && g_thread) {
			g_stop = true;
			::WaitForSingleObject(g_thread, INFINITE);
			::CloseHandle(g_thread);
			g_thread = nullptr;
			say("stopped after " + std::to_string(g_rounds) + " rounds");
		}
#else
		static_cast<void>(a_message);
#endif
	}
}

extern "C"
{
	__declspec(
		dllexport) extern constinit const plugin::Record SFSEPlugin_Version{ 1, 0x01000000, TEST_PLUGIN_NAME, "Tervane tests", 1, 1, {} };

	__declspec(dllexport) bool SFSEPlugin_Load(const plugin::LoadInterface* a_sfse)
	{
		::DuplicateHandle(::GetCurrentProcess(), ::GetCurrentThread(), ::GetCurrentProcess(), &g_host, 0, FALSE, DUPLICATE_SAME_ACCESS);
		SECURITY_ATTRIBUTES* security = nullptr;
#if defined(THREADS_UNOPENABLE)
		// An empty DACL: no rights for anyone but through this handle.
		static ACL empty{ ACL_REVISION, 0, sizeof(ACL), 0, 0 };
		static SECURITY_DESCRIPTOR descriptor{ SECURITY_DESCRIPTOR_REVISION, 0, SE_DACL_PRESENT, nullptr, nullptr, nullptr, &empty };
		static SECURITY_ATTRIBUTES attributes{ sizeof(attributes), &descriptor, FALSE };
		security = &attributes;
#endif
		DWORD id = 0;
		g_thread = ::CreateThread(security, 0, &run, nullptr, 0, &id);
#if defined(THREADS_UNOPENABLE)
		const HANDLE opened = ::OpenThread(THREAD_SUSPEND_RESUME, FALSE, id);
		say(g_thread && !opened ? "a thread that refuses suspension runs" : "cannot make a thread that refuses suspension");
		if (opened) {
			::CloseHandle(opened);
		}
#else
		say(g_thread ? "thread started" : "cannot start its thread");
#endif
		if (auto* messaging = static_cast<const plugin::Messaging*>(a_sfse->queryInterface(1))) {
			messaging->registerListener(a_sfse->queryPluginHandle(), "SFSE", on_message);
		}
		return true;
	}
}
