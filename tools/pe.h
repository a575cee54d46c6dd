#pragma once

// Reading a loaded image's import table: used by the simulator to capture a
// plugin's message box and by the tests to list what the DLL imports.

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include <windows.h>

namespace tools::pe
{
	inline const IMAGE_NT_HEADERS64* nt_headers(HMODULE a_module)
	{
		const auto* base = reinterpret_cast<const std::uint8_t*>(a_module);
		const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
		return reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
	}

	inline const IMAGE_DATA_DIRECTORY& directory(HMODULE a_module, int a_entry)
	{
		return nt_headers(a_module)->OptionalHeader.DataDirectory[a_entry];
	}

	// The names of the DLLs a mapped image imports from.
	inline std::vector<std::string> imported_dlls(HMODULE a_module)
	{
		std::vector<std::string> names;
		const auto* base = reinterpret_cast<const std::uint8_t*>(a_module);
		const auto& dir = directory(a_module, IMAGE_DIRECTORY_ENTRY_IMPORT);
		if (dir.VirtualAddress == 0) {
			return names;
		}
		for (auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); desc->Name != 0; ++desc) {
			names.emplace_back(reinterpret_cast<const char*>(base + desc->Name));
		}
		return names;
	}

	// The import address table slot through which a_module calls a_function
	// of a_dll, or null.
	inline void** import_slot(HMODULE a_module, const char* a_dll, const char* a_function)
	{
		auto* base = reinterpret_cast<std::uint8_t*>(a_module);
		const auto& dir = directory(a_module, IMAGE_DIRECTORY_ENTRY_IMPORT);
		if (dir.VirtualAddress == 0) {
			return nullptr;
		}
		for (auto* desc = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + dir.VirtualAddress); desc->Name != 0; ++desc) {
			if (::_stricmp(reinterpret_cast<const char*>(base + desc->Name), a_dll) != 0) {
				continue;
			}
			const auto lookupRva = desc->OriginalFirstThunk ? desc->OriginalFirstThunk : desc->FirstThunk;
			auto* lookup = reinterpret_cast<const IMAGE_THUNK_DATA64*>(base + lookupRva);
			auto* slots = reinterpret_cast<IMAGE_THUNK_DATA64*>(base + desc->FirstThunk);
			for (; lookup->u1.AddressOfData != 0; ++lookup, ++slots) {
				if (IMAGE_SNAP_BY_ORDINAL64(lookup->u1.Ordinal)) {
					continue;
				}
				const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + lookup->u1.AddressOfData);
				if (std::strcmp(reinterpret_cast<const char*>(byName->Name), a_function) == 0) {
					return reinterpret_cast<void**>(&slots->u1.Function);
				}
			}
		}
		return nullptr;
	}

	// Points an import slot elsewhere; returns the previous target.
	inline void* redirect_import(void** a_slot, void* a_target)
	{
		DWORD old = 0;
		::VirtualProtect(a_slot, sizeof(void*), PAGE_READWRITE, &old);
		void* previous = *a_slot;
		*a_slot = a_target;
		::VirtualProtect(a_slot, sizeof(void*), old, &old);
		return previous;
	}

	// The names a mapped image exports, in table order.
	inline std::vector<std::string> exported_names(HMODULE a_module)
	{
		std::vector<std::string> names;
		const auto* base = reinterpret_cast<const std::uint8_t*>(a_module);
		const auto& dir = directory(a_module, IMAGE_DIRECTORY_ENTRY_EXPORT);
		if (dir.VirtualAddress == 0) {
			return names;
		}
		const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(base + dir.VirtualAddress);
		const auto* nameRvas = reinterpret_cast<const DWORD*>(base + exports->AddressOfNames);
		for (DWORD i = 0; i < exports->NumberOfNames; ++i) {
			names.emplace_back(reinterpret_cast<const char*>(base + nameRvas[i]));
		}
		return names;
	}
}
