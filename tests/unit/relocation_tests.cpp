#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include <windows.h>

#include "REL/Relocation.h"

namespace
{
	constexpr std::size_t kPage = 0x1000;

	// One committed page with a known pattern, then set to a protection.
	class CodePage
	{
	public:
		explicit CodePage(DWORD a_protection) :
			_page(static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)))
		{
			if (_page) {
				for (std::size_t i = 0; i < kPage; ++i) {
					_page[i] = static_cast<std::uint8_t>(i * 7 + 3);
				}
				DWORD old = 0;
				_protected = ::VirtualProtect(_page, kPage, a_protection, &old) != 0;
			}
		}
		CodePage(const CodePage&) = delete;
		CodePage& operator=(const CodePage&) = delete;
		~CodePage()
		{
			if (_page) {
				::VirtualFree(_page, 0, MEM_RELEASE);
			}
		}

		[[nodiscard]] bool ready() const noexcept { return _page && _protected; }
		[[nodiscard]] std::uintptr_t address(std::size_t a_offset = 0) const noexcept
		{
			return reinterpret_cast<std::uintptr_t>(_page) + a_offset;
		}
		[[nodiscard]] std::vector<std::uint8_t> bytes() const { return { _page, _page + kPage }; }
		[[nodiscard]] DWORD protection() const
		{
			MEMORY_BASIC_INFORMATION region{};
			::VirtualQuery(_page, &region, sizeof(region));
			return region.Protect;
		}

	private:
		std::uint8_t* _page;
		bool _protected{ false };
	};

	class CodeWrites : public ::testing::TestWithParam<DWORD>
	{};

	TEST_P(CodeWrites, AFillOfNineBytesChangesExactlyThoseAndRestoresTheProtection)
	{
		CodePage page(GetParam());
		ASSERT_TRUE(page.ready());
		auto expected = page.bytes();
		std::memset(expected.data() + 175, 0x90, 9);

		REL::fill_code_bytes(page.address(175), 0x90, 9);

		EXPECT_EQ(page.bytes(), expected);
		EXPECT_EQ(page.protection(), GetParam());
	}

	TEST_P(CodeWrites, AWriteCopiesExactlyItsBytesAndRestoresTheProtection)
	{
		CodePage page(GetParam());
		ASSERT_TRUE(page.ready());
		constexpr std::array<std::uint8_t, 5> call{ 0xE8, 0x78, 0x56, 0x34, 0x12 };
		auto expected = page.bytes();
		std::memcpy(expected.data() + 203, call.data(), call.size());

		REL::write_code_bytes(page.address(203), call.data(), call.size());

		EXPECT_EQ(page.bytes(), expected);
		EXPECT_EQ(page.protection(), GetParam());
	}

	INSTANTIATE_TEST_SUITE_P(Protections, CodeWrites,
		::testing::Values<DWORD>(PAGE_EXECUTE_READ, PAGE_READONLY, PAGE_EXECUTE_READWRITE, PAGE_READWRITE),
		[](const ::testing::TestParamInfo<DWORD>& a_info) {
			switch (a_info.param) {
			case PAGE_EXECUTE_READ: return std::string("ExecuteRead");
			case PAGE_READONLY: return std::string("ReadOnly");
			case PAGE_EXECUTE_READWRITE: return std::string("ExecuteReadWrite");
			default: return std::string("ReadWrite");
			}
		});

	TEST(CodeWrites, ARefusedProtectionChangeWritesNothingAndReportsNothing)
	{
		// Reserved, never committed: the protection cannot be changed, and
		// a write would fault.
		auto* reserved = ::VirtualAlloc(nullptr, kPage, MEM_RESERVE, PAGE_READWRITE);
		ASSERT_TRUE(reserved);
		const auto address = reinterpret_cast<std::uintptr_t>(reserved);
		constexpr std::uint8_t bytes[5]{ 0xE8, 1, 2, 3, 4 };

		REL::fill_code_bytes(address, 0x90, 9);
		REL::write_code_bytes(address + 16, bytes, sizeof(bytes));

		MEMORY_BASIC_INFORMATION region{};
		ASSERT_NE(::VirtualQuery(reserved, &region, sizeof(region)), 0u);
		EXPECT_EQ(region.State, static_cast<DWORD>(MEM_RESERVE));
		::VirtualFree(reserved, 0, MEM_RELEASE);
	}
}
