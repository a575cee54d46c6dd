#include "REL/ID.h"

#include <algorithm>
#include <system_error>

#if defined(_WIN32)
#	include <atomic>
#	include <mutex>

#	include <windows.h>

#	include "SFSE/Mutex.h"
#endif

namespace REL
{
	namespace database
	{
		void istream_t::read(void* a_out, std::size_t a_count)
		{
			const auto available = static_cast<std::size_t>(_end - _next);
			if (available >= a_count) {
				std::memcpy(a_out, _next, a_count);
				_next += a_count;
			} else {
				read_slow(a_out, a_count);
			}
		}

		void istream_t::read_slow(void* a_out, std::size_t a_count)
		{
			auto* out = static_cast<std::byte*>(a_out);
			while (a_count > 0) {
				if (_next == _end && !refill()) {
					fail();
				}
				const auto chunk = std::min(a_count, static_cast<std::size_t>(_end - _next));
				std::memcpy(out, _next, chunk);
				_next += chunk;
				out += chunk;
				a_count -= chunk;
			}
		}

		void istream_t::skip(std::uint64_t a_count)
		{
			while (a_count > 0) {
				if (_next == _end && !refill()) {
					fail();
				}
				const auto chunk = static_cast<std::size_t>(std::min<std::uint64_t>(a_count, static_cast<std::size_t>(_end - _next)));
				_next += chunk;
				a_count -= chunk;
			}
		}

		bool istream_t::refill()
		{
			if (!_file.is_open()) {
				return false;
			}
			// The stream buffer reports a short count instead of throwing.
			const auto got = _file.rdbuf()->sgetn(reinterpret_cast<char*>(_buffer.get()), static_cast<std::streamsize>(kBufferSize));
			if (got <= 0) {
				return false;
			}
			_next = _buffer.get();
			_end = _next + got;
			return true;
		}

		void istream_t::fail()
		{
			throw std::ios_base::failure("address library file ends early", std::io_errc::stream);
		}

		void istream_t::close()
		{
			if (_file.is_open()) {
				_file.exceptions(std::ios_base::goodbit);
				_file.close();
			}
			_next = _end = nullptr;
		}

		void header_t::read(istream_t& a_in)
		{
			const auto format = a_in.read<std::uint32_t>();
			if (format != kSupportedFormat) {
				SFSE::fatal(
					"Unsupported address library format: {}\nCompiled IDDatabase version: {}\nThis means this script extender plugin is incompatible with the address library available for this version of the game, and thus does not support it.",
					format, kSupportedFormat);
			}

			std::uint32_t parts[4];
			a_in.read(parts, sizeof(parts));

			const auto nameLength = a_in.read<std::uint32_t>();
			const auto kept = std::min<std::uint32_t>(nameLength, sizeof(name) - 1);
			a_in.read(name, kept);
			name[kept] = '\0';
			a_in.skip(nameLength - kept);

			pointerSize = a_in.read<std::uint32_t>();
			addressCount = a_in.read<std::uint32_t>();
			version = Version(static_cast<Version::value_type>(parts[0]), static_cast<Version::value_type>(parts[1]),
				static_cast<Version::value_type>(parts[2]), static_cast<Version::value_type>(parts[3]));
		}

		void check_version(const header_t& a_header, const Version& a_running)
		{
			for (std::size_t i = 0; i < 4; ++i) {
				if (a_header.version[i] != a_running[i]) {
					SFSE::fatal("Address library version mismatch.\nRead-in: {}", a_header.version.to_string("."));
				}
			}
		}

		namespace
		{
			// Identifier and offset codes: 0 absolute 8 bytes, 1 prior + 1,
			// 2/3 prior +/- 1 byte, 4/5 prior +/- 2 bytes, 6 absolute 2 bytes,
			// 7 absolute 4 bytes.
			inline std::uint64_t apply_code(istream_t& a_in, std::uint32_t a_code, std::uint64_t a_prior)
			{
				switch (a_code) {
				case 0: return a_in.read<std::uint64_t>();
				case 1: return a_prior + 1;
				case 2: return a_prior + a_in.read<std::uint8_t>();
				case 3: return a_prior - a_in.read<std::uint8_t>();
				case 4: return a_prior + a_in.read<std::uint16_t>();
				case 5: return a_prior - a_in.read<std::uint16_t>();
				case 6: return a_in.read<std::uint16_t>();
				default: return a_in.read<std::uint32_t>();
				}
			}
		}

