// Plugins that try one rule of the host each, one build per behaviour:
//   TEST_PLUGIN_PRELOAD        exports SFSEPlugin_Preload, which says when it
//                              runs and with which handle; its load says so too
//   TEST_PLUGIN_PRELOAD_FALSE  its preload returns false; its load says so
//                              if it ever runs
//   TEST_PLUGIN_NO_LOAD        a record and no SFSEPlugin_Load; its DllMain
//                              says so if it ever runs
//   TEST_PLUGIN_EXPORT_ORDER   its exports numbered out of name order
//                              (Testexportorder.def), so that the name and
//                              function tables differ in order; a third
//                              export, ZZ_Other, reads as no record
//   TEST_PLUGIN_MISSING_IMPORT imports a function of Testhelper.dll, which
//                              is built where no DLL search looks
//   TEST_PLUGIN_HELPER         Testhelper.dll: a DLL with no record
//   TEST_PLUGIN_INFO           shows the load interface's first words and
//                              GetPluginInfo's answers during its load and
//                              at message 0; its record lists game 1.7.23
//   TEST_PLUGIN_LATE_HANDLE    asks for its handle at message 0
//   TEST_PLUGIN_LISTENS        registers listeners for several senders and
//                              shows what each registration answers and
//                              which messages reach which listener
//   TEST_PLUGIN_DISPATCH       sends messages of its own at message 0
// Written against the host's records as laid out in memory, on purpose
// without the framework's headers.

#include <cstdint>
#include <cstring>
#include <string>

#include <windows.h>

#include "host_records.h"

#if defined(TEST_PLUGIN_HELPER)
extern "C" __declspec(dllexport) int test_helper_answer() { return 42; }
BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
#else

#	if defined(TEST_PLUGIN_MISSING_IMPORT)
extern "C" __declspec(dllimport) int test_helper_answer();
#	endif

namespace
{
	[[maybe_unused]] const plugin::LoadInterface* g_sfse = nullptr;
	[[maybe_unused]] const plugin::Messaging* g_messaging = nullptr;
	[[maybe_unused]] std::uint32_t g_handle = 0;

	[[maybe_unused]] std::string text_of(const plugin::Message* a_message)
	{
		std::string text = std::string("type ") + std::to_string(a_message->type) + " from " + a_message->sender;
		if (a_message->type >= 1000 && a_message->data) {
			text += ", " + std::to_string(a_message->dataLength) + " bytes \"" + static_cast<const char*>(a_message->data) + "\"";
		}
		return text;
	}

#if defined(TEST_PLUGIN_INFO)
	std::string info_text(const char* a_name)
	{
		const auto* info = static_cast<const std::uint8_t*>(g_sfse->getPluginInfo(a_name));
		if (!info) {
			return "null";
		}
		std::uint32_t infoVersion = 0;
		const char* name = nullptr;
		std::uint32_t version = 0;
		std::memcpy(&infoVersion, info, 4);
		std::memcpy(&name, info + 0x08, 8);
		std::memcpy(&version, info + 0x10, 4);
		return "infoVersion " + std::to_string(infoVersion) + ", name \"" + name + "\", version " + plugin::hex(version);
	}

	void on_host(void* a_message)
	{
		if (static_cast<const plugin::Message*>(a_message)->type == 0) {
			plugin::say("at message 0, GetPluginInfo(\"Tervane\") -> " + info_text("Tervane"));
			plugin::say("at message 0, GetPluginInfo(\"Nobody\") -> " + info_text("Nobody"));
		}
	}
#elif defined(TEST_PLUGIN_LATE_HANDLE)
	void on_host(void* a_message)
	{
		if (static_cast<const plugin::Message*>(a_message)->type == 0) {
			plugin::say("asks for its handle at message 0");
			plugin::say("handle " + std::to_string(g_sfse->queryPluginHandle()));
		}
	}
#elif defined(TEST_PLUGIN_LISTENS)
	// One listener each, told apart by N; the first is registered twice.
	template <int N>
	void on_message(void* a_message)
	{
		plugin::say("listener " + std::to_string(N) + " got " + text_of(static_cast<const plugin::Message*>(a_message)));
	}

	struct Registration
	{
		const char* sender;
		void (*listener)(void*);
	};

