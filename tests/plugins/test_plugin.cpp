// Other plugins that share the game with Tervane, one build per behaviour:
//   TEST_PLUGIN_FIRST  takes its handle, some of the branch pool and of the
//                      local pool, and listens to the host's messages
//   TEST_PLUGIN_FALSE  its load returns false
//   TEST_PLUGIN_FAULT  its load writes through a null pointer
//   TEST_PLUGIN_NEWBITS its record says it uses the Address Library of game
//                      1.15.216 on (4) and that game's layout (8); its
//                      load returns true
//   TEST_PLUGIN_SLOWEXIT  its process detach, which runs after Tervane's
//                      when it loads first, waits as a slow overlay's does
//                      when the game closes: with TERVANE_TEST_SLOW_EXIT=NAME
//                      it sets event NAME-ready and waits for event NAME-go
// Written against the host's records as laid out in memory, on purpose
// without the framework's headers.

#include <cstdint>
#include <string>

#include <windows.h>

#include "host_records.h"

namespace
{
#if defined(TEST_PLUGIN_FIRST)
	void on_message(void*) {}
#endif
}

#if defined(TEST_PLUGIN_NEWBITS)
constexpr std::uint32_t kAddressIndependence = 4;
constexpr std::uint32_t kStructureIndependence = 8;
#else
constexpr std::uint32_t kAddressIndependence = 1;  // its own signatures
constexpr std::uint32_t kStructureIndependence = 1;  // no game structures
#endif

extern "C"
{
	__declspec(
		dllexport) extern constinit const plugin::Record SFSEPlugin_Version{ 1, 0x01000000, TEST_PLUGIN_NAME, "Tervane tests",
		kAddressIndependence, kStructureIndependence, {} };

	__declspec(dllexport) bool SFSEPlugin_Load(const plugin::LoadInterface* a_sfse)
	{
#if defined(TEST_PLUGIN_FIRST)
		const auto handle = a_sfse->queryPluginHandle();
		static_cast<void>(a_sfse->getPluginInfo("Tervane"));
		if (auto* trampoline = static_cast<const plugin::Trampoline*>(a_sfse->queryInterface(2))) {
			static_cast<void>(trampoline->allocateFromBranchPool(handle, 4096));
			static_cast<void>(trampoline->allocateFromLocalPool(handle, 64));
		}
		if (auto* messaging = static_cast<const plugin::Messaging*>(a_sfse->queryInterface(1))) {
			messaging->registerListener(handle, "SFSE", on_message);
		}
		return true;
#elif defined(TEST_PLUGIN_NEWBITS)
		static_cast<void>(a_sfse->queryPluginHandle());
		return true;
#elif defined(TEST_PLUGIN_FALSE)
		static_cast<void>(a_sfse->queryPluginHandle());
		return false;
#elif defined(TEST_PLUGIN_SLOWEXIT)
		static_cast<void>(a_sfse->queryPluginHandle());
		return true;
#else
		static_cast<void>(a_sfse->queryPluginHandle());
		*static_cast<volatile int*>(nullptr) = 1;
		return true;
#endif
	}
}

#if defined(TEST_PLUGIN_SLOWEXIT)
namespace
{
	// Bounded, so that a test that never says go cannot keep a game for ever.
	constexpr DWORD kLongestExitMs = 60'000;

	void exit_slowly()
	{
		wchar_t name[256];
		const DWORD length = ::GetEnvironmentVariableW(L"TERVANE_TEST_SLOW_EXIT", name, 240);
		if (length == 0 || length >= 240) {
			return;
		}
		const std::wstring base(name, length);
		const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-ready").c_str());
		const HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, (base + L"-go").c_str());
		if (ready && go) {
			::SetEvent(ready);
			::WaitForSingleObject(go, kLongestExitMs);
		}
		for (const HANDLE event : { ready, go }) {
			if (event) {
				::CloseHandle(event);
			}
		}
	}
}

BOOL WINAPI DllMain(HINSTANCE, DWORD a_reason, LPVOID a_reserved)
{
	// Only at the process's end, as a game's close runs it.
	if (a_reason == DLL_PROCESS_DETACH && a_reserved) {
		exit_slowly();
	}
	return TRUE;
}
#else
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#endif
