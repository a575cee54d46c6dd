#pragma once

// The address library: the file that maps stable identifiers to offsets in
// the game's executable, its decoder, and the table shared through named
// memory by every plugin of the session.
//
// The decoding half (istream_t, header_t, check_version, unpack) uses only
// the standard library, so it also builds natively, away from Windows.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <ios>
#include <memory>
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

		// A buffered little-endian reader over the file or over bytes in memory.
		// A read that cannot deliver every byte asked for throws
		// std::ios_base::failure, a std::system_error.
		class istream_t
		{
		public:
			istream_t(const std::filesystem::path& a_path, std::ios_base::openmode a_mode) :
				_buffer(std::make_unique_for_overwrite<std::byte[]>(kBufferSize))
			{
				// Our buffer is the only one: the file's own would copy twice.
				_file.rdbuf()->pubsetbuf(nullptr, 0);
				_file.open(a_path, a_mode);
				if (!_file.is_open()) {
					SFSE::fatal_exit("failed to open address library file");
				}
				_file.exceptions(std::ios_base::eofbit | std::ios_base::failbit | std::ios_base::badbit);
			}

			explicit istream_t(std::span<const std::byte> a_bytes) noexcept :
				_next(a_bytes.data()),
				_end(a_bytes.data() + a_bytes.size())
			{}

			istream_t(const istream_t&) = delete;
			istream_t& operator=(const istream_t&) = delete;

			template <class T>
			[[nodiscard]] T read()
			{
				static_assert(std::is_trivially_copyable_v<T>);
				T value;
				if (static_cast<std::size_t>(_end - _next) >= sizeof(T)) [[likely]] {
					std::memcpy(&value, _next, sizeof(T));
					_next += sizeof(T);
				} else {
					read_slow(&value, sizeof(T));
				}
				return value;
			}

			void read(void* a_out, std::size_t a_count);
			void skip(std::uint64_t a_count);
			// Throws the stream failure unless a_count more bytes can be read:
			// a lower bound checked before anything is sized by the file's
			// word. A source whose size cannot be told passes.
			void require(std::uint64_t a_count);
			void close();

			// The bytes buffered and not yet read, for a reader that takes
			// many at once; consume() then moves past those it used.
			[[nodiscard]] std::span<const std::byte> buffered() const noexcept { return { _next, _end }; }
			void consume(std::size_t a_count) noexcept { _next += a_count; }

		private:
			static constexpr std::size_t kBufferSize = std::size_t{ 1 } << 18;
			// Enough for the header and the first records: a load that finds
			// the table already shared reads no further.
			static constexpr std::size_t kFirstRead = std::size_t{ 1 } << 12;

			void read_slow(void* a_out, std::size_t a_count);
			// False at the end of the source.
			bool refill();
			[[noreturn]] static void fail();

			std::ifstream _file;
			std::unique_ptr<std::byte[]> _buffer;
			const std::byte* _next{ nullptr };
			const std::byte* _end{ nullptr };
			bool _readBefore{ false };
		};

		struct header_t
		{
			// Up to 19 name characters and a zero; a longer name is cut here
			// and its rest skipped in the stream.
			char name[20]{};
			Version version{};
			std::uint32_t pointerSize{ 0 };
			std::uint32_t addressCount{ 0 };

			void read(istream_t& a_in);
		};

		// Ends the process unless the file is for exactly this version.
		void check_version(const header_t& a_header, const Version& a_running);

		// Decodes one record into each entry, in file order.
		void unpack(istream_t& a_in, const header_t& a_header, std::span<entry_t> a_entries);

		// "{prefix}-Offsets-v{format}-{version with -}-{platform}".
		[[nodiscard]] std::string shared_table_name(std::string_view a_prefix, const Version& a_version, platform_t a_platform);

		// The first entry for the identifier in a table sorted by identifier,
		// or null.
		[[nodiscard]] const entry_t* find(std::span<const entry_t> a_table, std::uint64_t a_id) noexcept;

		// Sorts by identifier unless already in order; entries with the same
		// identifier keep their file order, so the first of them is found.
		void sort(std::span<entry_t> a_table);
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

		// The path of the file for the running game; detects the platform.
		[[nodiscard]] static std::wstring addresslib_filename();
		[[nodiscard]] static database::platform_t platform() noexcept;

	private:
		bool load_file(const std::wstring& a_path, const Version& a_version);
		bool unpack_file(database::istream_t& a_in, const database::header_t& a_header);
		void close() noexcept;

		void* _mapping{ nullptr };
		void* _view{ nullptr };
		std::span<database::entry_t> _table{};
	};

	// A stable address-library identifier of a game function or object.
	class ID
	{
	public:
		constexpr explicit ID(std::uint64_t a_id) noexcept : _id(a_id) {}

		[[nodiscard]] constexpr std::uint64_t id() const noexcept { return _id; }
		// The game module's base plus the identifier's offset; ends the
		// process when the identifier is not in the table.
		[[nodiscard]] std::uintptr_t address() const;

	private:
		std::uint64_t _id;
	};
}
