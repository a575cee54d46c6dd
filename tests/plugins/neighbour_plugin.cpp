// Another plugin that changes the save sites the usual way, one build per
// behaviour, on the host's message 0:
//   NEIGHBOUR_SITE1, NEIGHBOUR_SITE3  the call at 147941+216 or 167005+203
//       leads to a 14-byte stub in the host's branch pool and from there to
//       a function of this plugin that counts the call and jumps on to the
//       call's previous target (pass_on.S), every argument untouched
//   NEIGHBOUR_RELAY  with one of those: the call leads to a 5-byte jump
//       (E9) to that stub first
//   NEIGHBOUR_NOPS2  the nine bytes at 167005+175 become no-operations
//   NEIGHBOUR_CALL2  they become a call to this plugin (through a stub)
//       that counts and returns, and four no-operations
// It finds the sites in the address library file itself. What it did goes
// to standard output as "NAME: ..." lines, its counts when the process ends.
// Written against the host's records as laid out in memory, on purpose
// without the framework's headers.

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include <windows.h>

#include "address_file.h"
#include "host_records.h"

extern "C"
{
	// By site number; pass_on.S counts and jumps through them.
	std::uint64_t neighbour_calls[4];
	std::uintptr_t neighbour_previous[4];

	void neighbour_pass_on_1();
	void neighbour_pass_on_3();
	void neighbour_count_2();
}

namespace
{
	using plugin::hex;
	using plugin::say;

	std::uint8_t* g_stubs = nullptr;  // four of 16 bytes: the relay, then by site

	bool write_code(std::uintptr_t a_address, const void* a_bytes, std::size_t a_count)
	{
		auto* at = reinterpret_cast<void*>(a_address);
		DWORD old = 0;
		if (!::VirtualProtect(at, a_count, PAGE_EXECUTE_READWRITE, &old)) {
			return false;
		}
		std::memcpy(at, a_bytes, a_count);
		::VirtualProtect(at, a_count, old, &old);
		::FlushInstructionCache(::GetCurrentProcess(), at, a_count);
		return true;
	}

	// FF 25 00000000 and the destination: an absolute jump.
	std::uintptr_t make_stub(int a_site, void (*a_destination)())
	{
		auto* stub = g_stubs + 16 * a_site;
		static const std::uint8_t jump[] = { 0xFF, 0x25, 0, 0, 0, 0 };
		const auto destination = reinterpret_cast<std::uint64_t>(a_destination);
		std::memcpy(stub, jump, sizeof(jump));
		std::memcpy(stub + sizeof(jump), &destination, sizeof(destination));
		::FlushInstructionCache(::GetCurrentProcess(), stub, 14);
		return reinterpret_cast<std::uintptr_t>(stub);
	}

	// E8 and the displacement from the end of the call to a_target.
	void call_bytes(std::uint8_t* a_out, std::uintptr_t a_site, std::uintptr_t a_target)
	{
		const auto displacement = static_cast<std::int32_t>(static_cast<std::intptr_t>(a_target - (a_site + 5)));
		a_out[0] = 0xE8;
		std::memcpy(a_out + 1, &displacement, sizeof(displacement));
	}

	[[maybe_unused]] void redirect(int a_site, const char* a_where, std::uintptr_t a_address, void (*a_function)())
	{
		const auto* code = reinterpret_cast<const std::uint8_t*>(a_address);
		if (code[0] != 0xE8) {
			say(std::string("site ") + std::to_string(a_site) + " " + a_where + " holds no call; left alone");
			return;
		}
		std::int32_t displacement = 0;
		std::memcpy(&displacement, code + 1, sizeof(displacement));
		const auto previous = a_address + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
		// In place before any game thread can reach the stub.
		neighbour_previous[a_site] = previous;
		auto stub = make_stub(a_site, a_function);
#if defined(NEIGHBOUR_RELAY)
		// A relay in front, as some hooking libraries place: E9 to the stub.
		auto* relay = g_stubs;
		relay[0] = 0xE9;
		const auto hop = static_cast<std::int32_t>(static_cast<std::intptr_t>(stub - (reinterpret_cast<std::uintptr_t>(relay) + 5)));
		std::memcpy(relay + 1, &hop, sizeof(hop));
		::FlushInstructionCache(::GetCurrentProcess(), relay, 5);
		stub = reinterpret_cast<std::uintptr_t>(relay);
#endif
		std::uint8_t call[5];
		call_bytes(call, a_address, stub);
		if (!write_code(a_address, call, sizeof(call))) {
			say(std::string("site ") + std::to_string(a_site) + " " + a_where + " cannot be written");
			return;
		}
		say(std::string("site ") + std::to_string(a_site) + " " + a_where + " led to " + hex(previous) + "; it now calls the stub at "
			+ hex(stub));
	}

