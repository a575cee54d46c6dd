#include "REL/ID.h"

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <system_error>
#include <utility>
#include <vector>

#if defined(_WIN32)
#	include <atomic>
#	include <mutex>

#	include <windows.h>

#	include "SFSE/Mutex.h"
#	include "SFSE/Utf8.h"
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

		void istream_t::require(std::uint64_t a_count)
		{
			std::uint64_t available = static_cast<std::size_t>(_end - _next);
			if (available >= a_count) {
				return;
			}
			if (_file.is_open()) {
				auto* buffer = _file.rdbuf();
				constexpr auto in = std::ios_base::in;
				const std::streampos unknown(std::streamoff(-1));
				const auto here = buffer->pubseekoff(0, std::ios_base::cur, in);
				if (here == unknown) {
					return;
				}
				const auto end = buffer->pubseekoff(0, std::ios_base::end, in);
				if (buffer->pubseekpos(here, in) != here) {
					fail();
				}
				if (end == unknown) {
					return;
				}
				available += static_cast<std::uint64_t>(end - here);
			}
			if (available < a_count) {
				fail();
			}
		}

		bool istream_t::refill()
		{
			if (!_file.is_open()) {
				return false;
			}
			// The stream buffer reports a short count instead of throwing.
			const auto want = _readBefore ? kBufferSize : kFirstRead;
			_readBefore = true;
			const auto got = _file.rdbuf()->sgetn(reinterpret_cast<char*>(_buffer.get()), static_cast<std::streamsize>(want));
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

			template <class T>
			inline T load(const std::byte*& a_next) noexcept
			{
				T value;
				std::memcpy(&value, a_next, sizeof(T));
				a_next += sizeof(T);
				return value;
			}

			// The same codes, from bytes known to be there, without a branch:
			// which code a record uses is close to random, and a mispredicted
			// jump per field was most of a record's cost. The value is
			// (prior & keep) + (operand ^ flip) + add: prior - x is
			// prior + ~x + 1.
			struct CodeStep
			{
				std::uint64_t mask;  // operand bytes of the 8 loaded
				std::uint64_t keep;
				std::uint64_t flip;
				std::uint64_t add;
				std::size_t size;
			};
			constexpr std::uint64_t kAll = ~std::uint64_t{ 0 };
			constexpr CodeStep kCodeSteps[8]{
				{ kAll, 0, 0, 0, 8 },           // 0: the operand, 8 bytes
				{ 0, kAll, 0, 1, 0 },           // 1: prior + 1
				{ 0xFF, kAll, 0, 0, 1 },        // 2: prior + 1 byte
				{ 0xFF, kAll, kAll, 1, 1 },     // 3: prior - 1 byte
				{ 0xFFFF, kAll, 0, 0, 2 },      // 4: prior + 2 bytes
				{ 0xFFFF, kAll, kAll, 1, 2 },   // 5: prior - 2 bytes
				{ 0xFFFF, 0, 0, 0, 2 },         // 6: the operand, 2 bytes
				{ 0xFFFFFFFF, 0, 0, 0, 4 },     // 7: the operand, 4 bytes
			};

			// a_next has at least 8 readable bytes.
			inline std::uint64_t apply_code(const std::byte*& a_next, std::uint32_t a_code, std::uint64_t a_prior) noexcept
			{
				const auto& step = kCodeSteps[a_code];
				std::uint64_t operand;
				std::memcpy(&operand, a_next, sizeof(operand));
				a_next += step.size;
				return (a_prior & step.keep) + ((operand & step.mask) ^ step.flip) + step.add;
			}

			constexpr std::size_t kLongestRecord = 17;

			// Counting in pointer units: a shift where the unit is a power of
			// two (a 64-bit division per record is most of a record's cost).
			class PointerUnits
			{
			public:
				explicit PointerUnits(std::uint64_t a_size) noexcept :
					_size(a_size),
					_shift(std::has_single_bit(a_size) ? std::countr_zero(a_size) : -1)
				{}

				[[nodiscard]] bool zero() const noexcept { return _size == 0; }
				[[nodiscard]] bool power_of_two() const noexcept { return _shift >= 0; }
				[[nodiscard]] int shift() const noexcept { return _shift; }
				[[nodiscard]] std::uint64_t to_units(std::uint64_t a_offset) const noexcept
				{
					return _shift >= 0 ? a_offset >> _shift : a_offset / _size;
				}
				[[nodiscard]] std::uint64_t from_units(std::uint64_t a_units) const noexcept
				{
					return _shift >= 0 ? a_units << _shift : a_units * _size;
				}

			private:
				std::uint64_t _size;
				int _shift;
			};

			[[noreturn]] void fail_zero_pointer_size(std::size_t a_record)
			{
				SFSE::fatal_exit(fmt::format("Address library record {} counts its offset in units of the pointer size, which the file gives as 0.", a_record));
			}
		}

		void unpack(istream_t& a_in, const header_t& a_header, std::span<entry_t> a_entries)
		{
			const PointerUnits units(a_header.pointerSize);
			std::uint64_t priorId = 0;
			std::uint64_t priorOffset = 0;
			std::size_t i = 0;
			while (i < a_entries.size()) {
				// Records wholly in the buffer are decoded straight from it.
				const auto bytes = a_in.buffered();
				const std::byte* next = bytes.data();
				const std::byte* const last = bytes.size() >= kLongestRecord ? bytes.data() + bytes.size() - kLongestRecord : next;
				for (; i < a_entries.size() && next < last; ++i) {
					const auto type = load<std::uint8_t>(next);
					if (type & 0x08) {
						SFSE::fatal_exit("unhandled type");
					}
					const auto id = apply_code(next, type & 0x07u, priorId);
					std::uint64_t offset;
					if (units.power_of_two()) {
						// Unscaled is a shift by 0.
						const int shift = (type & 0x80) ? units.shift() : 0;
						offset = apply_code(next, (type >> 4) & 0x07u, priorOffset >> shift) << shift;
					} else if (type & 0x80) {
						if (units.zero()) {
							fail_zero_pointer_size(i);
						}
						offset = units.from_units(apply_code(next, (type >> 4) & 0x07u, units.to_units(priorOffset)));
					} else {
						offset = apply_code(next, (type >> 4) & 0x07u, priorOffset);
					}
					a_entries[i] = { id, offset };
					priorId = id;
					priorOffset = offset;
				}
				a_in.consume(static_cast<std::size_t>(next - bytes.data()));
				if (i == a_entries.size()) {
					break;
				}

				// One record across the buffer's end (or the file's) through the
				// checked reads, which refill the buffer.
				const auto type = a_in.read<std::uint8_t>();
				if (type & 0x08) {
					SFSE::fatal_exit("unhandled type");
				}
				const auto id = apply_code(a_in, type & 0x07u, priorId);
				std::uint64_t offset;
				if (type & 0x80) {
					if (units.zero()) {
						fail_zero_pointer_size(i);
					}
					offset = units.from_units(apply_code(a_in, (type >> 4) & 0x07u, units.to_units(priorOffset)));
				} else {
					offset = apply_code(a_in, (type >> 4) & 0x07u, priorOffset);
				}
				a_entries[i] = { id, offset };
				priorId = id;
				priorOffset = offset;
				++i;
			}
		}

		std::string shared_table_name(std::string_view a_prefix, const Version& a_version, platform_t a_platform)
		{
			return fmt::format("{}-Offsets-v{}-{}-{}", a_prefix, kSupportedFormat, a_version.to_string("-"),
				static_cast<std::int32_t>(a_platform));
		}

		const entry_t* find(std::span<const entry_t> a_table, std::uint64_t a_id) noexcept
		{
			if (a_table.empty()) {
				return nullptr;
			}
			// The first entry not less than the identifier, by halving without
			// a branch on the comparison: in a table of a million entries every
			// step waits on memory, so both places the next step may look at
			// are fetched while this one compares.
			const entry_t* first = a_table.data();
			std::size_t length = a_table.size();
			while (length > 1) {
				const std::size_t half = length / 2;
				const std::size_t next = (length - half) / 2;
				__builtin_prefetch(first + next);
				__builtin_prefetch(first + half + next);
				first = first[half].id < a_id ? first + half : first;
				length -= half;
			}
			first += first->id < a_id;
			return first != a_table.data() + a_table.size() && first->id == a_id ? first : nullptr;
		}

		void sort(std::span<entry_t> a_table)
		{
			constexpr auto byId = [](const entry_t& a_left, const entry_t& a_right) { return a_left.id < a_right.id; };
			if (std::is_sorted(a_table.begin(), a_table.end(), byId)) {
				return;
			}

			// A stable radix sort, a byte per pass, over the bytes in which
			// the identifiers differ: the order a stable comparison sort
			// gives, in a few linear passes instead of n log n comparisons.
			const std::unique_ptr<entry_t[]> spare(new (std::nothrow) entry_t[a_table.size()]);
			if (!spare) {
				std::stable_sort(a_table.begin(), a_table.end(), byId);
				return;
			}
			std::uint64_t differing = 0;
			for (const auto& entry : a_table) {
				differing |= entry.id ^ a_table.front().id;
			}
			std::vector<unsigned> bytes;
			for (unsigned byte = 0; byte < 8; ++byte) {
				if ((differing >> (8 * byte)) & 0xFF) {
					bytes.push_back(byte);
				}
			}
			std::vector<std::array<std::size_t, 256>> counts(bytes.size());
			for (const auto& entry : a_table) {
				for (std::size_t pass = 0; pass < bytes.size(); ++pass) {
					++counts[pass][(entry.id >> (8 * bytes[pass])) & 0xFF];
				}
			}

			entry_t* from = a_table.data();
			entry_t* to = spare.get();
			for (std::size_t pass = 0; pass < bytes.size(); ++pass) {
				std::size_t start = 0;
				for (auto& count : counts[pass]) {
					start += std::exchange(count, start);
				}
				const unsigned shift = 8 * bytes[pass];
				for (const entry_t* entry = from; entry != from + a_table.size(); ++entry) {
					to[counts[pass][(entry->id >> shift) & 0xFF]++] = *entry;
				}
				std::swap(from, to);
			}
			if (from != a_table.data()) {
				std::memcpy(static_cast<void*>(a_table.data()), from, a_table.size() * sizeof(entry_t));
			}
		}
	}

	std::uint64_t IDDatabase::id2offset(std::uint64_t a_id) const
	{
		// The report before the return: clang does not see that a
		// [[noreturn]] constructor ends the function.
		const auto* entry = database::find(_table, a_id);
		if (!entry) {
			SFSE::fatal(
				"Failed to find the id within the address library: {}\nCompiled IDDatabase version: {}\nThis means this script extender plugin is incompatible with the address library for this version of the game, and thus does not support it.",
				a_id, database::kSupportedFormat);
		}
		return entry->offset;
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
			const auto narrow = SFSE::wide_to_utf8(path).value_or("<unknown filename>");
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

			const auto name = SFSE::utf8_to_wide(database::shared_table_name(TERVANE_OFFSET_TABLE_PREFIX, a_version, g_platform));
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
				// Every record takes at least one byte: a count the rest of
				// the file cannot hold ends here, as its decoding would, before
				// a table is made of its size (up to 64 GiB of paging file).
				in.require(header.addressCount);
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
			SFSE::fatal_exit(fmt::format(
				"Failed to locate an appropriate address library with the path: {}\nThis means you are either missing the address library for this specific version of the game or running on unsupported platform.\nPlease continue to the mod page for address library to download an appropriate version or platform. \nIf one is not available, then it is likely that address library has not yet added support for this version of the game or this platform.\nCurrent version: {}\nCurrent platform: {}",
				SFSE::wide_to_utf8(a_path).value_or("<unknown filename>"), a_version.to_string("."), database::platform_display_name(g_platform)));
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
