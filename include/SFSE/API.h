#pragma once

#include <string_view>

#include "REL/Module.h"
#include "SFSE/Interfaces.h"

namespace SFSE
{
	// Builds module information, opens the offset database, sets up the log
	// and takes the host's handle and interfaces. Ends the process on failure.
	void Init(const LoadInterface* a_intfc) noexcept;

	[[nodiscard]] std::string_view PluginName() noexcept;
	[[nodiscard]] REL::Version PluginVersion() noexcept;
	[[nodiscard]] PluginHandle_t PluginHandle() noexcept;
	[[nodiscard]] const MessagingInterface* CurrentMessagingInterface() noexcept;
	[[nodiscard]] const TrampolineInterface* CurrentTrampolineInterface() noexcept;
	[[nodiscard]] const MenuInterface* CurrentMenuInterface() noexcept;
	[[nodiscard]] const TaskInterface* CurrentTaskInterface() noexcept;

	namespace detail
	{
		// The plugin's own exported record, or null.
		[[nodiscard]] const PluginVersionData* own_plugin_record() noexcept;

		// Takes the plugin's name and version from that record, when there is one.
		void read_own_plugin_record() noexcept;
	}
}
