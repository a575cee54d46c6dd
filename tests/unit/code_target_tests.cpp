#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <optional>
#include <vector>

#include <windows.h>

#include "REL/CodeTarget.h"

namespace
{
	constexpr std::uintptr_t kPage = 0x1000;

	// Two pages of RWX memory filled with 0xCC, the second made no-access.
	class TwoPages
	{
	public:
		TwoPages() :
			_base(static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, 2 * kPage, MEM_COMMIT | MEM_RESERVE, PAGE_EXECUTE_READWRITE)))
		{
			if (_base) {
				std::memset(_base, 0xCC, 2 * kPage);
				DWORD old = 0;
				::VirtualProtect(_base + kPage, kPage, PAGE_NOACCESS, &old);
			}
		}
		TwoPages(const TwoPages&) = delete;
		TwoPages& operator=(const TwoPages&) = delete;
		~TwoPages()
		{
			if (_base) {
				::VirtualFree(_base, 0, MEM_RELEASE);
			}
		}

		[[nodiscard]] std::uintptr_t address() const noexcept { return reinterpret_cast<std::uintptr_t>(_base); }
		void put(std::uintptr_t a_offset, const std::vector<std::uint8_t>& a_bytes) const
		{
			std::memcpy(_base + a_offset, a_bytes.data(), a_bytes.size());
		}

	private:
		std::uint8_t* _base;
	};

	std::vector<std::uint8_t> le64(std::uint64_t a_value)
	{
		std::vector<std::uint8_t> bytes(8);
		std::memcpy(bytes.data(), &a_value, 8);
		return bytes;
	}

	struct JumpForm
	{
		const char* name;
		std::uintptr_t offset;              // of the jump in the first page
		std::vector<std::uint8_t> bytes;    // written there
		std::uintptr_t pointerOffset;       // where its pointer goes (0: none)
		std::optional<std::int64_t> leads;  // destination minus the first page's address, or the 8-byte pointer's value when >= 2^40
	};

	void PrintTo(const JumpForm& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	constexpr std::int64_t kAbsolute = 0x1122'3344'5566'7788;

	class JumpTarget : public ::testing::TestWithParam<JumpForm>
	{};

	// The forms the owner walk and the site checks follow, each read for its
	// own length, and none read where a byte cannot be read.
	TEST_P(JumpTarget, FollowsEachFormAndNoneThroughUnreadableBytes)
	{
		const auto& c = GetParam();
		const TwoPages pages;
		ASSERT_NE(pages.address(), 0u);
		pages.put(c.offset, c.bytes);
		if (c.pointerOffset) {
			pages.put(c.pointerOffset, le64(kAbsolute));
		}
		const auto target = REL::jump_target(pages.address() + c.offset);
		if (!c.leads) {
			EXPECT_FALSE(target.has_value());
			return;
		}
		ASSERT_TRUE(target.has_value());
		const auto expected = *c.leads == kAbsolute ? static_cast<std::uintptr_t>(kAbsolute) : pages.address() + *c.leads;
		EXPECT_EQ(*target, expected);
	}

	INSTANTIATE_TEST_SUITE_P(Forms, JumpTarget,
		::testing::Values(JumpForm{ "NearRelative", 0x100, { 0xE9, 0x00, 0x02, 0x00, 0x00 }, 0, 0x105 + 0x200 },
			JumpForm{ "ShortBackwards", 0x200, { 0xEB, 0xF0 }, 0, 0x202 - 0x10 },
			JumpForm{ "ThroughAPointerFurtherOn", 0x300, { 0xFF, 0x25, 0x20, 0x00, 0x00, 0x00 }, 0x326, kAbsolute },
			JumpForm{ "ThroughThePointerRightAfter", 0x400, { 0xFF, 0x25, 0x00, 0x00, 0x00, 0x00 }, 0x406, kAbsolute },
			JumpForm{ "ShortInTheLastTwoReadableBytes", kPage - 2, { 0xEB, 0x10 }, 0, kPage + 0x10 },
			JumpForm{ "NearInTheLastFiveReadableBytes", kPage - 5, { 0xE9, 0x00, 0xF0, 0xFF, 0xFF }, 0, kPage - 0x1000 },
			JumpForm{ "PointerBeyondTheReadablePage", 0x500, { 0xFF, 0x25, 0x00, 0x0B, 0x00, 0x00 }, 0, std::nullopt },
			JumpForm{ "CutOffByTheUnreadablePage", kPage - 4, { 0xE9, 0x00, 0x00, 0x00 }, 0, std::nullopt },
			JumpForm{ "ACallIsNoJump", 0x600, { 0xE8, 0x00, 0x00, 0x00, 0x00 }, 0, std::nullopt },
			JumpForm{ "AnIndirectCallIsNoJump", 0x700, { 0xFF, 0x15, 0x00, 0x00, 0x00, 0x00 }, 0x706, std::nullopt }));

	// Windows refuses such a copy; Wine makes it from the page as it lies
	// underneath (the bytes a no-access page holds, zeros where the page was
	// freed). Either way the caller goes on, and never with bytes the page
	// did not hold.
	bool refused_or(const std::uint8_t* a_out, std::size_t a_count, bool a_copied, std::uint8_t a_held)
	{
		if (!a_copied) {
			return true;
		}
		for (std::size_t i = 0; i < a_count; ++i) {
			if (a_out[i] != a_held && a_out[i] != 0) {
				return false;
			}
		}
		return true;
	}

	TEST(ReadMemory, NeverFaultsOnBytesThatCannotBeRead)
	{
		std::uint8_t out[16]{};
		{
			const TwoPages pages;
			ASSERT_NE(pages.address(), 0u);
			pages.put(0x10, { 1, 2, 3, 4 });
			ASSERT_TRUE(REL::read_memory(pages.address() + 0x10, out, 4));
			EXPECT_EQ(out[3], 4);
			const bool noAccess = REL::read_memory(pages.address() + kPage, out, 4);
			EXPECT_TRUE(refused_or(out, 4, noAccess, 0xCC)) << "a no-access page";
			const bool runningInto = REL::read_memory(pages.address() + kPage - 8, out, 16);
			EXPECT_TRUE(refused_or(out, 16, runningInto, 0xCC)) << "a range running into it";
		}
		auto* page = static_cast<std::uint8_t*>(::VirtualAlloc(nullptr, kPage, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE));
		ASSERT_NE(page, nullptr);
		std::memset(page, 0xCC, kPage);
		::VirtualFree(page, 0, MEM_RELEASE);
		std::memset(out, 0x5A, sizeof(out));
		const bool freed = REL::read_memory(reinterpret_cast<std::uintptr_t>(page), out, 4);
		EXPECT_TRUE(refused_or(out, 4, freed, 0xCC)) << "a freed page";
	}
}
