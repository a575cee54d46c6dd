// Another plugin that changes the save sites the usual way, one build per
// behaviour, on the host's message 0:
//   NEIGHBOUR_SITE1, NEIGHBOUR_SITE3  the call at 147941+216 or 167005+203
//       leads to a 14-byte stub in the host's branch pool and from there to
//       a function of this plugin that counts the call and jumps on to the
//       call's previous target (pass_on.S), every argument untouched
//     with NEIGHBOUR_RELAY: the call leads to a 5-byte jump (E9) to that
//       stub first
//     with NEIGHBOUR_PADDING: the call leads into the routine's own 0xCC
//       padding, where a 14-byte jmp [rip+0] leads to that function
//     with NEIGHBOUR_INDIRECT_CALL or NEIGHBOUR_INDIRECT_JUMP: the call
//       becomes a 6-byte call or jump through a pointer in the branch pool
//       (FF 15 or FF 25), and the routine's tail after it moves one byte on,
//       as hooking code that relocates instructions does
//   NEIGHBOUR_NOPS2  the nine bytes at 167005+175 become no-operations
//   NEIGHBOUR_CALL2  they become a call to this plugin (through a stub)
//       that counts and returns, and four no-operations
//   NEIGHBOUR_NOPS_CALL2  four no-operations, then that call
//   NEIGHBOUR_INDIRECT_CALL2, NEIGHBOUR_INDIRECT_JUMP2  a 6-byte call or
//       jump through a pointer, then three no-operations; the jump's
//       function counts and jumps back past the nine bytes
//   NEIGHBOUR_PADDING2  a short jump (EB) into the routine's padding, where
//       a 14-byte jmp [rip+0] leads to that function, and seven no-operations
//   NEIGHBOUR_REPROTECT_LOAD, NEIGHBOUR_REPROTECT_MESSAGE  its branch-pool
//       block made execute-read once written, at its load or at message 0
//   NEIGHBOUR_FLIP_PROTECT, NEIGHBOUR_FLIP_FREE  site 1's call leads to a
//       stub on a page of its own, which a thread then keeps switching
//       between no access and execute-read, or freeing and making anew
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
	std::uintptr_t neighbour_resume[4];

	void neighbour_pass_on_1();
	void neighbour_pass_on_2();
	void neighbour_pass_on_3();
	void neighbour_jump_on_1();
	void neighbour_jump_on_3();
	void neighbour_count_2();
}

namespace
{
	using plugin::hex;
	using plugin::say;

	constexpr std::size_t kBlock = 64;
	std::uint8_t* g_stubs = nullptr;  // four of 16 bytes: the relay, then by site

	// Code and the branch pool alike: its protection may be execute-read.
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

	std::int32_t displacement(std::uintptr_t a_from, std::uintptr_t a_to)
	{
		return static_cast<std::int32_t>(static_cast<std::intptr_t>(a_to - a_from));
	}

	// FF 25 00000000 and the destination at a_at: an absolute jump.
	[[maybe_unused]] std::uintptr_t make_stub(std::uintptr_t a_at, void (*a_destination)())
	{
		std::uint8_t stub[14] = { 0xFF, 0x25, 0, 0, 0, 0 };
		const auto destination = reinterpret_cast<std::uint64_t>(a_destination);
		std::memcpy(stub + 6, &destination, sizeof(destination));
		write_code(a_at, stub, sizeof(stub));
		return a_at;
	}

	std::uintptr_t stub_slot(int a_site) { return reinterpret_cast<std::uintptr_t>(g_stubs) + 16 * a_site; }

	// E8 and the displacement from the end of the call to a_target.
	[[maybe_unused]] void call_bytes(std::uint8_t* a_out, std::uintptr_t a_site, std::uintptr_t a_target)
	{
		const auto hop = displacement(a_site + 5, a_target);
		a_out[0] = 0xE8;
		std::memcpy(a_out + 1, &hop, sizeof(hop));
	}