	constexpr Registration kRegistrations[] = {
		{ "SFSE", on_message<0> },
		{ "SFSE", on_message<0> },
		{ "sfse", on_message<1> },
		{ "Nobody", on_message<2> },
		{ "Testnewbits", on_message<3> },
		{ "Testfalse", on_message<4> },
		{ "testfirst", on_message<5> },
		{ "TESTDISPATCH", on_message<6> },
	};
#elif defined(TEST_PLUGIN_DISPATCH)
	void on_host(void* a_message)
	{
		if (static_cast<const plugin::Message*>(a_message)->type != 0) {
			return;
		}
		static char hello[] = "hello";
		const struct
		{
			std::uint32_t type;
			const char* receiver;
		} sends[] = { { 1001, nullptr }, { 1002, "testlistens" }, { 1003, "Tervane" } };
		for (const auto& send : sends) {
			const bool sent = g_messaging->dispatch(g_handle, send.type, hello, sizeof(hello), send.receiver);
			plugin::say("Dispatch(type " + std::to_string(send.type) + ") -> " + (sent ? "true" : "false"));
		}
	}
#endif
}

#	if defined(TEST_PLUGIN_EXPORT_ORDER)
// Exported by Testexportorder.def, numbered out of name order.
#		define TEST_EXPORT
extern "C" const std::uint8_t ZZ_Other[sizeof(plugin::Record)]{};
#	else
#		define TEST_EXPORT __declspec(dllexport)
#	endif

extern "C"
{
#	if defined(TEST_PLUGIN_INFO)
	// It lists game 1.7.23 as well, so that release 0.1.2 runs it there.
	TEST_EXPORT extern constinit const plugin::Record SFSEPlugin_Version{ 1, 0x01000000, TEST_PLUGIN_NAME, "Tervane tests", 1, 1,
		{ 0x70, 0x01, 0x07, 0x01 } };
#	else
	TEST_EXPORT extern constinit const plugin::Record SFSEPlugin_Version{ 1, 0x01000000, TEST_PLUGIN_NAME, "Tervane tests", 1, 1, {} };
#	endif

#	if defined(TEST_PLUGIN_PRELOAD) || defined(TEST_PLUGIN_PRELOAD_FALSE)
	TEST_EXPORT bool SFSEPlugin_Preload(const plugin::LoadInterface* a_sfse)
	{
		plugin::say("preload with handle " + std::to_string(a_sfse->queryPluginHandle()));
#		if defined(TEST_PLUGIN_PRELOAD_FALSE)
		return false;
#		else
		return true;
#		endif
	}
#	endif

#	if !defined(TEST_PLUGIN_NO_LOAD)
	TEST_EXPORT bool SFSEPlugin_Load(const plugin::LoadInterface* a_sfse)
	{
		g_sfse = a_sfse;
		g_handle = a_sfse->queryPluginHandle();
		g_messaging = static_cast<const plugin::Messaging*>(a_sfse->queryInterface(1));
#		if defined(TEST_PLUGIN_MISSING_IMPORT)
		plugin::say("helper answers " + std::to_string(test_helper_answer()));
#		elif defined(TEST_PLUGIN_INFO)
		std::uint32_t words[3];
		std::memcpy(words, a_sfse, sizeof(words));
		plugin::say("sfseVersion " + plugin::hex(words[0]) + ", runtimeVersion " + plugin::hex(words[1]) + ", interfaceVersion "
					+ std::to_string(words[2]));
		plugin::say("during its load, GetPluginInfo(\"Testinfo\") -> " + info_text("Testinfo"));
		g_messaging->registerListener(g_handle, "SFSE", on_host);
#		elif defined(TEST_PLUGIN_LATE_HANDLE) || defined(TEST_PLUGIN_DISPATCH)
		g_messaging->registerListener(g_handle, "SFSE", on_host);
#		elif defined(TEST_PLUGIN_LISTENS)
		for (const auto& registration : kRegistrations) {
			const bool registered = g_messaging->registerListener(g_handle, registration.sender, registration.listener);
			plugin::say(std::string("RegisterListener(\"") + registration.sender + "\") -> " + (registered ? "true" : "false"));
		}
#		else
		plugin::say("load with handle " + std::to_string(g_handle));
#		endif
		return true;
	}
#	endif
}

BOOL WINAPI DllMain(HINSTANCE, DWORD a_reason, LPVOID)
{
	if (a_reason == DLL_PROCESS_ATTACH) {
		plugin::say("DllMain runs");
	}
	return TRUE;
}
#endif
