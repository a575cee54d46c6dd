#include "host.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <vector>

#include "faults.h"
#include "game.h"
#include "sim_version.h"
#include "tools/pe.h"
#include "transcript.h"

namespace sim
{
	namespace
	{
		struct LoadInterfaceRecord
		{
			std::uint32_t sfseVersion;       // the release's own, packed as the game's
			std::uint32_t runtimeVersion;    // the running game's, packed
			std::uint32_t interfaceVersion;  // 1
			std::uint32_t unused;
			void* (*queryInterface)(std::uint32_t);
			std::uint32_t (*queryPluginHandle)();
			const void* (*getPluginInfo)(const char*);
		};
		static_assert(offsetof(LoadInterfaceRecord, queryInterface) == 0x10);
		static_assert(offsetof(LoadInterfaceRecord, getPluginInfo) == 0x20);

		using Listener = void (*)(void*);

		struct MessagingRecord
		{
			std::uint32_t version;
			bool (*registerListener)(std::uint32_t, const char*, Listener);
			bool (*dispatch)(std::uint32_t, std::uint32_t, void*, std::uint32_t, const char*);
		};
		static_assert(offsetof(MessagingRecord, dispatch) == 0x10);

		struct TrampolineRecord
		{
			std::uint32_t version;
			void* (*allocateFromBranchPool)(std::uint32_t, std::uint64_t);
			void* (*allocateFromLocalPool)(std::uint32_t, std::uint64_t);
		};
		static_assert(offsetof(TrampolineRecord, allocateFromLocalPool) == 0x10);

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
			const void* data;
		};
		static_assert(offsetof(MessageRecord, type) == 0x08);
		static_assert(offsetof(MessageRecord, dataLength) == 0x0C);
		static_assert(offsetof(MessageRecord, data) == 0x10);

		// The copied record's fields.
		constexpr std::size_t kName = 0x008;
		constexpr std::size_t kAuthor = 0x108;
		constexpr std::size_t kAddressIndependence = 0x208;
		constexpr std::size_t kStructureIndependence = 0x20C;
		constexpr std::size_t kCompatibleVersions = 0x210;
		constexpr std::size_t kMinimumHostVersion = 0x250;
		constexpr std::size_t kReservedBreaking = 0x258;

		// What one release of the script extender decides from a record.
		struct ReleaseRules
		{
			const char* name;
			std::uint32_t version;        // its own, packed as the game's
			bool judgesIndependence;      // before 0.1.3 only the list of compatible versions counts
			std::uint32_t addressBits;    // first host word: signatures, or its Address Library
			std::uint32_t structureBits;  // second host word: no game structures, or its layout
			std::uint32_t libraryBits;    // first host word: the bits for which it checks the library file
		};

		// In the order of HostRelease.
		constexpr ReleaseRules kReleases[] = {
			{ "0.1.2", 0x00010020, false, 0, 0, 2 },
			{ "0.2.16", 0x00020100, true, 1 | 2, 1 | 8, 2 },
			{ "0.2.17", 0x00020110, true, 1 | 4, 1 | 8, 2 | 4 },
		};

		struct RegisteredListener
		{
			std::uint32_t handle;
			std::string sender;
			Listener listener;
		};

		// The host's verdicts, as its log and its box give them.
		constexpr auto kLoaded = "loaded correctly";
		constexpr auto kNoLibrary = "disabled, address library needs to be updated";
		constexpr auto kCouldNotLoad = "couldn't load plugin";
		constexpr auto kNoVersionData = "no version data";
		constexpr auto kIncompatibleDuringLoad = "reported as incompatible during load";
		constexpr auto kFaulted = "disabled, fatal error occurred while loading plugin";

		const Options* g_options = nullptr;
		const std::vector<Plugin>* g_plugins = nullptr;
		constexpr std::uint32_t kNoHandle = 0xFFFFFFFF;
		std::uint32_t g_currentHandle = kNoHandle;
		bool g_loadsDone = false;  // every preload and load has run
		std::vector<RegisteredListener> g_listeners;

		const ReleaseRules& release() { return kReleases[static_cast<std::size_t>(g_options->hostRelease)]; }

		MessagingRecord g_messaging{};
		TrampolineRecord g_trampoline{};
		VersionOnlyRecord g_menu{};
		VersionOnlyRecord g_task{};

		// The branch pool lies outside the game's image within 2 GiB of its
		// code, as the script extender's does, so that a stub in it is no
		// part of the game. Taken before main runs, before --reserve-window
		// takes the memory around the image. The local pool lies inside.
		constexpr std::size_t kPoolSize = 0x10000;
		std::uint8_t* const g_pool = allocate_beside_image(kPoolSize, PAGE_EXECUTE_READWRITE);
		std::size_t g_poolUsed = 0;
		alignas(0x1000) std::uint8_t g_localPool[0x4000];
		std::size_t g_localPoolUsed = 0;