	// 14 bytes of 0xCC at a_address: padding between the routine's code.
	[[maybe_unused]] bool padding(std::uintptr_t a_address)
	{
		const auto* code = reinterpret_cast<const std::uint8_t*>(a_address);
		for (int i = 0; i < 14; ++i) {
			if (code[i] != 0xCC) {
				return false;
			}
		}
		return true;
	}

	// Memory beside the game's image, within reach of its calls.
	[[maybe_unused]] std::uint8_t* page_beside_image(std::uintptr_t a_at = 0)
	{
		if (a_at) {
			return static_cast<std::uint8_t*>(::VirtualAlloc(reinterpret_cast<void*>(a_at), 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE));
		}
		const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
		for (std::uintptr_t at = base - 0x100000; at > base - 0x7000'0000; at -= 0x10000) {
			if (auto* page = page_beside_image(at)) {
				return page;
			}
		}
		return nullptr;
	}

	// What the tail after a site's call is (its length up to and with the
	// routine's ret), as the relocating hooking code's disassembler knows.
	[[maybe_unused]] std::size_t tail_of(int a_site) { return a_site == 1 ? 5 : 6; }

	[[maybe_unused]] void redirect(int a_site, const char* a_where, std::uintptr_t a_address, std::uintptr_t a_routine, [[maybe_unused]] void (*a_function)())
	{
		const auto* code = reinterpret_cast<const std::uint8_t*>(a_address);
		const auto name = std::string("site ") + std::to_string(a_site) + " " + a_where;
		if (code[0] != 0xE8) {
			say(name + " holds no call; left alone");
			return;
		}
		std::int32_t hop = 0;
		std::memcpy(&hop, code + 1, sizeof(hop));
		const auto previous = a_address + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(hop));
		// In place before any game thread can reach the stub.
		neighbour_previous[a_site] = previous;
		static_cast<void>(a_routine);
#if defined(NEIGHBOUR_INDIRECT_CALL) || defined(NEIGHBOUR_INDIRECT_JUMP)
		const auto tail = tail_of(a_site);
		if (code[5 + tail - 1] != 0xC3) {
			say(name + " is not followed by the tail this plugin knows; left alone");
			return;
		}
		neighbour_resume[a_site] = a_address + 6;
#	if defined(NEIGHBOUR_INDIRECT_CALL)
		const std::uint64_t pointer = reinterpret_cast<std::uint64_t>(a_function);
		const std::uint8_t modrm = 0x15;
#	else
		const std::uint64_t pointer = reinterpret_cast<std::uint64_t>(a_site == 1 ? neighbour_jump_on_1 : neighbour_jump_on_3);
		const std::uint8_t modrm = 0x25;
#	endif
		write_code(stub_slot(a_site), &pointer, sizeof(pointer));
		std::uint8_t bytes[16] = { 0xFF, modrm };
		const auto reach = displacement(a_address + 6, stub_slot(a_site));
		std::memcpy(bytes + 2, &reach, sizeof(reach));
		std::memcpy(bytes + 6, code + 5, tail);
		if (!write_code(a_address, bytes, 6 + tail)) {
			say(name + " cannot be written");
			return;
		}
		say(name + " led to " + hex(previous) + "; it now holds a 6-byte " + (modrm == 0x15 ? "call" : "jump") + " through the pointer at "
			+ hex(stub_slot(a_site)) + ", leading to " + hex(pointer));
#else
		auto stub = make_stub(stub_slot(a_site), a_function);
#	if defined(NEIGHBOUR_RELAY)
		// A relay in front, as some hooking libraries place: E9 to the stub.
		std::uint8_t relay[5] = { 0xE9 };
		const auto relayHop = displacement(stub_slot(0) + 5, stub);
		std::memcpy(relay + 1, &relayHop, sizeof(relayHop));
		write_code(stub_slot(0), relay, sizeof(relay));
		stub = stub_slot(0);
#	elif defined(NEIGHBOUR_PADDING)
		// The jump in the routine's own padding, the stub left unused.
		const auto pad = a_routine + (a_site == 1 ? 16 : 189);
		if (!padding(pad)) {
			say(name + " has no padding where this plugin looks; left alone");
			return;
		}
		stub = make_stub(pad, a_function);
#	endif
		std::uint8_t call[5];
		call_bytes(call, a_address, stub);
		if (!write_code(a_address, call, sizeof(call))) {
			say(name + " cannot be written");
			return;
		}
#	if defined(NEIGHBOUR_PADDING)
		say(name + " led to " + hex(previous) + "; it now calls the routine's padding at " + hex(stub) + ", leading to "
			+ hex(reinterpret_cast<std::uintptr_t>(a_function)));
#	else
		say(name + " led to " + hex(previous) + "; it now calls the stub at " + hex(stub));
#	endif
#endif
	}

