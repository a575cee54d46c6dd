#include "host.h"

#include <cstring>
#include <filesystem>
#include <fstream>

#include "tools/pe.h"
#include "transcript.h"

namespace sim
{
	namespace
	{
		struct LoadInterfaceRecord
		{
			std::uint8_t hostData[0x10];
			void* (*queryInterface)(std::uint32_t);
			std::uint32_t (*queryPluginHandle)();
		};

		using Listener = void (*)(void*);

		struct MessagingRecord
		{
			std::uint32_t version;
			bool (*registerListener)(std::uint32_t, const char*, Listener);
		};

		struct TrampolineRecord
		{
			std::uint32_t version;
			void* (*allocateTrampolineMemory)(std::uint32_t, std::uint64_t);
		};

		struct VersionOnlyRecord
		{
			std::uint32_t version;
			void* hostEntries[4];
		};

		struct MessageRecord
		{
			const char* sender;
			std::uint32_t type;
			std::uint32_t dataLength;
			void* data;
		};
		static_assert(offsetof(MessageRecord, type) == 0x08);

		struct RegisteredListener
		{
			std::uint32_t handle;
			std::string sender;
			Listener listener;
		};

		const Options* g_options = nullptr;
		std::uint32_t g_currentHandle = 0;
		std::vector<RegisteredListener> g_listeners;

		MessagingRecord g_messaging{};
		TrampolineRecord g_trampoline{};
		VersionOnlyRecord g_menu{};
		VersionOnlyRecord g_task{};

		// The branch pool lies inside the simulator's image, so it is always
		// within 2 GiB of the game's code.
		alignas(0x1000) std::uint8_t g_pool[0x10000];
		std::size_t g_poolUsed = 0;

		const char* describe(std::uint32_t a_id)
		{
			switch (a_id) {
			case 1: return "messaging";
			case 2: return "trampoline";
			case 3: return "menu";
			case 4: return "task";
			default: return "unknown";
			}
		}

		void* query_interface(std::uint32_t a_id)
		{
			const Offer* offer = nullptr;
			void* record = nullptr;
			switch (a_id) {
			case 1: offer = &g_options->messaging; record = &g_messaging; break;
			case 2: offer = &g_options->trampoline; record = &g_trampoline; break;
			case 3: offer = &g_options->menu; record = &g_menu; break;
			case 4: offer = &g_options->task; record = &g_task; break;
			default: break;
			}
			if (!offer || !*offer) {
				say("host", "QueryInterface({}) -> null", a_id);
				return nullptr;
			}
			say("host", "QueryInterface({}) -> {} interface v{}", a_id, describe(a_id), **offer);
			return record;
		}

		std::uint32_t query_plugin_handle()
		{
			say("host", "QueryPluginHandle -> {}", g_currentHandle);
			return g_currentHandle;
		}

		bool register_listener(std::uint32_t a_handle, const char* a_sender, Listener a_listener)
		{
			const std::string sender = a_sender ? a_sender : "(null)";
			if (g_options->refuseListener || !a_listener) {
				say("host", "RegisterListener(handle {}, \"{}\") -> refused", a_handle, sender);
				return false;
			}
			g_listeners.push_back({ a_handle, sender, a_listener });
			say("host", "RegisterListener(handle {}, \"{}\") -> registered", a_handle, sender);
			return true;
		}

		void* allocate_trampoline_memory(std::uint32_t a_handle, std::uint64_t a_size)
		{
			if (!g_options->branchPool || a_size > sizeof(g_pool) - g_poolUsed) {
				say("host", "AllocateTrampolineMemory(handle {}, {}) -> null", a_handle, a_size);
				return nullptr;
			}
			void* block = g_pool + g_poolUsed;
			g_poolUsed += a_size;
			say("host", "AllocateTrampolineMemory(handle {}, {}) -> branch pool at {}", a_handle, a_size, block);
			return block;
		}

		// The plugin's fatal report lands here instead of a window: Wine has
		// no display, and the test bed wants the text.
		int WINAPI captured_message_box(HWND, LPCWSTR a_text, LPCWSTR a_caption, UINT a_style)
		{
			const std::string text = a_text ? utf8(a_text) : std::string("(null)");
			const std::string caption = a_caption ? utf8(a_caption) : std::string("(null)");
			say("host", "message box, caption \"{}\", style {}:", caption, a_style);
			std::string_view rest = text;
			while (true) {
				const auto nl = rest.find('\n');
				say("host", "| {}", rest.substr(0, nl));
				if (nl == std::string_view::npos) {
					break;
				}
				rest.remove_prefix(nl + 1);
			}
			std::ofstream file("messagebox.txt", std::ios::binary);
			file << caption << '\n' << a_style << '\n' << text;
			return IDOK;
		}