		void unpack(istream_t& a_in, const header_t& a_header, std::span<entry_t> a_entries)
		{
			const std::uint64_t pointerSize = a_header.pointerSize;
			std::uint64_t priorId = 0;
			std::uint64_t priorOffset = 0;
			for (std::size_t i = 0; i < a_entries.size(); ++i) {
				const auto type = a_in.read<std::uint8_t>();
				if (type & 0x08) {
					SFSE::fatal_exit("unhandled type");
				}
				const auto id = apply_code(a_in, type & 0x07u, priorId);
				std::uint64_t offset;
				if (type & 0x80) {
					if (pointerSize == 0) {
						SFSE::fatal("Address library record {} counts its offset in units of the pointer size, which the file gives as 0.", i);
					}
					offset = apply_code(a_in, (type >> 4) & 0x07u, priorOffset / pointerSize) * pointerSize;
				} else {
					offset = apply_code(a_in, (type >> 4) & 0x07u, priorOffset);
				}
				a_entries[i] = { id, offset };
				priorId = id;
				priorOffset = offset;
			}
		}

		std::string shared_table_name(std::string_view a_prefix, const Version& a_version, platform_t a_platform)
		{
			return fmt::format("{}-Offsets-v{}-{}-{}", a_prefix, kSupportedFormat, a_version.to_string("-"),
				static_cast<std::int32_t>(a_platform));
		}

		const entry_t* find(std::span<const entry_t> a_table, std::uint64_t a_id) noexcept
		{
			const auto it = std::ranges::lower_bound(a_table, a_id, {}, &entry_t::id);
			return it != a_table.end() && it->id == a_id ? &*it : nullptr;
		}

		void sort(std::span<entry_t> a_table)
		{
			constexpr auto byId = [](const entry_t& a_left, const entry_t& a_right) { return a_left.id < a_right.id; };
			if (!std::is_sorted(a_table.begin(), a_table.end(), byId)) {
				std::stable_sort(a_table.begin(), a_table.end(), byId);
			}
		}
	}

	std::uint64_t IDDatabase::id2offset(std::uint64_t a_id) const
	{
		if (const auto* entry = database::find(_table, a_id)) {
			return entry->offset;
		}
		SFSE::fatal(
			"Failed to find the id within the address library: {}\nCompiled IDDatabase version: {}\nThis means this script extender plugin is incompatible with the address library for this version of the game, and thus does not support it.",
			a_id, database::kSupportedFormat);
	}

	bool IDDatabase::unpack_file(database::istream_t& a_in, const database::header_t& a_header)
	{
		database::unpack(a_in, a_header, _table);
		return true;
	}

#if defined(_WIN32)
	namespace
	{
		constinit IDDatabase g_database;
		constinit std::atomic<bool> g_loaded{ false };
		constinit SFSE::detail::Mutex g_loadLock;
		constinit database::platform_t g_platform{ database::platform_t::unknown };

		// The Windows errors that mean "no such path".
		bool means_missing(DWORD a_error) noexcept
		{
			switch (a_error) {
			case ERROR_FILE_NOT_FOUND:
			case ERROR_PATH_NOT_FOUND:
			case ERROR_BAD_NETPATH:
			case ERROR_INVALID_NAME:
			case ERROR_DIRECTORY:
				return true;
			default:
				return false;
			}
		}

