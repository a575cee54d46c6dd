/*
 * Describes a loaded PE image by its base, the address ranges of its known sections and the
 * executable's path and product version. The constructor reads the headers from memory at the base
 * and the version from the file's resources. for_handle builds one Module for a base under a lock
 * and keeps it in a map, and game_module goes through it once for the process's own executable. A
 * missing or malformed version is fatal while a Module is built, but read_product_version answers
 * it with nothing.
 */
#include "REL/Module.h"

#include <algorithm>
#include <cstring>
#include <cwctype>
#include <limits>
#include <map>
#include <mutex>
#include <system_error>
#include <vector>

#include <windows.h>

#include "SFSE/Fatal.h"
#include "SFSE/SystemDll.h"
#include "SFSE/Utf8.h"

namespace REL
{
	namespace
	{
		struct SectionRule
		{
			std::string_view prefix;
			// Bits that must all be set; 0 accepts any. An executable .text that is also writable
			// stops at the first row, so the second .text row gets just those that are writable
			// and not executable.
			std::uint32_t characteristics;
		};

		// Indexed by SectionKind; the first rule a header meets wins.
		constexpr std::array<SectionRule, static_cast<std::size_t>(SectionKind::total)> kSectionRules{ {
			{ ".text", IMAGE_SCN_MEM_EXECUTE },
			{ ".idata", 0 },
			{ ".rdata", 0 },
			{ ".data", 0 },
			{ ".pdata", 0 },
			{ ".tls", 0 },
			{ ".text", IMAGE_SCN_MEM_WRITE },
			{ ".gfids", 0 },
		} };

		// Later headers are never looked at, whatever they hold.
		constexpr std::size_t kMaxSections = 8;

		template <class T>
		T read_at(std::uint64_t a_address)
		{
			// Copied out because header fields need not be aligned for T; the whole of T has to
			// lie in mapped memory.
			T value;
			std::memcpy(&value, reinterpret_cast<const void*>(static_cast<std::uintptr_t>(a_address)), sizeof(T));
			return value;
		}

		// The ProductVersion text of the one block read, or nothing.
		std::optional<std::wstring> product_version_text(const std::wstring& a_fileName)
		{
			auto* const info_size
				= SFSE::detail::system_function<decltype(::GetFileVersionInfoSizeW)>(L"version.dll", "GetFileVersionInfoSizeW");
			auto* const info = SFSE::detail::system_function<decltype(::GetFileVersionInfoW)>(L"version.dll", "GetFileVersionInfoW");
			auto* const query = SFSE::detail::system_function<decltype(::VerQueryValueW)>(L"version.dll", "VerQueryValueW");
			if (!info_size || !info || !query) {
				return std::nullopt;
			}
			DWORD ignored = 0;
			const DWORD size = info_size(a_fileName.c_str(), &ignored);
			if (size == 0) {
				return std::nullopt;
			}
			std::vector<std::byte> buffer(size);
			if (!info(a_fileName.c_str(), 0, size, buffer.data())) {
				return std::nullopt;
			}
			void* text = nullptr;
			UINT length = 0;
			if (!query(buffer.data(), L"\\StringFileInfo\\040904B0\\ProductVersion", &text, &length) || !text) {
				return std::nullopt;
			}
			// The length counts a terminating zero on some systems.
			std::wstring_view view(static_cast<const wchar_t*>(text), length);
			if (const auto end = view.find(L'\0'); end != std::wstring_view::npos) {
				view = view.substr(0, end);
			}
			// The view points into buffer, which ends with this call, so the text is copied.
			return std::wstring(view);
		}

		std::mutex& registry_lock()
		{
			static std::mutex lock;
			return lock;
		}

		std::map<std::uint64_t, Module>& registry()
		{
			static std::map<std::uint64_t, Module> modules;
			return modules;
		}
	}

	namespace detail
	{
		std::optional<std::int32_t> parse_version_token(std::wstring_view a_token)
		{
			std::size_t i = 0;
			while (i < a_token.size() && std::iswspace(a_token[i])) {
				++i;
			}
			bool negative = false;
			if (i < a_token.size() && (a_token[i] == L'+' || a_token[i] == L'-')) {
				negative = a_token[i] == L'-';
				++i;
			}
			const std::size_t firstDigit = i;
			std::int64_t value = 0;
			// One above the largest value, so that the digits of -2147483648 pass and the sign
			// decides below. Stopping here also keeps value from overflowing, however many digits
			// follow. What comes after the digits is ignored: "29-beta" gives 29.
			constexpr std::int64_t limit = static_cast<std::int64_t>(std::numeric_limits<std::int32_t>::max()) + 1;
			for (; i < a_token.size() && a_token[i] >= L'0' && a_token[i] <= L'9'; ++i) {
				value = value * 10 + (a_token[i] - L'0');
				if (value > limit) {
					return std::nullopt;
				}
			}
			if (i == firstDigit) {
				return std::nullopt;
			}
			if (negative) {
				value = -value;
			}
			if (value > std::numeric_limits<std::int32_t>::max() || value < std::numeric_limits<std::int32_t>::min()) {
				return std::nullopt;
			}
			return static_cast<std::int32_t>(value);
		}

		std::optional<Version> parse_product_version(std::wstring_view a_text)
		{
			// Parts the text lacks stay zero, and what follows a fourth dot is not read: "1.7"
			// gives 1.7.0.0. An empty part between dots, as in "1..2", fails the whole text.
			std::array<Version::value_type, 4> parts{};
			std::size_t position = 0;
			for (auto& part : parts) {
				if (position >= a_text.size()) {
					break;
				}
				const auto dot = a_text.find(L'.', position);
				const auto end = dot == std::wstring_view::npos ? a_text.size() : dot;
				const auto value = parse_version_token(a_text.substr(position, end - position));
				if (!value) {
					return std::nullopt;
				}
				// The low 16 bits are kept, so 65537 becomes 1 and -1 becomes 65535.
				part = static_cast<Version::value_type>(static_cast<std::uint32_t>(*value) & 0xFFFF);
				position = dot == std::wstring_view::npos ? a_text.size() : dot + 1;
			}
			return Version(parts[0], parts[1], parts[2], parts[3]);
		}
	}

