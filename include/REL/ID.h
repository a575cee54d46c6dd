#pragma once

// Stable identifiers of game functions and objects, resolved to addresses
// through the table that the first loader of a session decodes from the
// address library file and shares, by name, with every later one. The
// file's reader is in REL/AddressLibrary.h.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "REL/Module.h"
#include "SFSE/Fatal.h"

namespace REL
{
	namespace database
	{
		inline constexpr std::uint32_t kSupportedFormat = 2;

		enum class platform_t : std::int32_t
		{
			unknown = -1,
			steam = 0,
			microsoft_store = 1,
		};

		[[nodiscard]] constexpr std::string_view platform_display_name(platform_t a_platform) noexcept
		{
			return a_platform == platform_t::steam ? "Steam" : "Microsoft Store";
		}

		struct entry_t
		{
			std::uint64_t id;
			std::uint64_t offset;
		};
		static_assert(sizeof(entry_t) == 16);

		// "{prefix}-Offsets-v{format}-{version with -}-{platform}".
		[[nodiscard]] std::string shared_table_name(std::string_view a_prefix, const Version& a_version, platform_t a_platform);

		namespace detail
		{
			// Made here, where it always was: the box names its source file.
			[[noreturn]] inline void fail_open() { SFSE::fatal_exit("failed to open address library file"); }

			// Whether a module of this file name ("steam_api64.dll", any case)
			// is loaded in the process, from the loader's own list: no file
			// is opened and no folder searched (what GetModuleHandleW does
			// under Wine for a module that is not loaded).
			[[nodiscard]] bool module_loaded(const wchar_t* a_fileName) noexcept;
		}
	}

	class IDDatabase
	{
	public:
		constexpr IDDatabase() noexcept = default;
		IDDatabase(const IDDatabase&) = delete;
		IDDatabase& operator=(const IDDatabase&) = delete;
		~IDDatabase();

		// Loads on first use; every load failure ends the process.
		[[nodiscard]] static IDDatabase& instance();

		// Ends the process when the identifier is not in the table.
		[[nodiscard]] std::uint64_t id2offset(std::uint64_t a_id) const;

		[[nodiscard]] std::span<const database::entry_t> table() const noexcept { return _table; }
		// The game module's base, read at load: a lookup needs no other call.
		[[nodiscard]] std::uint64_t base() const noexcept { return _base; }

		// The path of the file for the running game; detects the platform
		// (once per process).
		[[nodiscard]] static std::wstring addresslib_filename();
		[[nodiscard]] static database::platform_t platform() noexcept;

	private:
		static IDDatabase& load_once();
		bool load_file(const std::wstring& a_path, const Version& a_version);
		void close() noexcept;

		void* _mapping{ nullptr };
		void* _view{ nullptr };
		std::span<database::entry_t> _table{};
		std::uint64_t _base{ 0 };
	};

	// A stable address-library identifier of a game function or object.
	class ID
	{
	public:
		constexpr explicit ID(std::uint64_t a_id) noexcept :
			_id(a_id)
		{}

		[[nodiscard]] constexpr std::uint64_t id() const noexcept { return _id; }
		// The game module's base plus the identifier's offset; ends the
		// process when the identifier is not in the table.
		[[nodiscard]] std::uintptr_t address() const;

	private:
		std::uint64_t _id;
	};
}
