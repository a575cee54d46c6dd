#pragma once

#include <cstddef>
#include <cstdint>

namespace REL
{
	// Every other thread of the process suspended for as long as this lives;
	// each is resumed exactly once when it ends. A held thread may own the
	// heap's lock or the log's: while one of these lives, allocate nothing
	// and log nothing. It allocates nothing from the heap itself.
	class HeldThreads
	{
	public:
		HeldThreads() noexcept;
		HeldThreads(const HeldThreads&) = delete;
		HeldThreads& operator=(const HeldThreads&) = delete;
		~HeldThreads();

		[[nodiscard]] std::size_t count() const noexcept { return _count; }
		// Where held thread a_index stopped (0 when its context could not be
		// read): each stopped at an instruction boundary.
		[[nodiscard]] std::uintptr_t instruction_pointer(std::size_t a_index) const noexcept;

		struct Held
		{
			void* handle;
			std::uint32_t id;
			std::uintptr_t rip;
		};

	private:
		enum class Pass
		{
			complete,
			list_too_small,
		};

		[[nodiscard]] Pass hold_all() noexcept;
		void release() noexcept;

		Held* _held{ nullptr };
		std::size_t _count{ 0 };
		std::size_t _capacity{ 0 };
		// The last thread handed out that is not held (this one, or one that
		// ended): the next thread is asked for after it.
		void* _cursor{ nullptr };
	};
}