		// 0 when something exists at the path, links followed; else the error.
		DWORD existence_error(const std::wstring& a_path) noexcept
		{
			WIN32_FILE_ATTRIBUTE_DATA data{};
			if (!::GetFileAttributesExW(a_path.c_str(), GetFileExInfoStandard, &data)) {
				return ::GetLastError();
			}
			if (!(data.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT)) {
				return 0;
			}
			const HANDLE target = ::CreateFileW(a_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
				nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
			if (target == INVALID_HANDLE_VALUE) {
				return ::GetLastError();
			}
			::CloseHandle(target);
			return 0;
		}

		std::optional<std::string> to_utf8(std::wstring_view a_text)
		{
			if (a_text.empty()) {
				return std::string{};
			}
			const int length = ::WideCharToMultiByte(CP_UTF8, 0, a_text.data(), static_cast<int>(a_text.size()), nullptr, 0, nullptr, nullptr);
			if (length <= 0) {
				return std::nullopt;
			}
			std::string text(static_cast<std::size_t>(length), '\0');
			if (::WideCharToMultiByte(CP_UTF8, 0, a_text.data(), static_cast<int>(a_text.size()), text.data(), length, nullptr, nullptr) <= 0) {
				return std::nullopt;
			}
			return text;
		}

		std::optional<std::wstring> to_wide(std::string_view a_text)
		{
			const int length = ::MultiByteToWideChar(CP_UTF8, 0, a_text.data(), static_cast<int>(a_text.size()), nullptr, 0);
			if (length <= 0) {
				return std::nullopt;
			}
			std::wstring text(static_cast<std::size_t>(length), L'\0');
			if (::MultiByteToWideChar(CP_UTF8, 0, a_text.data(), static_cast<int>(a_text.size()), text.data(), length) <= 0) {
				return std::nullopt;
			}
			return text;
		}

		// Serialises open-or-create-and-fill between loaders of every process
		// in the session, so that none maps a table another is still filling.
		// Without the lock object the loaders fall back to the bare protocol.
		class FillLock
		{
		public:
			explicit FillLock(const std::wstring& a_tableName) :
				_mutex(::CreateMutexW(nullptr, FALSE, (a_tableName + L"-lock").c_str()))
			{
				if (!_mutex) {
					return;
				}
				switch (::WaitForSingleObject(_mutex, INFINITE)) {
				case WAIT_FAILED:
					::CloseHandle(_mutex);
					_mutex = nullptr;
					break;
				case WAIT_ABANDONED:
					// The lock is ours, but its holder died while it held it,
					// perhaps halfway through filling. Windows closes a dead
					// process's handles only after abandoning its locks, so
					// its table may still be there, unfinished.
					_abandoned = true;
					break;
				default:
					break;
				}
			}
			FillLock(const FillLock&) = delete;
			FillLock& operator=(const FillLock&) = delete;
			// A load that did not finish is on its way to a fatal report, and
			// its table may be half filled: the lock stays held, handle and
			// all (under Wine, closing the owner's handle lets a waiter in),
			// until the process's end abandons it and the next holder fills
			// afresh.
			~FillLock()
			{
				if (_mutex && _finished) {
					::ReleaseMutex(_mutex);
					::CloseHandle(_mutex);
				}
			}

			// The table found under an abandoned lock is not to be trusted.
			[[nodiscard]] bool abandoned() const noexcept { return _abandoned; }
			// The table is complete, found or filled.
			void finish() noexcept { _finished = true; }

		private:
			HANDLE _mutex;
			bool _abandoned{ false };
			bool _finished{ false };
		};
	}

	IDDatabase::~IDDatabase()
	{
		close();
	}

	void IDDatabase::close() noexcept
	{
		if (_view) {
			::UnmapViewOfFile(_view);
			_view = nullptr;
		}
		if (_mapping) {
			::CloseHandle(_mapping);
			_mapping = nullptr;
		}
		_table = {};
	}

	IDDatabase& IDDatabase::instance()
	{
		if (g_loaded.load(std::memory_order_acquire)) [[likely]] {
			return g_database;
		}
		const std::scoped_lock lock{ g_loadLock };
		if (!g_loaded.load(std::memory_order_relaxed)) {
			const auto version = game_module().version();
			g_database.load_file(addresslib_filename(), version);
			g_loaded.store(true, std::memory_order_release);
		}
		return g_database;
	}

