#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>

namespace SFSE
{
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
		void log_stats() const;

		// A 5-byte instruction at a_site with a_opcode, leading to a stub that
		// jumps to a_destination.
		void write_5branch(std::uintptr_t a_site, std::uintptr_t a_destination, std::uint8_t a_opcode);
		// The same with a call; returns the target the call at a_site had before.
		std::uintptr_t replace_call5(std::uintptr_t a_site, std::uintptr_t a_destination);

		[[nodiscard]] const std::string& name() const noexcept { return _name; }
		[[nodiscard]] std::byte* memory() const noexcept { return _memory; }
		[[nodiscard]] std::uint64_t capacity() const noexcept { return _capacity; }
		[[nodiscard]] std::uint64_t used() const noexcept { return _used; }
		[[nodiscard]] const std::map<std::uint64_t, std::byte*>& stubs() const noexcept { return _stubs; }

	private:
		std::map<std::uint64_t, std::byte*> _stubs;
		std::string _name;
		release_function _release;
		std::byte* _memory{ nullptr };
		std::uint64_t _capacity{ 0 };
		std::uint64_t _used{ 0 };
	};

	[[nodiscard]] Trampoline& default_trampoline();

	// From the host's branch pool when it gives memory, else an own block.
	void prepare_trampoline(std::uint64_t a_size);
}