	Module::Module(std::uint64_t a_base)
	{
		if (a_base == 0) {
			SFSE::fatal_exit("failed to initializing module info with null module base");
		}
		_base = a_base;

		// e_lfanew is signed; a negative one wraps, as the header reads it.
		const auto ntHeaders = a_base + static_cast<std::uint64_t>(static_cast<std::int64_t>(read_at<std::int32_t>(a_base + 0x3C)));
		const auto sectionCount = read_at<std::uint16_t>(ntHeaders + 6);
		const auto optionalHeaderSize = read_at<std::uint16_t>(ntHeaders + 0x14);
		// 0x18 covers the 4-byte signature and the 20-byte file header. The optional header's size
		// comes from the file header: with 0xF0 the sections start at ntHeaders + 0x108.
		const auto firstSection = ntHeaders + 0x18 + optionalHeaderSize;

		for (std::size_t i = 0; i < std::min<std::size_t>(sectionCount, kMaxSections); ++i) {
			const auto header = read_at<IMAGE_SECTION_HEADER>(firstSection + i * sizeof(IMAGE_SECTION_HEADER));
			for (std::size_t row = 0; row < kSectionRules.size(); ++row) {
				const auto& rule = kSectionRules[row];
				if (std::memcmp(header.Name, rule.prefix.data(), rule.prefix.size()) == 0
					&& (header.Characteristics & rule.characteristics) == rule.characteristics) {
					// The size is the one in memory, not the one on disk. A later header that
					// meets the same rule replaces this entry.
					_sections[row] = { a_base, a_base + header.VirtualAddress, header.Misc.VirtualSize };
					break;
				}
			}
		}

		_fileName = detail::executable_path_wide();

		const auto text = product_version_text(_fileName);
		if (!text) {
			SFSE::fatal("failed to read the product version (block 040904B0) of the executable: {}", executable_path());
		}
		const auto version = detail::parse_product_version(*text);
		if (!version) {
			SFSE::fatal("the executable's product version is not a version: \"{}\"", SFSE::wide_to_utf8(*text).value_or("?"));
		}
		_version = *version;
	}

	const Module& Module::for_handle(const void* a_handle)
	{
		// Windows marks modules loaded as data in the handle's two low bits; without them,
		// 0x140000001 and 0x140000000 share one entry. A null handle gives key 0, which the
		// constructor refuses.
		const auto key = reinterpret_cast<std::uintptr_t>(a_handle) & ~std::uintptr_t{ 3 };
		const std::scoped_lock lock{ registry_lock() };
		auto& modules = registry();
		if (const auto it = modules.find(key); it != modules.end()) {
			return it->second;
		}
		// Built in place while the lock is held, so two threads cannot build the same entry, and
		// the constructor must not call back into for_handle. Map nodes do not move, so references
		// handed out earlier stay valid as entries are added.
		return modules.try_emplace(key, key).first->second;
	}

	namespace
	{
		// The path as Windows has it and as UTF-8 for messages, read once.
		struct ExecutablePath
		{
			std::wstring wide;
			std::string utf8;

			ExecutablePath()
			{
				// No limit of 260 characters: grow until the whole path fits.
				std::vector<wchar_t> buffer(MAX_PATH + 1);
				for (;;) {
					const auto size = static_cast<DWORD>(buffer.size());
					const DWORD length = ::GetModuleFileNameW(nullptr, buffer.data(), size);
					if (length == 0) {
						throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "GetModuleFileNameW");
					}
					// A path that was cut off returns the full buffer size, so only a smaller
					// length proves that it fitted.
					if (length < size) {
						wide.assign(buffer.data(), length);
						break;
					}
					// A path is at most 32,767 characters; beyond that Windows is lying.
					if (buffer.size() > 0x10000) {
						throw std::system_error(ERROR_INSUFFICIENT_BUFFER, std::system_category(), "GetModuleFileNameW");
					}
					buffer.resize(buffer.size() * 2);
				}
				auto text = SFSE::wide_to_utf8(wide);
				if (!text) {
					throw std::system_error(static_cast<int>(::GetLastError()), std::system_category(), "WideCharToMultiByte");
				}
				utf8 = std::move(*text);
			}
		};

		const ExecutablePath& read_executable_path()
		{
			// If the constructor throws, the static stays unmade and the next call tries again.
			static const ExecutablePath path;
			return path;
		}
	}

	namespace detail
	{
		const std::wstring& executable_path_wide() { return read_executable_path().wide; }
	}

	std::string_view executable_path() { return read_executable_path().utf8; }

	const Module& game_module()
	{
		// The entry never changes once made, so the lookup is done once.
		static const Module& module = []() -> const Module& {
			const std::wstring* path = nullptr;
			try {
				path = &detail::executable_path_wide();
			} catch (const std::system_error& e) {
				SFSE::fatal("failed to get the executable's path: error {}", e.code().value());
			}
			// The handle is looked up without adding a reference to the module. Should the lookup
			// fail, the null handle ends in the constructor's fatal exit.
			return Module::for_handle(::GetModuleHandleW(path->c_str()));
		}();
		return module;
	}

	std::optional<Version> read_product_version(const std::wstring& a_fileName)
	{
		const auto text = product_version_text(a_fileName);
		return text ? detail::parse_product_version(*text) : std::nullopt;
	}
}
