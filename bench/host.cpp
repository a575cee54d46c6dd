/*
 * Stands in for the script extender: it hands a plugin a load interface whose query function
 * returns the static messaging, trampoline, menu and task objects. What the plugin registers
 * during its load lands in a process-wide list, which deliver later walks, so load must come
 * before deliver. The listeners and the trampoline pool are shared by all hosts in the process.
 */
#include "host.h"

#include <stdexcept>
#include <vector>

#include "SFSE/Interfaces.h"

namespace bench
{
	namespace
	{
		using Listener = SFSE::MessagingInterface::EventCallback;

		constexpr SFSE::PluginHandle_t kHandle = 1;
		std::vector<Listener> g_listeners;

		// Inside this image, so within reach of the game's code.
		alignas(0x1000) std::uint8_t g_pool[0x10000];
		std::size_t g_poolUsed = 0;

		bool register_listener(SFSE::PluginHandle_t, const char* a_sender, Listener a_listener)
		{
			if (!a_sender || std::string_view(a_sender) != "SFSE" || !a_listener) {
				return false;
			}
			g_listeners.push_back(a_listener);
			return true;
		}

		void* allocate_trampoline_memory(SFSE::PluginHandle_t, std::uint64_t a_size)
		{
			// g_poolUsed never exceeds the pool's size, so this subtraction cannot wrap, as adding
			// a huge a_size to it could.
			if (a_size > sizeof(g_pool) - g_poolUsed) {
				return nullptr;
			}
			// Blocks follow one another and are not given back: with 0x100 bytes used, a request
			// for 0x40 gets g_pool + 0x100 and leaves 0x140 used.
			void* block = g_pool + g_poolUsed;
			g_poolUsed += a_size;
			return block;
		}

		SFSE::MessagingInterface g_messaging{ 1, register_listener };
		SFSE::TrampolineInterface g_trampoline{ 1, allocate_trampoline_memory };
		SFSE::MenuInterface g_menu{ 2 };
		SFSE::TaskInterface g_task{ 1 };

		void* query_interface(std::uint32_t a_id)
		{
			switch (a_id) {
			case SFSE::LoadInterface::kMessaging: return &g_messaging;
			case SFSE::LoadInterface::kTrampoline: return &g_trampoline;
			case SFSE::LoadInterface::kMenu: return &g_menu;
			case SFSE::LoadInterface::kTask: return &g_task;
			default: return nullptr;
			}
		}

		SFSE::PluginHandle_t query_plugin_handle() { return kHandle; }

		const SFSE::LoadInterface g_loadInterface{ {}, query_interface, query_plugin_handle };
	}

	PluginHost::PluginHost(const std::filesystem::path& a_plugin)
	{
		DWORD old = 0;
		::VirtualProtect(g_pool, sizeof(g_pool), PAGE_EXECUTE_READWRITE, &old);

		_module = ::LoadLibraryW(a_plugin.c_str());
		if (!_module) {
			throw std::runtime_error("cannot load " + a_plugin.string() + ": error " + std::to_string(::GetLastError()));
		}
		_load = reinterpret_cast<bool (*)(const void*)>(reinterpret_cast<void (*)()>(::GetProcAddress(_module, "SFSEPlugin_Load")));
		if (!_load) {
			throw std::runtime_error("no SFSEPlugin_Load in " + a_plugin.string());
		}
	}

	bool PluginHost::load() const { return _load(&g_loadInterface); }

	void PluginHost::deliver(std::uint32_t a_type) const
	{
		// The listener reads this through a cast, so the fields must keep the order and sizes of
		// SFSE's Message.
		struct
		{
			const char* sender;
			std::uint32_t type;
			std::uint32_t dataLength;
			void* data;
		} message{ "SFSE", a_type, 0, nullptr };
		for (const auto listener : g_listeners) {
			listener(reinterpret_cast<SFSE::MessagingInterface::Message*>(&message));
		}
	}
}