#if defined(NEIGHBOUR_FLIP_PROTECT) || defined(NEIGHBOUR_FLIP_FREE)
	std::uint8_t* g_flipped = nullptr;

	DWORD WINAPI flip(void*)
	{
		for (;;) {
			DWORD old = 0;
#	if defined(NEIGHBOUR_FLIP_PROTECT)
			::VirtualProtect(g_flipped, 0x1000, PAGE_NOACCESS, &old);
			::VirtualProtect(g_flipped, 0x1000, PAGE_EXECUTE_READ, &old);
#	else
			::VirtualFree(g_flipped, 0, MEM_RELEASE);
			if (page_beside_image(reinterpret_cast<std::uintptr_t>(g_flipped))) {
				make_stub(reinterpret_cast<std::uintptr_t>(g_flipped), neighbour_pass_on_1);
				::VirtualProtect(g_flipped, 0x1000, PAGE_EXECUTE_READ, &old);
			}
#	endif
		}
	}

	void start_flipping(std::uintptr_t a_site)
	{
		g_flipped = page_beside_image();
		if (!g_flipped || *reinterpret_cast<const std::uint8_t*>(a_site) != 0xE8) {
			say("has no page of its own or finds no call at site 1; changes nothing");
			return;
		}
		std::int32_t hop = 0;
		std::memcpy(&hop, reinterpret_cast<const void*>(a_site + 1), sizeof(hop));
		neighbour_previous[1] = a_site + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(hop));
		make_stub(reinterpret_cast<std::uintptr_t>(g_flipped), neighbour_pass_on_1);
		DWORD old = 0;
		::VirtualProtect(g_flipped, 0x1000, PAGE_EXECUTE_READ, &old);
		std::uint8_t call[5];
		call_bytes(call, a_site, reinterpret_cast<std::uintptr_t>(g_flipped));
		write_code(a_site, call, sizeof(call));
		if (HANDLE thread = ::CreateThread(nullptr, 0, flip, nullptr, 0, nullptr)) {
			::CloseHandle(thread);
		}
		say("site 1 147941+216 now calls the stub at " + hex(reinterpret_cast<std::uintptr_t>(g_flipped)) + ", which a thread keeps "
#	if defined(NEIGHBOUR_FLIP_PROTECT)
			+ "re-protecting"
#	else
			+ "freeing"
#	endif
		);
	}
