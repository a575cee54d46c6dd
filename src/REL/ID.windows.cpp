// The address library's Windows half: the file, the platform check, the
// fill lock and the shared table. The portable half (the reader) is in
// AddressLibrary.h; the reports it makes are in ID.cpp.

#include <algorithm>
#include <atomic>
#include <mutex>
#include <span>
#include <system_error>

#include <windows.h>
#include <winternl.h>

#include "REL/AddressLibrary.h"
#include "SFSE/Logger.h"
#include "SFSE/Mutex.h"
#include "SFSE/Utf8.h"

namespace REL
{
	namespace
	{
		constinit IDDatabase g_database;
		constinit std::atomic<bool> g_loaded{ false };
		constinit SFSE::detail::Mutex g_loadLock;
		constinit database::platform_t g_platform{ database::platform_t::unknown };

		// How long a loader waits for another to finish the shared table
		// before it decodes a table of its own: a holder that hangs (a game
		// showing a box, say) must not hang every later game start.
		constexpr DWORD kFillLockWaitMs = 10'000;

		std::string shown(const std::wstring& a_path) { return SFSE::wide_to_utf8(a_path).value_or("<unknown filename>"); }

		// The Windows errors that mean "no such path".
		bool means_missing(DWORD a_error) noexcept
		{
			switch (a_error) {
			case ERROR_FILE_NOT_FOUND:
			case ERROR_PATH_NOT_FOUND:
			case ERROR_BAD_NETPATH:
			case ERROR_INVALID_NAME:
			case ERROR_DIRECTORY: return true;
			default: return false;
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
			const HANDLE target = ::CreateFileW(a_path.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
				OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
			if (target == INVALID_HANDLE_VALUE) {
				return ::GetLastError();
			}
			::CloseHandle(target);
			return 0;
		}

		class file_source final : public database::istream_t::source_t
		{
		public:
			explicit file_source(HANDLE a_file) noexcept :
				_file(a_file)
			{}
			file_source(const file_source&) = delete;
			file_source& operator=(const file_source&) = delete;
			~file_source() override { ::CloseHandle(_file); }

			std::size_t read_some(std::byte* a_out, std::size_t a_count) override
			{
				DWORD got = 0;
				const auto want = static_cast<DWORD>(std::min<std::size_t>(a_count, 1u << 30));
				if (!::ReadFile(_file, a_out, want, &got, nullptr)) {
					return 0;
				}
				_position += got;
				return got;
			}

			bool seek(std::uint64_t a_position) override
			{
				LARGE_INTEGER to{};
				to.QuadPart = static_cast<LONGLONG>(a_position);
				if (!::SetFilePointerEx(_file, to, nullptr, FILE_BEGIN)) {
					return false;
				}
				_position = a_position;
				return true;
			}

			std::optional<std::uint64_t> left() override
			{
				LARGE_INTEGER size{};
				if (!::GetFileSizeEx(_file, &size) || static_cast<std::uint64_t>(size.QuadPart) < _position) {
					return std::nullopt;
				}
				return static_cast<std::uint64_t>(size.QuadPart) - _position;
			}

		private:
			HANDLE _file;
			std::uint64_t _position{ 0 };
		};

		// The open is the existence check: what is at the path is asked only
		// once the open has failed, so a later loader makes no extra call.
		std::unique_ptr<file_source> open_file(const std::wstring& a_path)
		{
			const HANDLE file = ::CreateFileW(a_path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
				FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
			if (file != INVALID_HANDLE_VALUE) {
				return std::make_unique<file_source>(file);
			}
			if (const auto error = existence_error(a_path); error != 0) {
				if (means_missing(error)) {
					database::report::missing_file(shown(a_path));
				}
				database::report::cannot_check(shown(a_path), error);
			}
			// Something is there that cannot be read as a file: a folder, or a
			// file another program holds without sharing.
			database::detail::fail_open();
		}

		database::platform_t detect_platform() noexcept
		{
			// Once per process.
			static constinit std::atomic<database::platform_t> platform{ database::platform_t::unknown };
			auto known = platform.load(std::memory_order_relaxed);
			if (known == database::platform_t::unknown) {
				known = database::detail::module_loaded(L"steam_api64.dll") ? database::platform_t::steam
																			  : database::platform_t::microsoft_store;
				platform.store(known, std::memory_order_relaxed);
			}
			return known;
		}

		// Serialises open-or-create-and-fill between loaders of every process
		// in the session, so that none maps a table another is still filling.
		// Without the lock object the loaders fall back to the bare protocol.
		class FillLock
		{
		public:
			enum class state_t
			{
				none,  // no lock object: the bare protocol
				held,
				abandoned,  // held, but its last holder died holding it
				timed_out,  // another loader keeps it
			};

			explicit FillLock(const std::wstring& a_tableName) :
				_mutex(process_lock(a_tableName))
			{
				if (!_mutex) {
					return;
				}
				switch (::WaitForSingleObject(_mutex, kFillLockWaitMs)) {
				case WAIT_OBJECT_0: _state = state_t::held; break;
				case WAIT_ABANDONED:
					// Perhaps halfway through filling. Windows closes a dead
					// process's handles only after abandoning its locks, so
					// its table may still be there, unfinished.
					_state = state_t::abandoned;
					break;
				case WAIT_TIMEOUT: _state = state_t::timed_out; break;
				default: break;
				}
			}
			FillLock(const FillLock&) = delete;
			FillLock& operator=(const FillLock&) = delete;
			// A load that did not finish is on its way to a fatal report, and
			// its table may be half filled: the lock stays held (under Wine,
			// closing the owner's handle lets a waiter in) until the process's
			// end abandons it and the next holder fills afresh.
			~FillLock()
			{
				if ((_state == state_t::held || _state == state_t::abandoned) && _finished) {
					::ReleaseMutex(_mutex);
				}
			}

			[[nodiscard]] state_t state() const noexcept { return _state; }
			// The table is complete, found or filled.
			void finish() noexcept { _finished = true; }

		private:
			// One handle for the process's life: made once, never closed.
			static HANDLE process_lock(const std::wstring& a_tableName)
			{
				static constinit HANDLE mutex{ nullptr };
				if (!mutex) {
					mutex = ::CreateMutexW(nullptr, FALSE, (a_tableName + L"-lock").c_str());
				}
				return mutex;
			}

			HANDLE _mutex;
			state_t _state{ state_t::none };
			bool _finished{ false };
		};

		// Made by the loader that filled the table, once it is complete: a
		// later loader that holds the table and then finds this maps it
		// without the fill lock. The mark must never outlive the table it
		// vouches for, or a later loader takes the next table of that name,
		// half filled, for finished. So a process holds the mark only while
		// it holds the complete table: it makes or opens the mark only once
		// it has mapped that table, and closes the mark before the table on
		// every path (IDDatabase::close, which the DLL's detach and every new
		// load run). While the mark exists, then, some process holds the
		// complete table, and the name can give no other table.
		class FilledMark
		{
		public:
			static bool open(const std::wstring& a_tableName) noexcept
			{
				handle() = ::OpenEventW(SYNCHRONIZE, FALSE, name(a_tableName).c_str());
				return handle() != nullptr;
			}
			static void make(const std::wstring& a_tableName) noexcept
			{
				if (!handle()) {
					handle() = ::CreateEventW(nullptr, TRUE, TRUE, name(a_tableName).c_str());
				}
			}
			// Before the table is let go of.
			static void drop() noexcept
			{
				if (handle()) {
					::CloseHandle(handle());
					handle() = nullptr;
				}
			}

		private:
			static HANDLE& handle() noexcept
			{
				static constinit HANDLE mark{ nullptr };
				return mark;
			}
			static std::wstring name(const std::wstring& a_tableName) { return a_tableName + L"-filled"; }
		};
	}

	namespace
	{
		// A finished table holds every identifier in order, and none is 0;
		// a fill cut short leaves entries of zeros, or its entries unsorted.
		bool reads_finished(std::span<const database::entry_t> a_table) noexcept
		{
			std::uint64_t previous = 1;
			for (const auto& entry : a_table) {
				if (entry.id < previous) {
					return false;
				}
				previous = entry.id;
			}
			return !a_table.empty();
		}
	}

	namespace database
	{
		istream_t::istream_t(const std::filesystem::path& a_path, std::ios_base::openmode) :
			_source(open_file(a_path.wstring()))
		{}
	}

	IDDatabase::~IDDatabase() { close(); }

	void IDDatabase::close() noexcept
	{
		FilledMark::drop();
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
		return load_once();
	}

	// Out of line: a lookup's path keeps none of the loader's frame.
	__attribute__((noinline)) IDDatabase& IDDatabase::load_once()
	{
		const std::scoped_lock lock{ g_loadLock };
		if (!g_loaded.load(std::memory_order_relaxed)) {
			const auto& module = game_module();
			const auto version = module.version();
			g_database.load_file(addresslib_filename(), version);
			g_database._base = module.base();
			g_loaded.store(true, std::memory_order_release);
		}
		return g_database;
	}

	namespace database::detail
	{
		bool module_loaded(const wchar_t* a_fileName) noexcept
		{
			// The loader's lock keeps the list whole while it is read, as
			// GetModuleHandleW holds it; taking it untaken asks no server.
			using Lock = LONG(NTAPI*)(ULONG, ULONG*, ULONG_PTR*);
			using Unlock = LONG(NTAPI*)(ULONG, ULONG_PTR);
			const auto ntdll_function = [](const char* a_name) {
				const HMODULE ntdll = ::GetModuleHandleW(L"ntdll.dll");
				return ntdll ? reinterpret_cast<void (*)()>(::GetProcAddress(ntdll, a_name)) : nullptr;
			};
			const auto lock = reinterpret_cast<Lock>(ntdll_function("LdrLockLoaderLock"));
			const auto unlock = reinterpret_cast<Unlock>(ntdll_function("LdrUnlockLoaderLock"));
			ULONG_PTR cookie = 0;
			if (!lock || !unlock || lock(0, nullptr, &cookie) < 0) {
				return ::GetModuleHandleW(a_fileName) != nullptr;
			}
			// The process's block from the thread's (gs:0x60), as NtCurrentTeb
			// leads to it; GCC 12 takes NtCurrentTeb's read of gs for a read
			// out of bounds.
			const PEB* peb = nullptr;
			asm("movq %%gs:0x60, %0" : "=r"(peb));
			const std::wstring_view wanted(a_fileName);
			bool found = false;
			const auto* const list = &peb->Ldr->InMemoryOrderModuleList;
			for (const LIST_ENTRY* link = list->Flink; link != list && !found; link = link->Flink) {
				const auto* const entry = CONTAINING_RECORD(link, LDR_DATA_TABLE_ENTRY, InMemoryOrderLinks);
				const std::wstring_view path(entry->FullDllName.Buffer, entry->FullDllName.Length / sizeof(wchar_t));
				const auto slash = path.find_last_of(L"\\/");
				const auto name = slash == std::wstring_view::npos ? path : path.substr(slash + 1);
				// Case-blind, as the loader compares names.
				found = ::CompareStringOrdinal(name.data(), static_cast<int>(name.size()), wanted.data(), static_cast<int>(wanted.size()), TRUE)
					 == CSTR_EQUAL;
			}
			unlock(0, cookie);
			return found;
		}
	}

	database::platform_t IDDatabase::platform() noexcept { return g_platform; }

	std::wstring IDDatabase::addresslib_filename()
	{
		const auto version = game_module().version().to_string("-");
		std::wstring path = L"Data\\SFSE\\Plugins\\versionlib-" + std::wstring(version.begin(), version.end());

		g_platform = database::platform_t::unknown;
		g_platform = detect_platform();
		if (g_platform != database::platform_t::steam) {
			path += L"-" + std::to_wstring(static_cast<std::int32_t>(g_platform));
		}
		path += L".bin";
		return path;
	}

	bool IDDatabase::load_file(const std::wstring& a_path, const Version& a_version)
	{
		try {
			database::istream_t in(std::filesystem::path(a_path), std::ios_base::in | std::ios_base::binary);
			database::header_t header;
			header.read(in);
			database::check_version(header, a_version);

			const auto tableName = database::shared_table_name(TERVANE_OFFSET_TABLE_PREFIX, a_version, g_platform);
			const auto name = SFSE::utf8_to_wide(tableName);
			if (!name) {
				database::report::map_name();
			}
			const std::uint64_t size = std::uint64_t{ header.addressCount } * sizeof(database::entry_t);
			const auto sizeHigh = static_cast<DWORD>(size >> 32);
			const auto sizeLow = static_cast<DWORD>(size);
			constexpr DWORD access = FILE_MAP_READ | FILE_MAP_WRITE;

			// A finished table, found without the lock.
			close();
			_mapping = ::OpenFileMappingW(access, FALSE, name->c_str());
			if (_mapping) {
				_view = ::MapViewOfFile(_mapping, access, 0, 0, static_cast<SIZE_T>(size));
				if (_view && FilledMark::open(*name)) {
					_table = { static_cast<database::entry_t*>(_view), header.addressCount };
					in.close();
					return true;
				}
			}
			close();

			FillLock fillLock(*name);
			const bool own = fillLock.state() == FillLock::state_t::timed_out;
			if (own) {
				SFSE::log::warn("the shared offset table {} stayed locked for 10 s; this process uses a table of its own", tableName);
			}

			// Holding the lock says no more than that nobody fills the table
			// now: the lock object dies with its last handle, so a filler that
			// died while nobody else had the lock open leaves a new lock,
			// taken at once, beside the table it never finished (kept by
			// whoever still has it open). Such a table is filled below. One
			// without the mark is taken only when it reads as finished:
			// another plugin of the protocol fills it and makes no mark.
			close();
			if (!own) {
				_mapping = ::OpenFileMappingW(access, FALSE, name->c_str());
			}
			if (_mapping) {
				_view = ::MapViewOfFile(_mapping, access, 0, 0, static_cast<SIZE_T>(size));
				if (_view
					&& (FilledMark::open(*name) || reads_finished({ static_cast<const database::entry_t*>(_view), header.addressCount }))) {
					_table = { static_cast<database::entry_t*>(_view), header.addressCount };
					fillLock.finish();
					in.close();
					return true;
				}
			}

			close();
			if (!own) {
				_mapping = ::OpenFileMappingW(access, FALSE, name->c_str());
			}
			if (!_mapping) {
				// Every record takes at least one byte: a count the rest of
				// the file cannot hold ends here, as its decoding would, before
				// a table is made of its size (up to 64 GiB of paging file).
				in.require(header.addressCount);
				// A table of this process's own has no name, so no other
				// loader ever meets it.
				_mapping
					= ::CreateFileMappingW(INVALID_HANDLE_VALUE, nullptr, PAGE_READWRITE, sizeHigh, sizeLow, own ? nullptr : name->c_str());
			}
			if (!_mapping) {
				database::report::shared_mapping();
			}
			_view = ::MapViewOfFile(_mapping, access, 0, 0, static_cast<SIZE_T>(size));
			if (!_view) {
				database::report::shared_mapping();
			}
			_table = { static_cast<database::entry_t*>(_view), header.addressCount };

			database::unpack_sorted(in, header, _table);
			in.close();
			if (!own) {
				FilledMark::make(*name);
			}
			fillLock.finish();
			return true;
		} catch (const std::system_error&) {
			database::report::load_failure(shown(a_path), a_version, g_platform);
		}
	}

	std::uintptr_t ID::address() const
	{
		const auto& database = IDDatabase::instance();
		return static_cast<std::uintptr_t>(database.base() + database.id2offset(_id));
	}
}
