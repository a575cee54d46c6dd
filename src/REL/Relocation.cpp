#include "REL/Relocation.h"

#include <cstring>
#include <vector>

#include <windows.h>

#include "REL/HeldThreads.h"

namespace REL
{
	namespace
	{
		// Lifts a range to a protection and puts the old one back when it
		// leaves scope. A refused change leaves the range untouched.
		class ScopedProtection
		{
		public:
			ScopedProtection(std::uintptr_t a_address, std::size_t a_count, DWORD a_protection) noexcept :
				_address(reinterpret_cast<void*>(a_address)),
				_count(a_count),
				_changed(::VirtualProtect(_address, _count, a_protection, &_old) != 0)
			{}

			ScopedProtection(const ScopedProtection&) = delete;
			ScopedProtection& operator=(const ScopedProtection&) = delete;

			~ScopedProtection()
			{
				if (_changed) {
					DWORD ignored = 0;
					::VirtualProtect(_address, _count, _old, &ignored);
				}
			}

			[[nodiscard]] explicit operator bool() const noexcept { return _changed; }

		private:
			void* _address;
			std::size_t _count;
			DWORD _old{ 0 };
			bool _changed;
		};

		void flush(std::uintptr_t a_address, std::size_t a_count) noexcept
		{
			::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<const void*>(a_address), a_count);
		}
	}

	// A held thread stopped at an instruction boundary. A thread there inside
	// a range being written is sound for the writes made here: a 5-byte
	// branch replaces one instruction of the same length, so no boundary lies
	// inside it, and a fill with one-byte no-operations keeps every boundary
	// of the old bytes a boundary of the new ones, from which the thread runs
	// no-operations to the range's end.
	void write_code(std::span<const CodeWrite> a_writes, std::span<const CodeRange> a_alsoFlush)
	{
		const HeldThreads held;
		for (const auto& write : a_writes) {
			if (const ScopedProtection writable{ write.address, write.count, PAGE_EXECUTE_READWRITE }) {
				std::memcpy(reinterpret_cast<void*>(write.address), write.bytes, write.count);
			}
			flush(write.address, write.count);
		}
		for (const auto& range : a_alsoFlush) {
			flush(range.address, range.count);
		}
	}

	void write_code_bytes(std::uintptr_t a_address, const void* a_bytes, std::size_t a_count)
	{
		const CodeWrite write{ a_address, a_bytes, a_count };
		write_code({ &write, 1 });
	}

	void fill_code_bytes(std::uintptr_t a_address, std::uint8_t a_value, std::size_t a_count)
	{
		const std::vector<std::uint8_t> bytes(a_count, a_value);
		write_code_bytes(a_address, bytes.data(), a_count);
	}
}
