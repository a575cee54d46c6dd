#include "SFSE/Copies.h"

#include <cstring>
#include <string_view>

#include <windows.h>

#include "REL/CodeTarget.h"
#include "SFSE/API.h"
#include "SFSE/Interfaces.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace SFSE
{
	namespace
	{
		// The module's whole image, as its own header gives it.
		bool in_image(std::uintptr_t a_module, std::uintptr_t a_address, std::size_t a_size) noexcept
		{
			const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(a_module);
			const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(a_module + static_cast<std::uintptr_t>(dos->e_lfanew));
			const std::uintptr_t size = nt->OptionalHeader.SizeOfImage;
			return a_address >= a_module && a_address - a_module <= size && size - (a_address - a_module) >= a_size;
		}
	}

	bool later_copy()
	{
		// A named object of this process (its id in the name): a second game
		// process is a start of its own, and a later copy in this one finds
		// the first copy's object. Never closed, so it ends with the process.
		static const bool later = [] {
			const auto name = PluginName();
			const auto objectName = std::wstring(name.begin(), name.end()) + L"-first-copy-" + std::to_wstring(::GetCurrentProcessId());
			const HANDLE mark = ::CreateEventW(nullptr, TRUE, FALSE, objectName.c_str());
			return mark && ::GetLastError() == ERROR_ALREADY_EXISTS;
		}();
		return later;
	}

	std::optional<std::string> other_copy_file(std::uintptr_t a_module)
	{
		const auto module = reinterpret_cast<HMODULE>(a_module);
		if (!module || module == reinterpret_cast<HMODULE>(&__ImageBase)) {
			return std::nullopt;
		}
		const auto record = reinterpret_cast<std::uintptr_t>(::GetProcAddress(module, "SFSEPlugin_Version"));
		if (!record || !in_image(a_module, record, sizeof(PluginVersionData))) {
			return std::nullopt;
		}
		const auto* data = reinterpret_cast<const PluginVersionData*>(record);
		const std::string_view name{ data->name, ::strnlen(data->name, sizeof(data->name)) };
		if (name.empty() || name != PluginName()) {
			return std::nullopt;
		}
		return REL::module_file_name(a_module);
	}
}