#endif

	[[maybe_unused]] void reprotect(const char* a_when)
	{
		DWORD old = 0;
		if (::VirtualProtect(g_stubs, kBlock, PAGE_EXECUTE_READ, &old)) {
			say(std::string("made its branch-pool block execute-read ") + a_when);
		}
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
		redirect(1, "147941+216", quickSave + 216, quickSave, neighbour_pass_on_1);
#endif
#if defined(NEIGHBOUR_SITE3)
		redirect(3, "167005+203", secondRoutine + 203, secondRoutine, neighbour_pass_on_3);
#endif
#if defined(NEIGHBOUR_FLIP_PROTECT) || defined(NEIGHBOUR_FLIP_FREE)
		start_flipping(quickSave + 216);
#endif
#if defined(NEIGHBOUR_NOPS2) || defined(NEIGHBOUR_CALL2) || defined(NEIGHBOUR_NOPS_CALL2) || defined(NEIGHBOUR_INDIRECT_CALL2) \
	|| defined(NEIGHBOUR_INDIRECT_JUMP2) || defined(NEIGHBOUR_PADDING2)
		std::uint8_t nine[9];
		std::memset(nine, 0x90, sizeof(nine));
		const auto site2 = secondRoutine + 175;
		neighbour_previous[2] = site2 + sizeof(nine);
#	if defined(NEIGHBOUR_CALL2) || defined(NEIGHBOUR_NOPS_CALL2)
#		if defined(NEIGHBOUR_NOPS_CALL2)
		const std::size_t at = 4;
#		else
		const std::size_t at = 0;
#		endif
		const auto stub = make_stub(stub_slot(2), neighbour_count_2);
		call_bytes(nine + at, site2 + at, stub);
		const std::string what = at ? "four no-operations and a call of the stub at " + hex(stub)
		                            : "a call of the stub at " + hex(stub) + " and four no-operations";
#	elif defined(NEIGHBOUR_INDIRECT_CALL2) || defined(NEIGHBOUR_INDIRECT_JUMP2)
#		if defined(NEIGHBOUR_INDIRECT_CALL2)
		const bool call = true;
#		else
		const bool call = false;
#		endif
		const auto pointer = reinterpret_cast<std::uint64_t>(call ? neighbour_count_2 : neighbour_pass_on_2);
		write_code(stub_slot(2), &pointer, sizeof(pointer));
		nine[0] = 0xFF;
		nine[1] = call ? 0x15 : 0x25;
		const auto reach = displacement(site2 + 6, stub_slot(2));
		std::memcpy(nine + 2, &reach, sizeof(reach));
		const std::string what = std::string("a 6-byte ") + (call ? "call" : "jump") + " through the pointer at " + hex(stub_slot(2))
		                       + ", leading to " + hex(pointer) + ", and three no-operations";
#	elif defined(NEIGHBOUR_PADDING2)
		const auto pad = secondRoutine + 189;
		if (!padding(pad)) {
			say("site 2 167005+175 has no padding where this plugin looks; left alone");
			return;
		}
		make_stub(pad, neighbour_pass_on_2);
		// A short jump: the padding lies 12 bytes past its end.
		nine[0] = 0xEB;
		nine[1] = static_cast<std::uint8_t>(displacement(site2 + 2, pad));
		const std::string what = "a short jump into the routine's padding at " + hex(pad) + ", leading to "
		                       + hex(reinterpret_cast<std::uintptr_t>(neighbour_pass_on_2)) + ", and seven no-operations";
#	else
		const std::string what = "nine no-operations";
#	endif
		if (write_code(site2, nine, sizeof(nine))) {
			say("site 2 167005+175 now holds " + what);
		} else {
			say("site 2 167005+175 cannot be written");
		}
#endif
#if defined(NEIGHBOUR_REPROTECT_MESSAGE)
		reprotect("at message 0");
#endif
	}

	void report_counts()
	{
#if defined(NEIGHBOUR_SITE1)
		say("site 1: " + std::to_string(neighbour_calls[1]) + " calls passed on");
#endif
#if defined(NEIGHBOUR_CALL2) || defined(NEIGHBOUR_NOPS_CALL2) || defined(NEIGHBOUR_INDIRECT_CALL2) || defined(NEIGHBOUR_INDIRECT_JUMP2) \
	|| defined(NEIGHBOUR_PADDING2)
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
			g_stubs = static_cast<std::uint8_t*>(trampoline->allocateFromBranchPool(handle, kBlock));
		}
#if defined(NEIGHBOUR_REPROTECT_LOAD)
		if (g_stubs) {
			reprotect("at its load");
		}
#endif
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
