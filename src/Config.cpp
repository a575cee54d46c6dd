#include "Config.h"

#include <exception>
#include <filesystem>
#include <system_error>
#include <vector>

#include <windows.h>

#include "SFSE/API.h"
#include "SFSE/Logger.h"

namespace Config
{
	constinit bool bAutosaveMode{ false };

	namespace
	{
		// Windows' own answer with a growing buffer: a game folder may lie
		// deeper than 260 characters, where the runtime's current_path has
		// been seen to return garbage.
		std::filesystem::path current_directory()
		{
			std::vector<wchar_t> buffer(MAX_PATH + 1);
			for (;;) {
				const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(buffer.size()), buffer.data());
				if (length == 0) {
					throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "GetCurrentDirectoryW");
				}
				if (length < buffer.size()) {
					return std::wstring(buffer.data(), length);
				}
				// Too small: the length asked for counts the terminating zero.
				buffer.resize(length);
			}
		}
	}

	void Load()
	{
		try {
			// Inside the handler: a process without a current directory loses
			// the setting, not the game.
			const auto path = detail::file_path(current_directory(), SFSE::PluginName());
			bAutosaveMode = detail::read_file(path).bAutosaveMode;
		} catch (const std::exception& e) {
			SFSE::log::error("{}", e.what());
		}
		SFSE::log::debug("bAutosaveMode is: {}", bAutosaveMode);
	}
}
