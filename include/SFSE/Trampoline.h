#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "REL/Relocation.h"

namespace SFSE
{
	struct TrampolineInterface;

	// A 5-byte branch whose stub is written and whose site is not yet, so
	// that the site can be written while the game's threads are held.
	struct Branch5Write
	{
		std::uintptr_t site{ 0 };
		std::array<std::uint8_t, 5> bytes{};
		std::uintptr_t stub{ 0 };

		[[nodiscard]] REL::CodeWrite write() const noexcept { return { site, bytes.data(), bytes.size() }; }
		[[nodiscard]] REL::CodeRange stub_range() const noexcept { return { stub, kStubSize }; }

		static constexpr std::size_t kStubSize = 14;
	};

	// A small block of executable memory within reach of a 5-byte relative
	// branch from the game's code; 14-byte jump stubs are carved out of it.
	class Trampoline
	{
	public:
		using release_function = std::function<void(std::byte*, std::uint64_t)>;

		explicit Trampoline(std::string a_name);
		Trampoline(const Trampoline&) = delete;
		Trampoline& operator=(const Trampoline&) = delete;
		~Trampoline();

		void create(std::uint64_t a_size, std::optional<std::uintptr_t> a_near = std::nullopt);
		[[nodiscard]] static std::byte* do_create(std::uint64_t a_size, std::uintptr_t a_address);
		void attach_memory(std::byte* a_memory, std::uint64_t a_size, release_function a_release);
		void reset_memory();
		[[nodiscard]] std::byte* do_allocate(std::uint64_t a_size);
		// Whether every byte not yet handed out still holds the fill; read so
		// that memory another plugin changed or freed gives false.
		[[nodiscard]] bool fill_intact() const;
		// The fill written again over those bytes, and read back.
		[[nodiscard]] bool refill();
		void log_stats() const;

		// The stub for a 5-byte instruction at a_site with a_opcode, leading
		// to a_destination, and that instruction's bytes; the site is left as
		// it is.
		[[nodiscard]] Branch5Write prepare_5branch(std::uintptr_t a_site, std::uintptr_t a_destination, std::uint8_t a_opcode);
		// A block of our own is made execute-read once its stubs are written,
		// before any site leads to it; the host's memory keeps the protection
		// it had (it is writable only while a stub is copied in).
		void protect_stubs();

		// A 5-byte instruction at a_site with a_opcode, leading to a stub that
		// jumps to a_destination.
		void write_5branch(std::uintptr_t a_site, std::uintptr_t a_destination, std::uint8_t a_opcode);
		// The same with a call; returns the target the call at a_site had before.
		std::uintptr_t replace_call5(std::uintptr_t a_site, std::uintptr_t a_destination);

		[[nodiscard]] const std::string& name() const noexcept { return _name; }
		[[nodiscard]] std::byte* memory() const noexcept { return _memory; }
		[[nodiscard]] std::uint64_t capacity() const noexcept { return _capacity; }
		[[nodiscard]] std::uint64_t used() const noexcept { return _used; }
		[[nodiscard]] bool own_block() const noexcept { return _ownBlock; }
		[[nodiscard]] const std::map<std::uint64_t, std::byte*>& stubs() const noexcept { return _stubs; }

	private:
		std::map<std::uint64_t, std::byte*> _stubs;
		std::string _name;
		release_function _release;
		std::byte* _memory{ nullptr };
		std::uint64_t _capacity{ 0 };
		std::uint64_t _used{ 0 };
		bool _ownBlock{ false };
		bool _executable{ false };
	};

	[[nodiscard]] Trampoline& default_trampoline();

	// From the host's branch pool when it gives memory that can serve (one
	// warning when it cannot), else an own block.
	void prepare_trampoline(std::uint64_t a_size);

	// Before the first stub: a host block whose fill another plugin changed
	// since, or that cannot be written now, gives way to an own block, with
	// one warning.
	void confirm_trampoline();

	namespace detail
	{
		// The part of the address space searched for an own block: within
		// 2 GiB of an address, shrunk to multiples of the granularity.
		struct SearchWindow
		{
			std::uintptr_t lower{ 0 };
			std::uintptr_t upper{ 0 };

			friend constexpr bool operator==(const SearchWindow&, const SearchWindow&) noexcept = default;
		};
		[[nodiscard]] SearchWindow search_window(std::uintptr_t a_address, std::uint64_t a_granularity) noexcept;

		// "{name} => {used}B / {capacity}B ({percent}%)"
		[[nodiscard]] std::string stats_text(std::string_view a_name, std::uint64_t a_used, std::uint64_t a_capacity);

		// What keeps a block the host gave from serving for a_size bytes of
		// stubs (committed and accessible throughout, executable, within reach
		// of the game's code), or nothing.
		[[nodiscard]] std::optional<std::string> host_block_fault(std::uintptr_t a_block, std::uint64_t a_size);

		// prepare_trampoline on a given trampoline and host interface (which may be null).
		void prepare_trampoline(Trampoline& a_trampoline, const TrampolineInterface* a_host, std::uint64_t a_size);
		void confirm_trampoline(Trampoline& a_trampoline);
	}
}