	void on_message(void* a_message)
	{
		const auto* message = static_cast<const plugin::Message*>(a_message);
		static bool done = false;
		if (!message || message->type != 0 || done) {
			return;
		}
		done = true;
		const auto file = plugin::read_address_file();
		const auto quickSave = file ? plugin::address_of(*file, 147941) : 0;
		const auto secondRoutine = file ? plugin::address_of(*file, 167005) : 0;
		if (!quickSave || !secondRoutine || !g_stubs) {
			say("cannot find the sites or has no branch pool memory; changes nothing");
			return;
		}
		static_cast<void>(quickSave);
		static_cast<void>(secondRoutine);
#if defined(NEIGHBOUR_SITE1)
		redirect(1, "147941+216", quickSave + 216, neighbour_pass_on_1);
#endif
#if defined(NEIGHBOUR_SITE3)
		redirect(3, "167005+203", secondRoutine + 203, neighbour_pass_on_3);
#endif
#if defined(NEIGHBOUR_NOPS2) || defined(NEIGHBOUR_CALL2)
		std::uint8_t nine[9];
		std::memset(nine, 0x90, sizeof(nine));
		const auto site2 = secondRoutine + 175;
#	if defined(NEIGHBOUR_CALL2)
		const auto stub = make_stub(2, neighbour_count_2);
		call_bytes(nine, site2, stub);
		const std::string what = "a call of the stub at " + hex(stub) + " and four no-operations";
#	else
		const std::string what = "nine no-operations";
#	endif
		if (write_code(site2, nine, sizeof(nine))) {
			say("site 2 167005+175 now holds " + what);
		} else {
			say("site 2 167005+175 cannot be written");
		}
#endif
	}

	void report_counts()
	{
#if defined(NEIGHBOUR_SITE1)
		say("site 1: " + std::to_string(neighbour_calls[1]) + " calls passed on");
#endif
#if defined(NEIGHBOUR_CALL2)
		say("site 2: " + std::to_string(neighbour_calls[2]) + " calls counted");
#endif
#if defined(NEIGHBOUR_SITE3)
		say("site 3: " + std::to_string(neighbour_calls[3]) + " calls passed on");
#endif
	}
}

extern "C"
{
	__declspec(
		dllexport) extern constinit const plugin::Record SFSEPlugin_Version{ 1, 0x01000000, TEST_PLUGIN_NAME, "Tervane tests", 1, 1, {} };

	__declspec(dllexport) bool SFSEPlugin_Load(const plugin::LoadInterface* a_sfse)
	{
		const auto handle = a_sfse->queryPluginHandle();
		if (auto* trampoline = static_cast<const plugin::Trampoline*>(a_sfse->queryInterface(2))) {
			g_stubs = static_cast<std::uint8_t*>(trampoline->allocateFromBranchPool(handle, 64));
		}
		if (auto* messaging = static_cast<const plugin::Messaging*>(a_sfse->queryInterface(1))) {
			messaging->registerListener(handle, "SFSE", on_message);
		}
		return true;
	}
}

BOOL WINAPI DllMain(HINSTANCE, DWORD a_reason, LPVOID)
{
	if (a_reason == DLL_PROCESS_DETACH) {
		report_counts();
	}
	return TRUE;
}
