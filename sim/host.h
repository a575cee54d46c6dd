#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <windows.h>

#include "options.h"

namespace sim
{
	// Plays the script extender: loads plugins, offers its interfaces and
	// delivers messages. Its records are laid out here on their own, not
	// taken from the plugin's headers, so that a layout fault shows.
	class Host
	{
	public:
		explicit Host(const Options& a_options);

		// False when the plugin cannot be loaded or its record is refused.
		bool load(const std::wstring& a_path);
		void deliver(std::uint32_t a_type);

		[[nodiscard]] const std::vector<HMODULE>& plugins() const noexcept { return _plugins; }

	private:
		std::vector<HMODULE> _plugins;
	};
}
