// Other plugins that share the game with Tervane, one build per behaviour:
//   TEST_PLUGIN_FIRST  takes its handle, some of the branch pool and of the
//                      local pool, and listens to the host's messages
//   TEST_PLUGIN_FALSE  its load returns false
//   TEST_PLUGIN_FAULT  its load writes through a null pointer
//   TEST_PLUGIN_NEWBITS its record says it uses the Address Library of game
//                      1.15.216 on (4) and that game's layout (8); its
//                      load returns true
// Written against the host's records as laid out in memory, on purpose
// without the framework's headers.

#include <cstdint>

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
#else
		static_cast<void>(a_sfse->queryPluginHandle());
		*static_cast<volatile int*>(nullptr) = 1;
		return true;
#endif
	}
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
