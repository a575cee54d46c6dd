#pragma once

// Plays the script extender for one plugin in this process: loads the DLL,
// offers the interfaces the plugin asks for and delivers messages.

#include <cstdint>
#include <filesystem>

#include <windows.h>

namespace bench
{
	class PluginHost
	{
	public:
		// Throws std::runtime_error when the DLL or its entry cannot be had.
		explicit PluginHost(const std::filesystem::path& a_plugin);

		// SFSEPlugin_Load's result.
		bool load() const;
		void deliver(std::uint32_t a_type) const;

	private:
		HMODULE _module{ nullptr };
		bool (*_load)(const void*){ nullptr };
	};
}
