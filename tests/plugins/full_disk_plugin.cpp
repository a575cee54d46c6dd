// A plugin that, once the host's message 0 has reached every plugin before
// it, makes each write of Tervane.dll's C runtime fail as on a full disk
// (fwrite writes nothing, errno ENOSPC): Tervane's log can no longer write a
// line, while the game goes on. Placed after Tervane.

#include <cerrno>
#include <cstdio>

#include <windows.h>

#include "host_records.h"
#include "tools/pe.h"

namespace
{
	std::size_t full_disk_write(const void*, std::size_t, std::size_t, std::FILE*)
	{
		errno = ENOSPC;
		return 0;
	}

	void on_message(void* a_message)
	{
		const auto* message = static_cast<const plugin::Message*>(a_message);
		if (!message || message->type != 0) {
			return;
		}
		const HMODULE tervane = ::GetModuleHandleW(L"Tervane.dll");
		void** slot = tervane ? tools::pe::import_slot(tervane, "msvcrt.dll", "fwrite") : nullptr;
		if (!slot) {
			plugin::say("finds no fwrite that Tervane.dll imports; changes nothing");
			return;
		}
		tools::pe::redirect_import(slot, reinterpret_cast<void*>(&full_disk_write));
		plugin::say("Tervane.dll's writes now fail as on a full disk");
	}
}

extern "C"
{
	__declspec(dllexport) extern constinit const plugin::Record SFSEPlugin_Version{ 1, 0x01000000, TEST_PLUGIN_NAME, "Tervane tests", 1, 1,
		{} };

	__declspec(dllexport) bool SFSEPlugin_Load(const plugin::LoadInterface* a_sfse)
	{
		const auto handle = a_sfse->queryPluginHandle();
		if (auto* messaging = static_cast<const plugin::Messaging*>(a_sfse->queryInterface(1))) {
			messaging->registerListener(handle, "SFSE", on_message);
		}
		return true;
	}
}
