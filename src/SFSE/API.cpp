/*
 * Takes the host's load interface at start-up and keeps what the plugin needs from it in one
 * static record: the handle, four interface pointers, and the name and version read from the
 * module's own export. Init fills that record under its lock, sets the log up on the way and then
 * runs the deferred callbacks. The accessors at the end read the record without locking.
 */
#include "SFSE/API.h"

#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include <windows.h>

#include <spdlog/details/os.h>

#include "REL/ID.h"
#include "REL/Module.h"
#include "SFSE/Fatal.h"
#include "SFSE/Logger.h"
#include "SFSE/Mutex.h"
#include "Tervane/build.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace SFSE
{
	namespace detail
	{
		struct HostState
		{
			// Views the characters inside the module's exported record and owns nothing; empty
			// until read_own_plugin_record has run.
			std::string_view pluginName{};
			REL::Version pluginVersion{};
			PluginHandle_t pluginHandle{ kInvalidPluginHandle };
			const TrampolineInterface* trampolineInterface{ nullptr };
			const MessagingInterface* messagingInterface{ nullptr };
			const MenuInterface* menuInterface{ nullptr };
			const TaskInterface* taskInterface{ nullptr };
			Mutex lock;
			std::vector<std::function<void()>> deferred;
			bool initialized{ false };
		};

		// Statically initialised: ready before any constructor of the process runs.
		constinit HostState g_state;

		// Returns the record even when it is newer than the plugin knows.
		template <class T>
		const T* QueryInterface(const LoadInterface* a_intfc, std::uint32_t a_id)
		{
			const auto* result = static_cast<const T*>(a_intfc->QueryInterface(a_id));
			// Null and older records come back without a warning, so the stored pointers have to
			// be tested before use.
			if (result && result->version > T::kVersion) {
				log::warn("interface definition is out of date");
			}
			return result;
		}

		const PluginVersionData* own_plugin_record() noexcept
		{
			// The address of __ImageBase is the handle of the module this code is linked into, so
			// the lookup finds this copy's own export, or null if it has none.
			const auto proc = ::GetProcAddress(reinterpret_cast<HMODULE>(&__ImageBase), "SFSEPlugin_Version");
			return reinterpret_cast<const PluginVersionData*>(reinterpret_cast<std::uintptr_t>(proc));
		}

		void read_own_plugin_record() noexcept
		{
			if (const auto* record = own_plugin_record()) {
				// The bound lets a name that fills its array without a terminator still be read
				// correctly.
				g_state.pluginName = { record->name, ::strnlen(record->name, sizeof(record->name)) };
				g_state.pluginVersion = REL::Version::from_packed(record->packedVersion);
			}
		}
	}

	void Init(const LoadInterface* a_intfc) noexcept
	{
		if (!a_intfc) {
			fatal_exit("interface is null");
		}

		// Both report their own failures, before the log exists.
		static_cast<void>(REL::game_module());
		static_cast<void>(REL::IDDatabase::instance());

		auto& state = detail::g_state;
		const std::scoped_lock lock{ state.lock };

		// Must come before set_up, which names the log file after PluginName.
		detail::read_own_plugin_record();
		log::set_up();
		log::info("{} v{}", state.pluginName, state.pluginVersion);
		// A log left from an earlier start, when the host refused this one,
		// shows an older date here.
		const auto now = spdlog::details::os::localtime();
		// tm counts years from 1900 and months from 0: tm_year 125 with tm_mon 0 prints as
		// 2025-01.
		log::info("started {:04}-{:02}-{:02} {:02}:{:02}:{:02}, game {} ({}), build {}", now.tm_year + 1900, now.tm_mon + 1, now.tm_mday,
			now.tm_hour, now.tm_min, now.tm_sec, REL::game_module().version().to_string(),
			REL::database::platform_display_name(REL::IDDatabase::platform()), TERVANE_BUILD);

		// A repeated call logs its start again but keeps the first call's pointers and runs no
		// callbacks.
		if (state.initialized) {
			return;
		}

		state.pluginHandle = a_intfc->QueryPluginHandle();
		state.messagingInterface = detail::QueryInterface<MessagingInterface>(a_intfc, LoadInterface::kMessaging);
		state.trampolineInterface = detail::QueryInterface<TrampolineInterface>(a_intfc, LoadInterface::kTrampoline);
		state.menuInterface = detail::QueryInterface<MenuInterface>(a_intfc, LoadInterface::kMenu);
		state.taskInterface = detail::QueryInterface<TaskInterface>(a_intfc, LoadInterface::kTask);
		state.initialized = true;

		// The pointers are stored by now, so a callback can use the accessors below. The lock is
		// still held while it runs.
		for (const auto& callback : state.deferred) {
			callback();
		}
		// Swapping with an empty vector also gives up the storage, which clear would keep.
		std::vector<std::function<void()>>().swap(state.deferred);
	}

	std::string_view PluginName() noexcept { return detail::g_state.pluginName; }
	REL::Version PluginVersion() noexcept { return detail::g_state.pluginVersion; }
	PluginHandle_t PluginHandle() noexcept { return detail::g_state.pluginHandle; }
	const MessagingInterface* CurrentMessagingInterface() noexcept { return detail::g_state.messagingInterface; }
	const TrampolineInterface* CurrentTrampolineInterface() noexcept { return detail::g_state.trampolineInterface; }
	const MenuInterface* CurrentMenuInterface() noexcept { return detail::g_state.menuInterface; }
	const TaskInterface* CurrentTaskInterface() noexcept { return detail::g_state.taskInterface; }
}
