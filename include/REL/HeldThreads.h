#pragma once

#include <cstddef>
#include <cstdint>

namespace REL
{
	// Every other thread of the process that it can open suspended for as
	// long as this lives; each is resumed exactly once when it ends. A held
	// thread may own the heap's lock or the log's: while one of these lives,
	// allocate nothing and log nothing. It allocates nothing from the heap
	// itself.
	class HeldThreads
	{
	public:
		// a_spared (a thread identifier, or 0) is left running, as this one
		// is. Once GetTickCount64() reaches a_deadline (0: never) before every
		// thread is held, every thread held so far is resumed and timed_out()
		// is true.
		explicit HeldThreads(std::uint32_t a_spared = 0, std::uint64_t a_deadline = 0) noexcept;
		HeldThreads(const HeldThreads&) = delete;
		HeldThreads& operator=(const HeldThreads&) = delete;
		~HeldThreads();

		[[nodiscard]] std::size_t count() const noexcept { return _count; }
		// Threads that run on: their security refuses this process's right
		// to suspend them, or no memory was left to list them.
		[[nodiscard]] std::size_t unheld() const noexcept { return _unheld; }
		[[nodiscard]] bool timed_out() const noexcept { return _timedOut; }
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
		// False once the deadline has passed.
		[[nodiscard]] bool hold_all(std::uint32_t a_spared, std::uint64_t a_deadline) noexcept;
		[[nodiscard]] bool grow() noexcept;
		void set_cursor(void* a_handle) noexcept;
		void release() noexcept;

		Held* _held{ nullptr };
		std::size_t _count{ 0 };
		std::size_t _capacity{ 0 };
		std::size_t _unheld{ 0 };
		bool _timedOut{ false };
		// The last thread handed out that is not held (this one, one that
		// ended, one that cannot be held): the next thread is asked for after
		// it.
		void* _cursor{ nullptr };
	};
}
