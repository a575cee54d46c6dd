#include "REL/Relocation.h"

#include <cstring>

#include <windows.h>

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
	}

	void write_code_bytes(std::uintptr_t a_address, const void* a_bytes, std::size_t a_count)
	{
		if (const ScopedProtection writable{ a_address, a_count, PAGE_EXECUTE_READWRITE }) {
			std::memcpy(reinterpret_cast<void*>(a_address), a_bytes, a_count);
		}
	}

	void fill_code_bytes(std::uintptr_t a_address, std::uint8_t a_value, std::size_t a_count)
	{
		if (const ScopedProtection writable{ a_address, a_count, PAGE_EXECUTE_READWRITE }) {
			std::memset(reinterpret_cast<void*>(a_address), a_value, a_count);
		}
	}
}
