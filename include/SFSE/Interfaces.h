/*
 * Fixes the memory layout of the records that pass between plugin and host. LoadInterface is the
 * way in: QueryInterface takes one of its enum's numbers and hands back an untyped pointer, to be
 * read as the matching record below. The static_asserts pin the members that are reached by
 * offset, so nothing may be reordered, resized or inserted ahead of them.
 */
#pragma once

#include <cstddef>
#include <cstdint>

// The host's records, as far as the plugin reads or calls them. Entries are
// plain functions: the record's own address is not passed.
namespace SFSE
{
	using PluginHandle_t = std::uint32_t;
	inline constexpr PluginHandle_t kInvalidPluginHandle = 0xFFFFFFFF;

	// Exported by the plugin as SFSEPlugin_Version; read by the host.
	struct PluginVersionData
	{
		std::uint32_t recordFormat;
		std::uint32_t packedVersion;
		char name[256];
		char author[256];
		std::uint32_t hostWord1;
		std::uint32_t hostWord2;
		// Fills the record up to its full size: hostWord2 ends at 0x210, and 0x210 + 0x50 = 0x260.
		std::uint8_t zero[0x50];
	};
	static_assert(offsetof(PluginVersionData, name) == 0x008);
	static_assert(offsetof(PluginVersionData, author) == 0x108);
	static_assert(offsetof(PluginVersionData, hostWord1) == 0x208);
	static_assert(offsetof(PluginVersionData, hostWord2) == 0x20C);
	static_assert(sizeof(PluginVersionData) == 0x260);

	struct LoadInterface
	{
		enum : std::uint32_t
		{
			kMessaging = 1,
			kTrampoline = 2,
			kMenu = 3,
			kTask = 4,
		};

		[[nodiscard]] void* QueryInterface(std::uint32_t a_id) const { return queryInterface(a_id); }
		[[nodiscard]] PluginHandle_t QueryPluginHandle() const { return queryPluginHandle(); }

		// Bytes that are not interpreted here; they must stay so that queryInterface lands at
		// 0x10.
		std::uint8_t hostData[0x10];
		void* (*queryInterface)(std::uint32_t a_id);
		PluginHandle_t (*queryPluginHandle)();
	};
	static_assert(offsetof(LoadInterface, queryInterface) == 0x10);
	static_assert(offsetof(LoadInterface, queryPluginHandle) == 0x18);

	struct MessagingInterface
	{
		static constexpr std::uint32_t kVersion = 1;

		struct Message
		{
			std::uint8_t hostData[0x08];
			std::uint32_t type;
		};
		static_assert(offsetof(Message, type) == 0x08);

		using EventCallback = void (*)(Message* a_msg);

		// Logs an error line when the host refuses.
		bool RegisterListener(const char* a_sender, EventCallback a_callback) const;

		std::uint32_t version;
		// Pointers are 8-byte aligned in a 64-bit build, so four bytes of padding follow the
		// 4-byte version and this one lies at 0x08.
		bool (*registerListener)(PluginHandle_t a_handle, const char* a_sender, EventCallback a_callback);
	};
	static_assert(offsetof(MessagingInterface, registerListener) == 0x08);

	struct TrampolineInterface
	{
		static constexpr std::uint32_t kVersion = 1;

		[[nodiscard]] void* AllocateTrampolineMemory(std::size_t a_size) const;

		std::uint32_t version;
		void* (*allocateTrampolineMemory)(PluginHandle_t a_handle, std::uint64_t a_size);
	};
	static_assert(offsetof(TrampolineInterface, allocateTrampolineMemory) == 0x08);

	struct MenuInterface
	{
		static constexpr std::uint32_t kVersion = 2;
		std::uint32_t version;
	};

	struct TaskInterface
	{
		static constexpr std::uint32_t kVersion = 1;
		std::uint32_t version;
	};
}
