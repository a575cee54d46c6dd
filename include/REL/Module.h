#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace REL
{
	// Four 16-bit parts: major, minor, patch, build.
	class Version
	{
	public:
		using value_type = std::uint16_t;

		constexpr Version() noexcept = default;
		constexpr Version(value_type a_major, value_type a_minor, value_type a_patch, value_type a_build) noexcept :
			_parts{ a_major, a_minor, a_patch, a_build }
		{}

		// 8, 8, 12 and 4 bits, major first.
		[[nodiscard]] static constexpr Version from_packed(std::uint32_t a_packed) noexcept
		{
			return { static_cast<value_type>(a_packed >> 24), static_cast<value_type>((a_packed >> 16) & 0xFF),
				static_cast<value_type>((a_packed >> 4) & 0xFFF), static_cast<value_type>(a_packed & 0xF) };
		}

		// Only meaningful when every part fits its field.
		[[nodiscard]] constexpr std::uint32_t packed() const noexcept
		{
			return (static_cast<std::uint32_t>(_parts[0] & 0xFF) << 24) | (static_cast<std::uint32_t>(_parts[1] & 0xFF) << 16)
				| (static_cast<std::uint32_t>(_parts[2] & 0xFFF) << 4) | static_cast<std::uint32_t>(_parts[3] & 0xF);
		}

		[[nodiscard]] constexpr value_type major() const noexcept { return _parts[0]; }
		[[nodiscard]] constexpr value_type minor() const noexcept { return _parts[1]; }
		[[nodiscard]] constexpr value_type patch() const noexcept { return _parts[2]; }
		[[nodiscard]] constexpr value_type build() const noexcept { return _parts[3]; }
		[[nodiscard]] constexpr value_type operator[](std::size_t a_idx) const noexcept { return _parts[a_idx]; }

		// "1.2.3.4" with ".", "1-2-3-4" with "-".
		[[nodiscard]] std::string to_string(std::string_view a_separator = ".") const
		{
			return fmt::format("{}{}{}{}{}{}{}", _parts[0], a_separator, _parts[1], a_separator, _parts[2], a_separator, _parts[3]);
		}

		friend constexpr bool operator==(const Version&, const Version&) noexcept = default;

	private:
		std::array<value_type, 4> _parts{};
	};

	// The section kinds looked for, in the order in which a header is matched.
	enum class SectionKind : std::size_t
	{
		text_exec,
		idata,
		rdata,
		data,
		pdata,
		tls,
		text_write,
		gfids,
		total
	};

	struct ModuleSection
	{
		std::uint64_t moduleBase{ 0 };
		std::uint64_t address{ 0 };
		std::uint64_t size{ 0 };
	};

	class Module
	{
	public:
		// Reads the image at a_base; ends the process when it cannot.
		explicit Module(std::uint64_t a_base);

		// The entry for a module handle, made on first request.
		[[nodiscard]] static const Module& for_handle(const void* a_handle);

		[[nodiscard]] std::uint64_t base() const noexcept { return _base; }
		[[nodiscard]] const ModuleSection& section(SectionKind a_kind) const noexcept
		{
			return _sections[static_cast<std::size_t>(a_kind)];
		}
		[[nodiscard]] Version version() const noexcept { return _version; }
		[[nodiscard]] const std::wstring& file_name() const noexcept { return _fileName; }

	private:
		std::uint64_t _base{ 0 };
		std::array<ModuleSection, static_cast<std::size_t>(SectionKind::total)> _sections{};
		Version _version{};
		std::wstring _fileName{};
	};

	// The process's executable: the game.
	[[nodiscard]] const Module& game_module();
	// UTF-8, whatever characters the folder names hold.
	[[nodiscard]] std::string_view executable_path();
	[[nodiscard]] std::optional<Version> read_product_version(const std::wstring& a_fileName);

	namespace detail
	{
		// The executable's path as Windows gives it; throws std::system_error
		// when Windows gives none.
		[[nodiscard]] const std::wstring& executable_path_wide();

		// One "."-separated token: leading white space, an optional sign and
		// the digits up to the first other character; nothing without digits
		// or beyond a signed 32-bit value.
		[[nodiscard]] std::optional<std::int32_t> parse_version_token(std::wstring_view a_token);
		// At most four tokens, each kept as its low 16 bits; missing parts are 0.
		[[nodiscard]] std::optional<Version> parse_product_version(std::wstring_view a_text);
	}
}

template <>
struct fmt::formatter<REL::Version> : fmt::formatter<std::string>
{
	auto format(const REL::Version& a_version, format_context& a_ctx) const
	{
		return fmt::formatter<std::string>::format(a_version.to_string("."), a_ctx);
	}
};
