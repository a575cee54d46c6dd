#include <windows.h>

#include "Tervane/version.h"

#include "Config.h"
#include "Hooks.h"
#include "SFSE/API.h"
#include "SFSE/Logger.h"
#include "SFSE/Trampoline.h"

extern "C"
{
	// Read by the host, and by the plugin itself for its name and version.
	extern constinit const SFSE::PluginVersionData SFSEPlugin_Version{
		.recordFormat = 1,
		.packedVersion = REL::Version(TERVANE_VERSION_MAJOR, TERVANE_VERSION_MINOR, TERVANE_VERSION_PATCH, TERVANE_VERSION_BUILD).packed(),
		.name = TERVANE_NAME,
		.author = TERVANE_AUTHOR,
		.hostWord1 = 2,
		.hostWord2 = 1,
		.zero = {},
	};

	bool SFSEPlugin_Load(const SFSE::LoadInterface* a_sfse)
	{
		SFSE::Init(a_sfse);
		Config::Load();
		SFSE::prepare_trampoline(32);

		if (const auto* messaging = SFSE::CurrentMessagingInterface()) {
			messaging->RegisterListener("SFSE", MessageListener);
		} else {
			SFSE::log::error("the host gives no messaging interface; the save hooks are not installed");
		}
		return true;
	}
}

// All work starts in SFSEPlugin_Load.
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