		bool check_record(const std::uint8_t* a_record)
		{
			std::uint32_t format = 0;
			std::uint32_t packed = 0;
			std::uint32_t word1 = 0;
			std::uint32_t word2 = 0;
			std::memcpy(&format, a_record + 0x000, 4);
			std::memcpy(&packed, a_record + 0x004, 4);
			std::memcpy(&word1, a_record + 0x208, 4);
			std::memcpy(&word2, a_record + 0x20C, 4);

			auto text = [&](std::size_t a_offset, const char* a_what) -> std::optional<std::string> {
				const auto* field = reinterpret_cast<const char*>(a_record + a_offset);
				const auto length = ::strnlen(field, 256);
				if (length == 256) {
					say("host", "record refused: {} is not NUL-terminated", a_what);
					return std::nullopt;
				}
				for (std::size_t i = length; i < 256; ++i) {
					if (field[i] != 0) {
						say("host", "record refused: {} is not zero-filled", a_what);
						return std::nullopt;
					}
				}
				return std::string(field, length);
			};
			const auto name = text(0x008, "name");
			const auto author = text(0x108, "author");
			if (!name || !author) {
				return false;
			}
			for (std::size_t i = 0x210; i < 0x260; ++i) {
				if (a_record[i] != 0) {
					say("host", "record refused: byte 0x{:03X} is not zero", i);
					return false;
				}
			}
			say("host", "SFSEPlugin_Version: format {}, version 0x{:08X}, name \"{}\", author \"{}\", words {} {}",
				format, packed, *name, *author, word1, word2);
			if (format != 1) {
				say("host", "record refused: format {}", format);
				return false;
			}
			return true;
		}
	}

	Host::Host(const Options& a_options)
	{
		g_options = &a_options;
		g_messaging.version = a_options.messaging.value_or(0);
		g_messaging.registerListener = register_listener;
		g_trampoline.version = a_options.trampoline.value_or(0);
		g_trampoline.allocateTrampolineMemory = allocate_trampoline_memory;
		g_menu.version = a_options.menu.value_or(0);
		g_task.version = a_options.task.value_or(0);

		DWORD old = 0;
		::VirtualProtect(g_pool, sizeof(g_pool), PAGE_EXECUTE_READWRITE, &old);
	}

	bool Host::load(const std::wstring& a_path)
	{
		const auto name = utf8(std::filesystem::path(a_path).filename().wstring());
		say("host", "loading {}", name);
		const HMODULE module = ::LoadLibraryW(a_path.c_str());
		if (!module) {
			say("host", "LoadLibrary failed with code {}", ::GetLastError());
			return false;
		}
		_plugins.push_back(module);

		const auto* record = reinterpret_cast<const std::uint8_t*>(::GetProcAddress(module, "SFSEPlugin_Version"));
		if (!record) {
			say("host", "record refused: no SFSEPlugin_Version export");
			return false;
		}
		if (!check_record(record)) {
			return false;
		}
		using LoadFunction = bool (*)(const void*);
		const auto load = reinterpret_cast<LoadFunction>(reinterpret_cast<void (*)()>(::GetProcAddress(module, "SFSEPlugin_Load")));
		if (!load) {
			say("host", "plugin refused: no SFSEPlugin_Load export");
			return false;
		}

		if (void** slot = tools::pe::import_slot(module, "user32.dll", "MessageBoxW")) {
			tools::pe::redirect_import(slot, reinterpret_cast<void*>(&captured_message_box));
		}

		static LoadInterfaceRecord loadInterface{ {}, query_interface, query_plugin_handle };
		g_currentHandle = g_options->pluginHandle + static_cast<std::uint32_t>(_plugins.size() - 1);
		say("host", "SFSEPlugin_Load({})", g_options->nullInterface ? "null" : "load interface");
		const bool result = load(g_options->nullInterface ? nullptr : &loadInterface);
		say("host", "SFSEPlugin_Load -> {}", result);
		return true;
	}

	void Host::deliver(std::uint32_t a_type)
	{
		static const char sender[] = "SFSE";
		for (const auto& entry : g_listeners) {
			if (entry.sender != sender) {
				continue;
			}
			MessageRecord message{ sender, a_type, 0, nullptr };
			say("host", "message type {} to handle {}", a_type, entry.handle);
			entry.listener(&message);
		}
	}
}