	database::platform_t IDDatabase::platform() noexcept
	{
		return g_platform;
	}

	std::wstring IDDatabase::addresslib_filename()
	{
		const auto version = game_module().version().to_string("-");
		std::wstring path = L"Data\\SFSE\\Plugins\\versionlib-" + std::wstring(version.begin(), version.end());

		g_platform = database::platform_t::unknown;
		g_platform = ::GetModuleHandleW(L"steam_api64") ? database::platform_t::steam : database::platform_t::microsoft_store;
		if (g_platform != database::platform_t::steam) {
			path += L"-" + std::to_wstring(static_cast<std::int32_t>(g_platform));
		}
		path += L".bin";

		if (const auto error = existence_error(path); error != 0) {
			const auto narrow = to_utf8(path).value_or("<unknown filename>");
			if (means_missing(error)) {
				SFSE::fatal("Failed to find address library file: \n{}", narrow);
			}
			SFSE::fatal("Failed to check for address library file: \n{}\nWindows error code: {}", narrow, error);
		}
		return path;
	}

	bool IDDatabase::load_file(const std::wstring& a_path, const Version& a_version)
	{
		try {
			database::istream_t in(std::filesystem::path(a_path), std::ios_base::in | std::ios_base::binary);
			database::header_t header;
			header.read(in);
			database::check_version(header, a_version);

			const auto name = to_wide(database::shared_table_name(TERVANE_OFFSET_TABLE_PREFIX, a_version, g_platform));
			if (!name) {
				SFSE::fatal_exit("Failed to generate memory map name.");
			}
			const std::uint64_t size = std::uint64_t{ header.addressCount } * sizeof(database::entry_t);
			const auto sizeHigh = static_cast<DWORD>(size >> 32);
			const auto sizeLow = static_cast<DWORD>(size);
			constexpr DWORD access = FILE_MAP_READ | FILE_MAP_WRITE;

			FillLock fillLock(*name);

			close();
			_mapping = fillLock.abandoned() ? nullptr : ::OpenFileMappingW(access, FALSE, name->c_str());
			if (_mapping) {
				_view = ::MapViewOfFile(_mapping, access, 0, 0, static_cast<SIZE_T>(size));
				if (_view) {
					_table = { static_cast<database::entry_t*>(_view), header.addressCount };
					fillLock.finish();
					in.close();
					return true;
				}
				::CloseHandle(_mapping);
				_mapping = nullptr;
			}

			close();
			_mapping = ::OpenFileMappingW(access, FALSE, name->c_str());
			if (!_mapping) {
				_mapping = ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, sizeHigh, sizeLow, name->c_str());
			}
			if (!_mapping) {
				SFSE::fatal_exit("failed to create shared mapping");
			}
			_view = ::MapViewOfFile(_mapping, access, 0, 0, static_cast<SIZE_T>(size));
			if (!_view) {
				SFSE::fatal_exit("failed to create shared mapping");
			}
			_table = { static_cast<database::entry_t*>(_view), header.addressCount };

			unpack_file(in, header);
			database::sort(_table);
			fillLock.finish();
			in.close();
			return true;
		} catch (const std::system_error&) {
			SFSE::fatal(
				"Failed to locate an appropriate address library with the path: {}\nThis means you are either missing the address library for this specific version of the game or running on unsupported platform.\nPlease continue to the mod page for address library to download an appropriate version or platform. \nIf one is not available, then it is likely that address library has not yet added support for this version of the game or this platform.\nCurrent version: {}\nCurrent platform: {}",
				to_utf8(a_path).value_or("<unknown filename>"), a_version.to_string("."), database::platform_display_name(g_platform));
		}
	}

	std::uintptr_t ID::address() const
	{
		const auto base = game_module().base();
		return static_cast<std::uintptr_t>(base + IDDatabase::instance().id2offset(_id));
	}
#else
	IDDatabase::~IDDatabase() = default;
#endif
}
