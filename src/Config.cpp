#include "Config.h"

#include <cstring>
#include <exception>
#include <filesystem>

#include "SFSE/API.h"
#include "SFSE/Logger.h"

namespace Config
{
	constinit bool bAutosaveMode{ false };

	void Load()
	{
		try {
			// The name comes from the plugin's own record, like everything
			// else that names the plugin.
			std::string_view name;
			if (const auto* record = SFSE::detail::own_plugin_record()) {
				name = { record->name, ::strnlen(record->name, sizeof(record->name)) };
			}
			// Inside the handler: a process without a current directory loses
			// the setting, not the game.
			const auto path = detail::file_path(std::filesystem::current_path(), name);
			bAutosaveMode = detail::read_file(path).bAutosaveMode;
		} catch (const std::exception& e) {
			SFSE::log::error("{}", e.what());
		}
		SFSE::log::debug("bAutosaveMode is: {}", bAutosaveMode);
	}
}
