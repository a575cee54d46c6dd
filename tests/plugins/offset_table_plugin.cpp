// Another plugin of the shared offset table's protocol, written from the
// protocol alone: while its load runs it takes the fill lock
// "<table>-lock", opens the table "REL-Offsets-v2-<version>-<platform>" or,
// when there is none, makes it from the address library file (16-byte
// entries of identifier and offset, sorted by identifier) and lets the lock
// go; it leaves no "filled" mark. Then it looks the save routines'
// identifiers up in the table and prints where they are, "NAME: ..." lines
// on standard output. The table stays mapped for the process's life.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>

#include <windows.h>

#include "address_file.h"
#include "host_records.h"

namespace
{
	using plugin::hex;
	using plugin::say;

	std::string narrow(const std::wstring& a_text) { return { a_text.begin(), a_text.end() }; }

	constexpr DWORD kAccess = FILE_MAP_READ | FILE_MAP_WRITE;

	// Never closed: the table lives while someone holds it.
	HANDLE g_mapping = nullptr;
	const plugin::Entry* g_table = nullptr;
	std::uint32_t g_count = 0;

	void take_table()
	{
		const auto file = plugin::read_address_file();
		if (!file) {
			say("cannot read the address library file");
			return;
		}
		const auto name = plugin::table_name();
		const std::uint64_t size = std::uint64_t{ file->count } * sizeof(plugin::Entry);
		const HANDLE lock = ::CreateMutexW(nullptr, FALSE, (name + L"-lock").c_str());
		const DWORD waited = lock ? ::WaitForSingleObject(lock, 10'000) : WAIT_FAILED;
		const bool held = waited == WAIT_OBJECT_0 || waited == WAIT_ABANDONED;
		if (!held) {
			say("cannot take the table's lock");
			return;
		}
		bool filled = false;
		g_mapping = ::OpenFileMappingW(kAccess, FALSE, name.c_str());
		if (!g_mapping) {
			g_mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, static_cast<DWORD>(size >> 32),
				static_cast<DWORD>(size), name.c_str());
			filled = g_mapping != nullptr;
		}
		auto* view = g_mapping ? static_cast<plugin::Entry*>(::MapViewOfFile(g_mapping, kAccess, 0, 0, static_cast<SIZE_T>(size))) : nullptr;
		if (view && filled) {
			std::copy(file->entries.begin(), file->entries.end(), view);
			std::stable_sort(view, view + file->count, [](const plugin::Entry& a, const plugin::Entry& b) { return a.id < b.id; });
		}
		::ReleaseMutex(lock);
		if (!view) {
			say("cannot map the shared table " + narrow(name));
			return;
		}
		g_table = view;
		g_count = file->count;
		say((filled ? "filled the shared table " : "found the shared table ") + narrow(name) + ", " + std::to_string(g_count) + " entries");
	}

	void show(std::uint64_t a_id)
	{
		const auto* end = g_table + g_count;
		const auto* entry = std::lower_bound(g_table, end, a_id, [](const plugin::Entry& e, std::uint64_t id) { return e.id < id; });
		if (entry == end || entry->id != a_id) {
			say("identifier " + std::to_string(a_id) + " is not in the table");
			return;
		}
		say("identifier " + std::to_string(a_id) + " is at "
			+ hex(reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr)) + entry->offset));
	}
}

extern "C"
{
	__declspec(
		dllexport) extern constinit const plugin::Record SFSEPlugin_Version{ 1, 0x01000000, TEST_PLUGIN_NAME, "Tervane tests", 1, 1, {} };

	__declspec(dllexport) bool SFSEPlugin_Load(const plugin::LoadInterface* a_sfse)
	{
		static_cast<void>(a_sfse->queryPluginHandle());
		take_table();
		if (g_table) {
			for (const auto id : { 147941ull, 167005ull, 147827ull, 147915ull, 147756ull }) {
				show(id);
			}
		}
		return true;
	}
}

BOOL WINAPI DllMain(HINSTANCE, DWORD, LPVOID) { return TRUE; }
