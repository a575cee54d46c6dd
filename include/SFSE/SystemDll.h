#pragma once

#include <windows.h>

namespace SFSE::detail
{
	// A function of a Windows system DLL, found when asked for rather than
	// imported: every DLL in the import table costs each load of the plugin,
	// and these are needed only from start-up on. Null when the DLL or the
	// function cannot be had. The DLL stays loaded, as an import would.
	template <class Function>
	[[nodiscard]] Function* system_function(const wchar_t* a_dll, const char* a_name) noexcept
	{
		const HMODULE module = ::LoadLibraryExW(a_dll, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
		if (!module) {
			return nullptr;
		}
		return reinterpret_cast<Function*>(reinterpret_cast<void (*)()>(::GetProcAddress(module, a_name)));
	}
}