		// What messages 2 to 7 point at: memory that cannot be read, so a
		// plugin that reads their data fails at once.
		void* g_unreadable = nullptr;

		template <class T>
		T field(const std::array<std::uint8_t, kRecordSize>& a_record, std::size_t a_offset)
		{
			T value{};
			std::memcpy(&value, a_record.data() + a_offset, sizeof(T));
			return value;
		}

		std::string text_field(const std::array<std::uint8_t, kRecordSize>& a_record, std::size_t a_offset)
		{
			return reinterpret_cast<const char*>(a_record.data() + a_offset);
		}

		std::string version_text(std::uint32_t a_packed)
		{
			return fmt::format("{}.{}.{}.{}", a_packed >> 24, (a_packed >> 16) & 0xFF, (a_packed >> 4) & 0xFFF, a_packed & 0xF);
		}

		// The running game's version as its executable's resource gives it,
		// so that a game of another version is that version to the host too.
		std::string product_version()
		{
			wchar_t path[MAX_PATH * 4]{};
			::GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
			DWORD ignored = 0;
			const DWORD size = ::GetFileVersionInfoSizeW(path, &ignored);
			std::vector<std::uint8_t> block(size);
			void* text = nullptr;
			UINT length = 0;
			if (size == 0 || !::GetFileVersionInfoW(path, 0, size, block.data())
				|| !::VerQueryValueW(block.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", &text, &length) || length == 0) {
				return SIM_GAME_VERSION_TEXT;
			}
			return utf8(std::wstring(static_cast<const wchar_t*>(text), length - 1));
		}

		std::array<unsigned, 4> game_version()
		{
			static const auto text = product_version();
			std::array<unsigned, 4> parts{};
			std::sscanf(text.c_str(), "%u.%u.%u.%u", &parts[0], &parts[1], &parts[2], &parts[3]);
			return parts;
		}

		std::uint32_t packed_game_version()
		{
			const auto v = game_version();
			return (v[0] & 0xFF) << 24 | (v[1] & 0xFF) << 16 | (v[2] & 0xFFF) << 4;
		}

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
			case 1:
				offer = &g_options->messaging;
				record = &g_messaging;
				break;
			case 2:
				offer = &g_options->trampoline;
				record = &g_trampoline;
				break;
			case 3:
				offer = &g_options->menu;
				record = &g_menu;
				break;
			case 4:
				offer = &g_options->task;
				record = &g_task;
				break;
			default: break;
			}
			if (!offer || !*offer) {
				say("host", "QueryInterface({}) -> null", a_id);
				return nullptr;
			}
			say("host", "QueryInterface({}) -> {} interface v{}", a_id, describe(a_id), **offer);
			return record;
		}

		// Valid only while the plugin's own preload or load runs; once the
		// loads are done, a call stops the host on its assertion.
		std::uint32_t query_plugin_handle()
		{
			if (g_currentHandle == kNoHandle && g_loadsDone) {
				say("host", "assertion failed: A plugin has called SFSEInterface::GetPluginHandle outside of its Query/Load handlers");
				// The host's assertion ends the process as an illegal instruction.
				__builtin_trap();
			}
			say("host", "QueryPluginHandle -> {}", g_currentHandle == kNoHandle ? std::string("invalid") : std::to_string(g_currentHandle));
			return g_currentHandle;
		}

		// Names of senders and plugins, without regard to case.
		bool same_name(std::string_view a_left, std::string_view a_right)
		{
			const auto lower = [](char a_c) { return a_c >= 'A' && a_c <= 'Z' ? static_cast<char>(a_c - 'A' + 'a') : a_c; };
			return a_left.size() == a_right.size()
				&& std::equal(a_left.begin(), a_left.end(), a_right.begin(), [&](char a_l, char a_r) { return lower(a_l) == lower(a_r); });
		}

		const Plugin* listed_plugin(std::string_view a_name)
		{
			for (const auto& plugin : *g_plugins) {
				if (plugin.listed && same_name(text_field(plugin.record, kName), a_name)) {
					return &plugin;
				}
			}
			return nullptr;
		}

		const Plugin* plugin_of_handle(std::uint32_t a_handle)
		{
			for (const auto& plugin : *g_plugins) {
				if (plugin.listed && plugin.handle == a_handle) {
					return &plugin;
				}
			}
			return nullptr;
		}

		// Null until every load has run; then the plugin's name and version.
		const void* get_plugin_info(const char* a_name)
		{
			const std::string name = a_name ? a_name : "(null)";
			if (!g_loadsDone) {
				say("host", "GetPluginInfo(\"{}\") -> null: the plugins are still loading", name);
				return nullptr;
			}
			if (const auto* plugin = a_name ? listed_plugin(name) : nullptr) {
				say("host", "GetPluginInfo(\"{}\") -> the information of {}", name, plugin->file);
				return &plugin->info;
			}
			say("host", "GetPluginInfo(\"{}\") -> null", name);
			return nullptr;
		}

		// The plugins still listed, plus one while a load runs: after failed
		// loads the later handles lie above it.
		std::uint32_t plugin_count()
		{
			return static_cast<std::uint32_t>(
					   std::count_if(g_plugins->begin(), g_plugins->end(), [](const Plugin& a_plugin) { return a_plugin.listed; }))
				+ (g_currentHandle != kNoHandle ? 1 : 0);
		}

		bool register_listener(std::uint32_t a_handle, const char* a_sender, Listener a_listener)
		{
			const std::string sender = a_sender ? a_sender : "(null)";
			const auto count = plugin_count();
			// The host's own line counts itself as well.
			say("host", "registering plugin listener for {} at {} of {}", sender, a_handle, count + 1);
			if (g_options->refuseListener || !a_listener || !a_sender) {
				say("host", "RegisterListener(handle {}, \"{}\") -> refused", a_handle, sender);
				return false;
			}
			if (a_handle > count) {
				say("host", "RegisterListener(handle {}, \"{}\") -> refused: the handle is above the host's plugin count, {}", a_handle,
					sender, count);
				return false;
			}
			if (!same_name(sender, "SFSE") && !listed_plugin(sender)) {
				say("host", "RegisterListener(handle {}, \"{}\") -> refused: no plugin of that name is listed", a_handle, sender);
				return false;
			}
			const bool known = std::any_of(g_listeners.begin(), g_listeners.end(), [&](const RegisteredListener& a_entry) {
				return a_entry.handle == a_handle && a_entry.listener == a_listener && same_name(a_entry.sender, sender);
			});
			if (known) {
				say("host", "RegisterListener(handle {}, \"{}\") -> registered already", a_handle, sender);
				return true;
			}
			g_listeners.push_back({ a_handle, sender, a_listener });
			say("host", "RegisterListener(handle {}, \"{}\") -> registered", a_handle, sender);
			return true;
		}

		// To the listeners registered for the sending plugin's name; a named
		// receiver narrows them to that plugin's.
		bool dispatch(std::uint32_t a_sender, std::uint32_t a_type, void* a_data, std::uint32_t a_length, const char* a_receiver)
		{
			const auto* from = plugin_of_handle(a_sender);
			const std::string to = a_receiver ? fmt::format("\"{}\"", a_receiver) : std::string("all");
			if (!from) {
				say("host", "Dispatch(handle {}, type {}, {} bytes, to {}) -> false: no such plugin", a_sender, a_type, a_length, to);
				return false;
			}
			const char* name = reinterpret_cast<const char*>(from->record.data() + kName);
			say("host", "Dispatch(handle {}, type {}, {} bytes, to {}) from {}", a_sender, a_type, a_length, to, name);
			MessageRecord message{ name, a_type, a_length, a_data };
			// A listener may register more while it runs.
			const auto listeners = g_listeners;
			for (const auto& entry : listeners) {
				if (!same_name(entry.sender, name)) {
					continue;
				}
				if (a_receiver) {
					const auto* receiver = plugin_of_handle(entry.handle);
					if (!receiver || !same_name(text_field(receiver->record, kName), a_receiver)) {
						continue;
					}
				}
				say("host", "message type {} from {} to handle {}", a_type, name, entry.handle);
				entry.listener(&message);
			}
			return true;
		}

		void* allocate(std::uint8_t* a_pool, std::size_t a_size, std::size_t& a_used, std::uint32_t a_handle, std::uint64_t a_wanted,
			const char* a_entry, const char* a_what)
		{
			if (!g_options->branchPool || !a_pool || a_wanted > a_size - a_used) {
				say("host", "{}(handle {}, {}) -> null", a_entry, a_handle, a_wanted);
				return nullptr;
			}
			void* block = a_pool + a_used;
			a_used += a_wanted;
			say("host", "{}(handle {}, {}) -> {} at {}", a_entry, a_handle, a_wanted, a_what, block);
			return block;
		}

		// A block against the interface's contract, for --host-block; the
		// plugins before get sound ones.
		void* odd_block(const std::wstring& a_kind, std::uint8_t* a_previous, std::uint64_t a_previousSize)
		{
			if (a_kind == L"shared") {
				return a_previous;
			}
			if (a_kind == L"overlap") {
				return a_previous ? a_previous + a_previousSize - 16 : nullptr;
			}
			if (a_kind == L"far") {
				// Upwards from 4 GiB past the image, clear of any 5-byte call from it.
				const auto base = reinterpret_cast<std::uintptr_t>(::GetModuleHandleW(nullptr));
				for (std::uintptr_t at = base + 0x1'0000'0000; at < base + 0x10'0000'0000; at += 0x10000) {
					if (void* block = ::VirtualAlloc(reinterpret_cast<void*>(at), 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_EXECUTE_READWRITE)) {
						return block;
					}
				}
				return nullptr;
			}
			if (a_kind == L"short") {
				auto* pages = allocate_beside_image(0x2000, PAGE_EXECUTE_READWRITE);
				DWORD old = 0;
				::VirtualProtect(pages + 0x1000, 0x1000, PAGE_NOACCESS, &old);
				return pages ? pages + 0x1000 - 16 : nullptr;
			}
			return allocate_beside_image(0x1000, a_kind == L"readonly" ? PAGE_READONLY : PAGE_READWRITE);
		}

		void* allocate_from_branch_pool(std::uint32_t a_handle, std::uint64_t a_size)
		{
			static std::uint8_t* previous = nullptr;
			static std::uint64_t previousSize = 0;
			const auto plugin = std::find_if(g_plugins->begin(), g_plugins->end(), [&](const Plugin& a_plugin) { return a_plugin.handle == a_handle; });
			if (!g_options->hostBlock.empty() && g_options->branchPool && plugin != g_plugins->end()
				&& plugin->path == g_options->plugin) {
				void* block = odd_block(g_options->hostBlock, previous, previousSize);
				say("host", "AllocateTrampolineMemory(handle {}, {}) -> {} block at {}", a_handle, a_size, utf8(g_options->hostBlock), block);
				return block;
			}
			void* block = allocate(g_pool, kPoolSize, g_poolUsed, a_handle, a_size, "AllocateTrampolineMemory", "branch pool");
			if (block) {
				previous = static_cast<std::uint8_t*>(block);
				previousSize = a_size;
			}
			return block;
		}

		void* allocate_from_local_pool(std::uint32_t a_handle, std::uint64_t a_size)
		{
			return allocate(g_localPool, sizeof(g_localPool), g_localPoolUsed, a_handle, a_size, "AllocateLocalMemory", "local pool");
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
			// What the plugin had written before it stopped.
			if (g_options->dumpSites) {
				dump_sites("at the report");
			}
			return IDOK;
		}

		// An export by name as the PE format lays it out: the name's index in
		// the ordinals table gives the index into the functions table.
		std::optional<std::uint32_t> host_walk(const std::uint8_t* a_base, std::size_t a_imageSize, const char* a_wanted)
		{
			const auto* nt = tools::pe::nt_headers(reinterpret_cast<HMODULE>(const_cast<std::uint8_t*>(a_base)));
			const auto& dir = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_EXPORT];
			if (dir.VirtualAddress == 0 || dir.VirtualAddress + sizeof(IMAGE_EXPORT_DIRECTORY) > a_imageSize) {
				return std::nullopt;
			}
			const auto* exports = reinterpret_cast<const IMAGE_EXPORT_DIRECTORY*>(a_base + dir.VirtualAddress);
			auto inside
				= [&](std::uint32_t a_rva, std::uint64_t a_bytes) { return a_rva <= a_imageSize && a_bytes <= a_imageSize - a_rva; };
			if (!inside(exports->AddressOfFunctions, 4ull * exports->NumberOfFunctions)
				|| !inside(exports->AddressOfNameOrdinals, 2ull * exports->NumberOfNames)
				|| !inside(exports->AddressOfNames, 4ull * exports->NumberOfNames)) {
				return std::nullopt;
			}
			const auto* functions = reinterpret_cast<const std::uint32_t*>(a_base + exports->AddressOfFunctions);
			const auto* ordinals = reinterpret_cast<const std::uint16_t*>(a_base + exports->AddressOfNameOrdinals);
			const auto* names = reinterpret_cast<const std::uint32_t*>(a_base + exports->AddressOfNames);
			const auto wantedLength = std::strlen(a_wanted);
			for (std::uint32_t i = 0; i < exports->NumberOfNames; ++i) {
				if (!inside(names[i], wantedLength + 1) || std::memcmp(a_base + names[i], a_wanted, wantedLength + 1) != 0) {
					continue;
				}
				const auto n = ordinals[i];
				if (n < exports->NumberOfFunctions) {
					return functions[n];
				}
			}
			return std::nullopt;
		}

		// The running game's address library file as the host names it: the
		// fourth part always 0 and no platform's suffix, also on the
		// Microsoft Store.
		std::filesystem::path library_file()
		{
			const auto v = game_version();
			const auto name = fmt::format("versionlib-{}-{}-{}-0.bin", v[0], v[1], v[2]);
			return std::filesystem::path(L"Data\\SFSE\\Plugins") / name;
		}

		// The verdict on a copied record: "accepted (...)" or the reason.
		std::string judge(const std::array<std::uint8_t, kRecordSize>& a_record, bool& a_accepted)
		{
			a_accepted = false;
			if (field<std::uint32_t>(a_record, 0) == 0) {
				return "disabled, bad version data";
			}
			if (a_record[kName] == 0) {
				return "disabled, no name specified";
			}
			const auto word1 = field<std::uint32_t>(a_record, kAddressIndependence);
			const auto word2 = field<std::uint32_t>(a_record, kStructureIndependence);
			const auto& rules = release();
			// Before the version check: a record the release would refuse for
			// the version is refused for the missing library first.
			if (word1 & rules.libraryBits) {
				const auto attributes = ::GetFileAttributesW(library_file().c_str());
				if (attributes == INVALID_FILE_ATTRIBUTES) {
					return kNoLibrary;
				}
			}
			const bool independent = rules.judgesIndependence && (word1 & rules.addressBits) && (word2 & rules.structureBits)
				&& field<std::uint32_t>(a_record, kReservedBreaking) == 0;
			bool compatible = false;
			for (std::size_t i = 0; i < 16; ++i) {
				const auto version = field<std::uint32_t>(a_record, kCompatibleVersions + 4 * i);
				if (version == 0) {
					break;
				}
				compatible = compatible || version == packed_game_version();
			}
			if (!independent && !compatible) {
				return "disabled, incompatible with current version of the game";
			}
			if (field<std::uint32_t>(a_record, kMinimumHostVersion) > rules.version) {
				return "disabled, requires newer script extender";
			}
			a_accepted = true;
			return independent ? "accepted (version independent)"
							   : "accepted (compatible with " + version_text(packed_game_version()) + ")";
		}

		std::string ansi(const std::wstring& a_text)
		{
			const int length
				= ::WideCharToMultiByte(CP_ACP, 0, a_text.data(), static_cast<int>(a_text.size()), nullptr, 0, nullptr, nullptr);
			std::string result(static_cast<std::size_t>(length > 0 ? length : 0), '\0');
			::WideCharToMultiByte(CP_ACP, 0, a_text.data(), static_cast<int>(a_text.size()), result.data(), length, nullptr, nullptr);
			return result;
		}

		// The host names the plugins below the game's folder as
		// Data\SFSE\Plugins\NAME.dll, relative to it, so a folder name outside
		// the ANSI code page or a deep folder never reaches the narrow call.
		std::wstring as_the_host_names_it(const std::wstring& a_path)
		{
			std::wstring current(MAX_PATH, L'\0');
			for (;;) {
				const DWORD length = ::GetCurrentDirectoryW(static_cast<DWORD>(current.size()), current.data());
				if (length == 0) {
					return a_path;
				}
				if (length < current.size()) {
					current.resize(length);
					break;
				}
				current.resize(length);
			}
			if (!current.empty() && current.back() != L'\\') {
				current += L'\\';
			}
			if (a_path.size() > current.size()
				&& ::CompareStringOrdinal(
					   a_path.data(), static_cast<int>(current.size()), current.data(), static_cast<int>(current.size()), TRUE)
					== CSTR_EQUAL) {
				return a_path.substr(current.size());
			}
			return a_path;
		}

		void scan_one(Plugin& a_plugin)
		{
			HMODULE image = ::LoadLibraryExA(ansi(as_the_host_names_it(a_plugin.path)).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
			if (!image && a_plugin.path.size() >= MAX_PATH) {
				// Past MAX_PATH the narrow call cannot name the file; its short
				// form stands in, so that the plugin's own handling of a deep game
				// folder can be tried.
				std::wstring brief(32768, L'\0');
				const DWORD length
					= ::GetShortPathNameW((L"\\\\?\\" + a_plugin.path).c_str(), brief.data(), static_cast<DWORD>(brief.size()));
				brief.resize(length < brief.size() ? length : 0);
				if (brief.starts_with(L"\\\\?\\")) {
					brief.erase(0, 4);
				}
				image = ::LoadLibraryExA(ansi(brief).c_str(), nullptr, LOAD_LIBRARY_AS_IMAGE_RESOURCE);
			}
			if (!image) {
				// An empty file or text named .dll: 193.
				a_plugin.error = ::GetLastError();
				a_plugin.verdict = kCouldNotLoad;
				say("host", "scan {}: {} {}", a_plugin.file, a_plugin.verdict, a_plugin.error);
				return;
			}
			const auto* base = reinterpret_cast<const std::uint8_t*>(reinterpret_cast<std::uintptr_t>(image) & ~std::uintptr_t{ 3 });
			const auto* nt = tools::pe::nt_headers(reinterpret_cast<HMODULE>(const_cast<std::uint8_t*>(base)));
			const std::size_t imageSize = nt->OptionalHeader.SizeOfImage;
			if (nt->FileHeader.Machine != IMAGE_FILE_MACHINE_AMD64) {
				say("host", "scan {}: machine 0x{:04X}", a_plugin.file, nt->FileHeader.Machine);
				a_plugin.verdict = "32-bit plugins can never work";
			} else if (const auto record = host_walk(base, imageSize, "SFSEPlugin_Version"); !record || *record > imageSize - kRecordSize) {
				a_plugin.verdict = kNoVersionData;
			} else {
				const auto load = host_walk(base, imageSize, "SFSEPlugin_Load");
				const auto preload = host_walk(base, imageSize, "SFSEPlugin_Preload");
				a_plugin.hasLoad = load.has_value();
				a_plugin.hasPreload = preload.has_value();
				const auto at = [](const std::optional<std::uint32_t>& a_rva) {
					return a_rva ? fmt::format("at +0x{:X}", *a_rva) : std::string("not exported");
				};
				say("host", "scan {}: SFSEPlugin_Version at +0x{:X}, SFSEPlugin_Load {}, SFSEPlugin_Preload {}", a_plugin.file, *record,
					at(load), at(preload));
				std::memcpy(a_plugin.record.data(), base + *record, kRecordSize);
				a_plugin.record[kName + 255] = 0;
				a_plugin.record[kAuthor + 255] = 0;
				a_plugin.hasRecord = true;
				const auto& r = a_plugin.record;
				say("host",
					"scan {}: format {}, \"{}\" {} by \"{}\", address independence {}, structure independence {}, "
					"first compatible version 0x{:08X}, minimum host 0x{:08X}, reserved {} {}",
					a_plugin.file, field<std::uint32_t>(r, 0), text_field(r, kName), version_text(field<std::uint32_t>(r, 4)),
					text_field(r, kAuthor), field<std::uint32_t>(r, kAddressIndependence), field<std::uint32_t>(r, kStructureIndependence),
					field<std::uint32_t>(r, kCompatibleVersions), field<std::uint32_t>(r, kMinimumHostVersion),
					field<std::uint32_t>(r, kReservedBreaking - 4), field<std::uint32_t>(r, kReservedBreaking));
				a_plugin.verdict = judge(r, a_plugin.accepted);
			}
			::FreeLibrary(image);
			say("host", "scan {}: {}", a_plugin.file, a_plugin.verdict);
		}

		// A structured exception inside a plugin's load that the plugin does
		// not handle itself reaches the top-level filter; it resumes the host
		// where the load was called, as the real host's handler does.
		alignas(16) CONTEXT g_resume{};
		volatile bool g_inLoad = false;
		volatile DWORD g_faultCode = 0;
		void* volatile g_faultAddress = nullptr;

		LONG WINAPI load_fault_filter(EXCEPTION_POINTERS* a_info)
		{
			if (!g_inLoad) {
				return EXCEPTION_CONTINUE_SEARCH;
			}
			g_inLoad = false;
			g_faultCode = a_info->ExceptionRecord->ExceptionCode;
			g_faultAddress = a_info->ExceptionRecord->ExceptionAddress;
			*a_info->ContextRecord = g_resume;
			return EXCEPTION_CONTINUE_EXECUTION;
		}

		using LoadFunction = bool (*)(const void*);

		// 1 true, 0 false, -1 a fault. Only volatile state is read after the
		// resume, as after a longjmp.
		[[gnu::noinline]] int guarded_load(LoadFunction a_load, const void* a_interface)
		{
			static volatile int outcome;
			g_faultCode = 0;
			const auto previous = ::SetUnhandledExceptionFilter(load_fault_filter);
			::RtlCaptureContext(&g_resume);
			if (g_faultCode == 0) {
				g_inLoad = true;
				const bool result = a_load(a_interface);
				g_inLoad = false;
				outcome = result ? 1 : 0;
			} else {
				outcome = -1;
			}
			::SetUnhandledExceptionFilter(previous);
			return outcome;
		}
	}

	Host::Host(const Options& a_options)
	{
		g_options = &a_options;
		g_plugins = &_plugins;
		g_messaging.version = a_options.messaging.value_or(0);
		g_messaging.registerListener = register_listener;
		g_messaging.dispatch = dispatch;
		g_trampoline.version = a_options.trampoline.value_or(0);
		g_trampoline.allocateFromBranchPool = allocate_from_branch_pool;
		g_trampoline.allocateFromLocalPool = allocate_from_local_pool;
		g_menu.version = a_options.menu.value_or(0);
		g_task.version = a_options.task.value_or(0);

		DWORD old = 0;
		::VirtualProtect(g_localPool, sizeof(g_localPool), PAGE_EXECUTE_READWRITE, &old);
		g_unreadable = ::VirtualAlloc(nullptr, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_NOACCESS);
	}

	void Host::scan(const std::vector<std::wstring>& a_paths)
	{
		const auto game = game_version();
		say("host", "script extender {} (0x{:08X}), game {}.{}.{}.{}", release().name, release().version, game[0], game[1], game[2],
			game[3]);
		for (const auto& path : a_paths) {
			Plugin plugin;
			plugin.path = path;
			plugin.file = utf8(std::filesystem::path(path).filename().wstring());
			_plugins.push_back(std::move(plugin));
		}
		std::uint32_t nextHandle = 1;
		for (auto& plugin : _plugins) {
			scan_one(plugin);
			if (plugin.accepted) {
				plugin.listed = true;
				plugin.handle = nextHandle++;
			}
		}
	}

	namespace
	{
		// Removed from the host's list: a later plugin's handle is checked
		// against a count one less.
		void unlist(Plugin& a_plugin, const char* a_verdict, std::uint32_t a_error = 0)
		{
			if (a_plugin.module) {
				::FreeLibrary(a_plugin.module);
				a_plugin.module = nullptr;
			}
			a_plugin.accepted = false;
			a_plugin.listed = false;
			a_plugin.verdict = a_verdict;
			a_plugin.error = a_error;
		}

		// Loads the DLL for real, once; false when Windows cannot, and then
		// the plugin is out of the list.
		bool load_library(Plugin& a_plugin)
		{
			if (a_plugin.module) {
				return true;
			}
			say("host", "loading {}", a_plugin.file);
			a_plugin.module = ::LoadLibraryW(a_plugin.path.c_str());
			if (!a_plugin.module) {
				unlist(a_plugin, kCouldNotLoad, ::GetLastError());
				say("host", "{}: {} {}", a_plugin.file, a_plugin.verdict, a_plugin.error);
				return false;
			}
			const auto* live = reinterpret_cast<const std::uint8_t*>(::GetProcAddress(a_plugin.module, "SFSEPlugin_Version"));
			if (live && std::memcmp(live, a_plugin.record.data(), kName + 255) == 0
				&& std::memcmp(live + kName + 256, a_plugin.record.data() + kName + 256, kAuthor + 255 - (kName + 256)) == 0
				&& std::memcmp(live + kAuthor + 256, a_plugin.record.data() + kAuthor + 256, kRecordSize - (kAuthor + 256)) == 0) {
				say("host", "{}: SFSEPlugin_Version as loaded: the {} bytes scanned", a_plugin.file, kRecordSize);
			} else {
				say("host", "{}: SFSEPlugin_Version as loaded differs from the scanned record", a_plugin.file);
			}
			if (void** slot = tools::pe::import_slot(a_plugin.module, "user32.dll", "MessageBoxW")) {
				tools::pe::redirect_import(slot, reinterpret_cast<void*>(&captured_message_box));
			}
			return true;
		}

		// Preload or load with the plugin's handle valid; false when it
		// returned false or faulted, and then the plugin is out of the list.
		bool call_entry(Plugin& a_plugin, const char* a_entry, const void* a_interface)
		{
			const auto entry = reinterpret_cast<LoadFunction>(reinterpret_cast<void (*)()>(::GetProcAddress(a_plugin.module, a_entry)));
			if (!entry) {
				say("host", "{}: {} not found by GetProcAddress", a_plugin.file, a_entry);
				return true;
			}
			g_currentHandle = a_plugin.handle;
			say("host", "{}({}) for handle {}", a_entry, a_interface ? "load interface" : "null", a_plugin.handle);
			const int outcome = guarded_load(entry, a_interface);
			g_currentHandle = kNoHandle;
			if (outcome < 0) {
				say("host", "{}: exception 0x{:08X} at {}", a_entry, static_cast<std::uint32_t>(g_faultCode), g_faultAddress);
				unlist(a_plugin, kFaulted);
				return false;
			}
			say("host", "{} -> {}", a_entry, outcome == 1);
			if (outcome == 0) {
				unlist(a_plugin, kIncompatibleDuringLoad);
				return false;
			}
			return true;
		}
	}

	bool Host::load(const std::function<bool(const Plugin&)>& a_after)
	{
		static LoadInterfaceRecord loadInterface{ release().version, packed_game_version(), 1, 0, query_interface, query_plugin_handle,
			get_plugin_info };
		const void* const offered = g_options->nullInterface ? nullptr : &loadInterface;
		// Every preload before any load.
		for (auto& plugin : _plugins) {
			if (plugin.listed && plugin.hasPreload) {
				say("host", "preloading plugin \"{}\"", text_field(plugin.record, kName));
				if (load_library(plugin)) {
					call_entry(plugin, "SFSEPlugin_Preload", offered);
				}
			}
		}
		for (auto& plugin : _plugins) {
			if (!plugin.listed) {
				continue;
			}
			// A plugin with a record and no load function is never loaded
			// (its DllMain does not run), and counts as loaded.
			if (plugin.hasLoad && load_library(plugin) && call_entry(plugin, "SFSEPlugin_Load", offered)) {
				plugin.loaded = true;
				plugin.verdict = kLoaded;
			} else if (!plugin.hasLoad) {
				say("host", "{}: no SFSEPlugin_Load to call", plugin.file);
				plugin.loaded = true;
				plugin.verdict = kLoaded;
			} else if (plugin.verdict == kCouldNotLoad) {
				continue;
			}
			if (!a_after(plugin)) {
				return false;
			}
		}
		for (auto& plugin : _plugins) {
			plugin.info = { 1, reinterpret_cast<const char*>(plugin.record.data() + kName), field<std::uint32_t>(plugin.record, 4) };
		}
		g_loadsDone = true;
		return true;
	}

	namespace
	{
		// The host's box as a player sees it: its text and its buttons. The
		// simulator has no display and answers No, so the game goes on.
		void show_box(const std::vector<std::string>& a_lines)
		{
			say("host", "+-- the script extender's message box, buttons [Yes] [No]");
			for (const auto& line : a_lines) {
				say("host", "|{}{}", line.empty() ? "" : " ", line);
			}
			say("host", "+-- answered [No]: the game goes on");
		}
	}

	void Host::report() const
	{
		std::vector<std::string> failed;
		bool library = false;
		for (const auto& plugin : _plugins) {
			const auto& r = plugin.record;
			const auto head = fmt::format("plugin {} ({:08X} {} {:08X})", plugin.file, field<std::uint32_t>(r, 0), text_field(r, kName),
				field<std::uint32_t>(r, 4));
			if (plugin.loaded) {
				say("host", "{} {} (handle {})", head, plugin.verdict, plugin.handle);
				continue;
			}
			say("host", "{} {} {} (handle {})", head, plugin.verdict, plugin.error, plugin.handle);
			// A helper DLL in the folder, with no record, pops no box.
			if (plugin.verdict == kNoVersionData) {
				continue;
			}
			library = library || plugin.verdict == kNoLibrary;
			failed.push_back(fmt::format("{}{}: {}{}", plugin.file,
				plugin.hasRecord ? " v" + version_text(field<std::uint32_t>(r, 4)) : std::string(), plugin.verdict,
				plugin.error ? fmt::format(" ({:08X})", plugin.error) : std::string()));
		}
		if (library) {
			show_box({ "DLL plugins you have installed require a new version of the Address Library. Either this is a new install, or "
					   "Starfield was just updated. Visit the Address Library webpage for updates?" });
		}
		if (!failed.empty()) {
			std::vector<std::string> text{ "Mods you have installed have failed to load correctly. Check for updates to the mods listed "
										   "below.",
				"" };
			text.insert(text.end(), failed.begin(), failed.end());
			text.insert(text.end(),
				{ "", "Continuing to load may result in lost save data or other undesired behavior.", "Exit game? (yes highly suggested)" });
			show_box(text);
		}
	}

	void Host::deliver(std::uint32_t a_type)
	{
		static const char sender[] = "SFSE";
		// 0 and 1 carry nothing; later ones a pointer the plugin must not need.
		const bool withData = a_type >= 2;
		// A listener may register more while it runs.
		const auto listeners = g_listeners;
		for (const auto& entry : listeners) {
			if (!same_name(entry.sender, sender)) {
				continue;
			}
			MessageRecord message{ sender, a_type, withData ? 8u : 0u, withData ? g_unreadable : nullptr };
			say("host", "message type {} to handle {}", a_type, entry.handle);
			entry.listener(&message);
		}
	}
}
