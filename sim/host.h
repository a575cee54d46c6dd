#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <windows.h>

#include "options.h"

namespace sim
{
	// The record the host copies from a plugin's image before running it.
	inline constexpr std::size_t kRecordSize = 604;

	// What GetPluginInfo gives once the loads are done.
	struct PluginInfo
	{
		std::uint32_t infoVersion;
		const char* name;
		std::uint32_t version;
	};
	static_assert(sizeof(PluginInfo) == 24);

	// One plugin file, from the scan to its report line.
	struct Plugin
	{
		std::wstring path;
		std::string file;  // its file name, for the transcript
		std::array<std::uint8_t, kRecordSize> record{};
		bool hasRecord{ false };
		bool hasLoad{ false };     // the scan's walk found SFSEPlugin_Load
		bool hasPreload{ false };  // ... and SFSEPlugin_Preload
		bool accepted{ false };
		std::string verdict;         // the scan's, then the load's outcome
		std::uint32_t error{ 0 };    // the Windows error code that goes with it, or 0
		HMODULE module{ nullptr };
		std::uint32_t handle{ 0 };  // given at the scan, to accepted plugins
		bool listed{ false };       // in the host's list: accepted, and not removed by a failed load
		bool loaded{ false };       // its load returned true, or it has none
		PluginInfo info{};
	};

	// Plays the script extender: scans the plugin files, loads those it
	// accepts, offers its interfaces and delivers messages. Its records are
	// laid out here on their own, not taken from the plugin's headers, so
	// that a layout fault shows.
	class Host
	{
	public:
		explicit Host(const Options& a_options);

		// Maps each file as an unrun image, reads its record and prints the verdict.
		void scan(const std::vector<std::wstring>& a_paths);
		// Calls each accepted plugin's preload, then loads the accepted
		// plugins in order and calls each one's load; a_after runs after each
		// and may end the run by returning false.
		bool load(const std::function<bool(const Plugin&)>& a_after);
		// One line per plugin, and the host's boxes when any failed.
		void report() const;
		// To every listener of the host's own messages.
		void deliver(std::uint32_t a_type);

		[[nodiscard]] const std::vector<Plugin>& plugins() const noexcept { return _plugins; }

	private:
		std::vector<Plugin> _plugins;
	};
}
