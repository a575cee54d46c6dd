#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include <windows.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/spdlog.h>

#include "REL/Module.h"
#include "SFSE/Interfaces.h"
#include "SFSE/Trampoline.h"
#include "support/log_capture.h"

namespace
{
	using SFSE::Trampoline;
	using test::LogCapture;

	constexpr std::uint64_t kReach = 0x80000000;

	std::uint64_t granularity()
	{
		SYSTEM_INFO info{};
		::GetSystemInfo(&info);
		return info.dwAllocationGranularity;
	}

	MEMORY_BASIC_INFORMATION query(std::uintptr_t a_address)
	{
		MEMORY_BASIC_INFORMATION region{};
		EXPECT_NE(::VirtualQuery(reinterpret_cast<LPCVOID>(a_address), &region, sizeof(region)), 0u);
		return region;
	}

	std::uintptr_t address_of(const void* a_pointer) { return reinterpret_cast<std::uintptr_t>(a_pointer); }

	// Memory of our own, committed RWX, optionally at an exact address.
	class Region
	{
	public:
		explicit Region(std::size_t a_size, std::uintptr_t a_at = 0, DWORD a_type = MEM_COMMIT | MEM_RESERVE) :
			_base(static_cast<std::byte*>(::VirtualAlloc(reinterpret_cast<LPVOID>(a_at), a_size, a_type, PAGE_EXECUTE_READWRITE)))
		{}
		Region(const Region&) = delete;
		Region& operator=(const Region&) = delete;
		~Region()
		{
			if (_base) {
				::VirtualFree(_base, 0, MEM_RELEASE);
			}
		}

		[[nodiscard]] std::byte* get() const noexcept { return _base; }
		[[nodiscard]] std::uintptr_t address() const noexcept { return address_of(_base); }

	private:
		std::byte* _base;
	};

	// In a death test's child: every log line goes to standard error, where
	// the parent matches it, followed by whatever the probe tells.
	class EchoSink : public spdlog::sinks::base_sink<std::mutex>
	{
	public:
		explicit EchoSink(std::function<std::string()> a_probe) :
			_probe(std::move(a_probe))
		{}

	protected:
		void sink_it_(const spdlog::details::log_msg& a_msg) override
		{
			const std::string payload(a_msg.payload.data(), a_msg.payload.size());
			std::fprintf(stderr, "%s %s\n", payload.c_str(), _probe ? _probe().c_str() : "");
			std::fflush(stderr);
		}
		void flush_() override {}

	private:
		std::function<std::string()> _probe;
	};

	void log_to_stderr(std::function<std::string()> a_probe = {})
	{
		spdlog::set_default_logger(std::make_shared<spdlog::logger>("echo", std::make_shared<EchoSink>(std::move(a_probe))));
	}

	std::string hex(const std::byte* a_bytes, std::size_t a_count)
	{
		std::string text;
		for (std::size_t i = 0; i < a_count; ++i) {
			text += fmt::format("{}{:02X}", i ? " " : "", static_cast<unsigned>(a_bytes[i]));
		}
		return text;
	}

	bool all_cc(const std::byte* a_bytes, std::size_t a_count)
	{
		return std::all_of(a_bytes, a_bytes + a_count, [](std::byte a_b) { return a_b == std::byte{ 0xCC }; });
	}

	std::int32_t read_i32(std::uintptr_t a_address)
	{
		std::int32_t value = 0;
		std::memcpy(&value, reinterpret_cast<const void*>(a_address), sizeof(value));
		return value;
	}

	std::uint64_t read_u64(std::uintptr_t a_address)
	{
		std::uint64_t value = 0;
		std::memcpy(&value, reinterpret_cast<const void*>(a_address), sizeof(value));
		return value;
	}

	// The stub's bytes: FF 25 00000000 and the destination.
	void expect_stub(std::uintptr_t a_stub, std::uintptr_t a_destination)
	{
		const auto* bytes = reinterpret_cast<const std::uint8_t*>(a_stub);
		EXPECT_EQ(bytes[0], 0xFF);
		EXPECT_EQ(bytes[1], 0x25);
		EXPECT_EQ(read_i32(a_stub + 2), 0);
		EXPECT_EQ(read_u64(a_stub + 6), a_destination);
	}

	// --- the search window -------------------------------------------------

	struct WindowCase
	{
		const char* what;
		std::uintptr_t address;
		std::uint64_t granularity;
		SFSE::detail::SearchWindow expected;
	};

	void PrintTo(const WindowCase& a_case, std::ostream* a_os) { *a_os << a_case.what; }

	class SearchWindow : public ::testing::TestWithParam<WindowCase>
	{};

	TEST_P(SearchWindow, ReachesTwoGibibytesEachWayShrunkToTheGranularity)
	{
		const auto& c = GetParam();
		EXPECT_EQ(SFSE::detail::search_window(c.address, c.granularity), c.expected)
			<< std::hex << SFSE::detail::search_window(c.address, c.granularity).lower << " "
			<< SFSE::detail::search_window(c.address, c.granularity).upper;
	}

	INSTANTIATE_TEST_SUITE_P(Addresses, SearchWindow,
		::testing::Values(WindowCase{ "zero", 0, 0x10000, { 0, 0x80000000 } },
			WindowCase{ "below 2 GiB", 0x7FFFFFFF, 0x10000, { 0, 0xFFFF0000 } },
			WindowCase{ "at 2 GiB", 0x80000000, 0x10000, { 0, 0x100000000 } },
			WindowCase{ "one above 2 GiB rounds the lower bound up", 0x80000001, 0x10000, { 0x10000, 0x100000000 } },
			WindowCase{ "middle", 0x1'2345'6789, 0x10000, { 0xA346'0000, 0x1'A345'0000 } },
			WindowCase{ "middle, on boundaries", 0x1'4000'0000, 0x10000, { 0xC000'0000, 0x1'C000'0000 } },
			WindowCase{ "another granularity", 0x1'2345'6789, 0x1000, { 0xA345'7000, 0x1'A345'6000 } },
			WindowCase{ "just below the top limit", 0xFFFF'FFFF'7FFF'FFFE, 0x10000, { 0xFFFF'FFFF'0000'0000, 0xFFFF'FFFF'FFFF'0000 } },
			WindowCase{ "at the top limit", 0xFFFF'FFFF'7FFF'FFFF, 0x10000, { 0xFFFF'FFFF'0000'0000, 0xFFFF'FFFF'FFFF'FFFF } },
			WindowCase{ "the top", 0xFFFF'FFFF'FFFF'FFFF, 0x10000, { 0xFFFF'FFFF'8000'0000, 0xFFFF'FFFF'FFFF'FFFF } },
			WindowCase{ "granularity 0 rounds to 0", 0x1'2345'6789, 0, { 0, 0 } }));

	// --- the search for free memory ------------------------------------------

	// Two reservations around a free gap whose part above its first
	// granularity boundary is exactly one granularity:
	//   [base, base+page) reserved | free | [base+2g, base+8g) reserved
	class FreeGap : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			_g = granularity();
			// Find room for the layout, then give it back and rebuild it.
			{
				Region probe(8 * _g, 0, MEM_RESERVE);
				ASSERT_TRUE(probe.get());
				_base = probe.address();
			}
			_below = std::make_unique<Region>(0x1000, _base, MEM_RESERVE);
			_above = std::make_unique<Region>(6 * _g, _base + 2 * _g, MEM_RESERVE);
			ASSERT_EQ(_below->address(), _base);
			ASSERT_EQ(_above->address(), _base + 2 * _g);
			const auto gap = query(_base + 0x1000);
			ASSERT_EQ(gap.State, static_cast<DWORD>(MEM_FREE));
			ASSERT_EQ(address_of(gap.BaseAddress), _base + 0x1000);
			ASSERT_EQ(address_of(gap.BaseAddress) + gap.RegionSize, _base + 2 * _g);
		}

		// An address whose window starts at the first reservation.
		[[nodiscard]] std::uintptr_t near_address() const { return _base + kReach; }

		std::uint64_t _g{ 0 };
		std::uintptr_t _base{ 0 };
		std::unique_ptr<Region> _below;
		std::unique_ptr<Region> _above;
	};

	TEST_F(FreeGap, AGapOfExactlyTheSizeAboveItsBoundaryIsTakenAtTheBoundary)
	{
		auto* block = Trampoline::do_create(_g, near_address());
		ASSERT_EQ(address_of(block), _base + _g);
		const auto region = query(address_of(block));
		EXPECT_EQ(region.State, static_cast<DWORD>(MEM_COMMIT));
		// Writable for its stubs, and executable only once they are written.
		EXPECT_EQ(region.Protect, static_cast<DWORD>(PAGE_READWRITE));
		::VirtualFree(block, 0, MEM_RELEASE);
	}

	TEST_F(FreeGap, AGapOneByteTooSmallAboveItsBoundaryIsPassedOver)
	{
		auto* block = Trampoline::do_create(_g + 1, near_address());
		EXPECT_NE(address_of(block), _base + _g);
		if (block) {
			// Taken further up, beyond the second reservation.
			EXPECT_GE(address_of(block), _base + 8 * _g);
			::VirtualFree(block, 0, MEM_RELEASE);
		}
	}

	TEST(TrampolineSearch, AFailedQueryIsLoggedAndGivesNoBlock)
	{
		LogCapture log;
		// Kernel space: VirtualQuery refuses the window's first address.
		EXPECT_EQ(Trampoline::do_create(32, 0xFFFF'8000'0000'0000), nullptr);
		const auto lines = log.lines();
		ASSERT_EQ(lines.size(), 1u);
		EXPECT_TRUE(std::regex_match(lines[0], std::regex("E VirtualQuery failed with code: 0x[0-9A-F]{8}"))) << lines[0];
	}

	// --- own and host blocks -------------------------------------------------

	TEST(TrampolineMemory, AnOwnBlockLiesAtABoundaryWithinReachAndIsFreedOnReset)
	{
		Region site(0x1000);
		ASSERT_TRUE(site.get());

		Trampoline trampoline{ "Test" };
		trampoline.create(32, site.address());
		const auto block = address_of(trampoline.memory());
		ASSERT_NE(block, 0u);
		EXPECT_EQ(block % granularity(), 0u);
		const auto window = SFSE::detail::search_window(site.address(), granularity());
		EXPECT_GE(block, window.lower);
		EXPECT_LT(block, window.upper);
		EXPECT_EQ(trampoline.capacity(), 32u);
		EXPECT_EQ(trampoline.used(), 0u);
		EXPECT_TRUE(all_cc(trampoline.memory(), 32));

		trampoline.reset_memory();
		EXPECT_EQ(trampoline.memory(), nullptr);
		EXPECT_EQ(trampoline.capacity(), 0u);
		EXPECT_EQ(query(block).State, static_cast<DWORD>(MEM_FREE));
	}

	TEST(TrampolineMemory, NoFreeMemoryInReachIsAFatalReport)
	{
		EXPECT_EXIT(
			{
				log_to_stderr();
				Trampoline trampoline{ "Test" };
				trampoline.create(32, 0xFFFF'8000'0000'0000);
			},
			::testing::ExitedWithCode(1), "failed to create trampoline");
	}

	// Free memory within reach of this program's code, where a host's
	// branch pool would lie.
	std::uintptr_t free_near_code(std::size_t a_size)
	{
		const auto& text = REL::game_module().section(REL::SectionKind::text_exec);
		auto* block = Trampoline::do_create(a_size, text.address + text.size);
		EXPECT_NE(block, nullptr);
		::VirtualFree(block, 0, MEM_RELEASE);
		return address_of(block);
	}

	Region* g_hostPool = nullptr;
	int g_hostCalls = 0;

	void* host_allocate(SFSE::PluginHandle_t, std::uint64_t a_size)
	{
		++g_hostCalls;
		return a_size <= 0x1000 ? g_hostPool->get() : nullptr;
	}

	TEST(TrampolineMemory, AHostBlockIsTakenAsItIsFilledAndNeverFreed)
	{
		Region pool(0x1000, free_near_code(0x1000));
		ASSERT_TRUE(pool.get());
		std::memset(pool.get(), 0x5A, 0x1000);
		g_hostPool = &pool;
		g_hostCalls = 0;
		const SFSE::TrampolineInterface host{ .version = 1, .allocateTrampolineMemory = host_allocate };

		{
			Trampoline trampoline{ "Test" };
			SFSE::detail::prepare_trampoline(trampoline, &host, 32);
			EXPECT_EQ(g_hostCalls, 1);
			EXPECT_EQ(trampoline.memory(), pool.get());
			EXPECT_EQ(trampoline.capacity(), 32u);
			EXPECT_TRUE(all_cc(pool.get(), 32));
			// Only the block asked for is filled.
			EXPECT_EQ(pool.get()[32], std::byte{ 0x5A });

			trampoline.reset_memory();
			EXPECT_EQ(query(pool.address()).State, static_cast<DWORD>(MEM_COMMIT));
			SFSE::detail::prepare_trampoline(trampoline, &host, 32);
		}
		// Destroyed with the host's block attached: still the host's.
		EXPECT_EQ(query(pool.address()).State, static_cast<DWORD>(MEM_COMMIT));
		EXPECT_TRUE(all_cc(pool.get(), 32));
		g_hostPool = nullptr;
	}

	TEST(TrampolineMemory, AttachingASecondBlockGivesTheFirstBackAndForgetsItsStubs)
	{
		Region site(0x1000);
		ASSERT_TRUE(site.get());
		Trampoline trampoline{ "Test" };
		trampoline.create(32, site.address());
		const auto first = address_of(trampoline.memory());
		trampoline.write_5branch(site.address(), 0x1234, 0xE8);
		ASSERT_EQ(trampoline.stubs().size(), 1u);

		std::array<std::byte, 32> second{};
		trampoline.attach_memory(second.data(), second.size(), {});
		EXPECT_EQ(query(first).State, static_cast<DWORD>(MEM_FREE));
		EXPECT_TRUE(trampoline.stubs().empty());
		EXPECT_EQ(trampoline.used(), 0u);
		EXPECT_TRUE(all_cc(second.data(), second.size()));
		trampoline.reset_memory();
	}

	// --- allocation and its log ----------------------------------------------

	struct StatsCase
	{
		std::uint64_t used;
		std::uint64_t capacity;
		const char* expected;
	};

	void PrintTo(const StatsCase& a_case, std::ostream* a_os) { *a_os << a_case.expected; }

	class StatsText : public ::testing::TestWithParam<StatsCase>
	{};

	TEST_P(StatsText, ShowsNameUsedCapacityAndAZeroPaddedPercentage)
	{
		const auto& c = GetParam();
		EXPECT_EQ(SFSE::detail::stats_text("Default Trampoline", c.used, c.capacity), c.expected);
	}

	INSTANTIATE_TEST_SUITE_P(Levels, StatsText,
		::testing::Values(StatsCase{ 0, 32, "Default Trampoline => 0B / 32B (00.00%)" },
			StatsCase{ 14, 32, "Default Trampoline => 14B / 32B (43.75%)" },
			StatsCase{ 28, 32, "Default Trampoline => 28B / 32B (87.50%)" },
			StatsCase{ 32, 32, "Default Trampoline => 32B / 32B (100.00%)" }, StatsCase{ 1, 3, "Default Trampoline => 1B / 3B (33.33%)" }));

	TEST(TrampolineAllocation, PiecesFollowEachOtherAndExactlyWhatIsLeftSucceeds)
	{
		std::array<std::byte, 32> block{};
		Trampoline trampoline{ "Test" };
		trampoline.attach_memory(block.data(), block.size(), {});
		EXPECT_EQ(trampoline.do_allocate(14), block.data());
		EXPECT_EQ(trampoline.do_allocate(18), block.data() + 14);
		EXPECT_EQ(trampoline.used(), trampoline.capacity());
		EXPECT_EQ(trampoline.do_allocate(0), block.data() + 32);
		trampoline.reset_memory();
	}

	TEST(TrampolineAllocation, OneByteMoreThanWhatIsLeftIsAFatalReport)
	{
		using Block = std::array<std::byte, 32>;
		EXPECT_EXIT(
			{
				log_to_stderr();
				Block block{};
				Trampoline trampoline{ "Test" };
				trampoline.attach_memory(block.data(), block.size(), {});
				(void)trampoline.do_allocate(14);
				(void)trampoline.do_allocate(19);
			},
			::testing::ExitedWithCode(1), "Failed to handle allocation request");
	}

	TEST(TrampolineAllocation, TheFillLevelIsLoggedAtDebugAfterAttachingAndAfterEachNewStub)
	{
		Region site(0x1000);
		ASSERT_TRUE(site.get());
		Trampoline trampoline{ "Default Trampoline" };
		LogCapture log;
		trampoline.create(32, site.address());
		trampoline.write_5branch(site.address(), 0x1000, 0xE8);
		trampoline.write_5branch(site.address() + 5, 0x2000, 0xE8);
		trampoline.write_5branch(site.address() + 10, 0x1000, 0xE8);
		EXPECT_EQ(log.lines(),
			(std::vector<std::string>{
				"D Default Trampoline => 0B / 32B (00.00%)",
				"D Default Trampoline => 14B / 32B (43.75%)",
				"D Default Trampoline => 28B / 32B (87.50%)",
			}));
	}

	// --- branches --------------------------------------------------------------

	// Sites in RWX memory and a trampoline near them.
	class Branches : public ::testing::Test
	{
	protected:
		void SetUp() override
		{
			ASSERT_TRUE(_code.get());
			std::memset(_code.get(), 0x90, 0x1000);
			_trampoline.create(32, _code.address());
		}

		[[nodiscard]] std::uintptr_t site(std::size_t a_offset) const { return _code.address() + a_offset; }
		[[nodiscard]] std::uintptr_t branch_target(std::uintptr_t a_site) const
		{
			return a_site + 5 + static_cast<std::int64_t>(read_i32(a_site + 1));
		}

		Region _code{ 0x1000 };
		Trampoline _trampoline{ "Test" };
	};

	TEST_F(Branches, ASiteLeadsToAStubThatJumpsToTheDestination)
	{
		_trampoline.write_5branch(site(0x10), 0x1122'3344'5566'7788, 0xE9);
		EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(site(0x10)), 0xE9);
		const auto stub = branch_target(site(0x10));
		EXPECT_EQ(stub, address_of(_trampoline.memory()));
		expect_stub(stub, 0x1122'3344'5566'7788);
		// Only the five site bytes change.
		EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(site(0x0F)), 0x90);
		EXPECT_EQ(*reinterpret_cast<const std::uint8_t*>(site(0x15)), 0x90);
		// The rest of the block still traps.
		EXPECT_TRUE(all_cc(_trampoline.memory() + 14, 18));
	}

	TEST_F(Branches, TwoSitesToOneDestinationShareOneStubCountedOnce)
	{
		_trampoline.write_5branch(site(0x10), 0xAAAA, 0xE8);
		_trampoline.write_5branch(site(0x40), 0xAAAA, 0xE8);
		EXPECT_EQ(_trampoline.used(), 14u);
		EXPECT_EQ(_trampoline.stubs().size(), 1u);
		EXPECT_EQ(branch_target(site(0x10)), branch_target(site(0x40)));

		_trampoline.write_5branch(site(0x80), 0xBBBB, 0xE8);
		EXPECT_EQ(_trampoline.used(), 28u);
		EXPECT_EQ(branch_target(site(0x80)), address_of(_trampoline.memory()) + 14);
		expect_stub(branch_target(site(0x80)), 0xBBBB);
		expect_stub(branch_target(site(0x10)), 0xAAAA);
	}

	struct OldCallCase
	{
		const char* what;
		std::int32_t displacement;
	};

	void PrintTo(const OldCallCase& a_case, std::ostream* a_os) { *a_os << a_case.what; }

	class ReplaceCall : public Branches, public ::testing::WithParamInterface<OldCallCase>
	{};

	TEST_P(ReplaceCall, ThePreviousTargetIsReadSignExtendedBeforeTheSiteIsWritten)
	{
		const auto at = site(0x100);
		const auto displacement = GetParam().displacement;
		*reinterpret_cast<std::uint8_t*>(at) = 0xE8;
		std::memcpy(reinterpret_cast<void*>(at + 1), &displacement, 4);

		const auto previous = _trampoline.replace_call5(at, 0xCAFE);
		// Sign-extended: a backward call lands below the site.
		EXPECT_EQ(static_cast<std::int64_t>(previous - at), 5 + static_cast<std::int64_t>(displacement));
		EXPECT_EQ(branch_target(at), address_of(_trampoline.memory()));
		expect_stub(branch_target(at), 0xCAFE);
	}

	INSTANTIATE_TEST_SUITE_P(OldCalls, ReplaceCall,
		::testing::Values(OldCallCase{ "backwards", -0x19 }, OldCallCase{ "the farthest back", INT32_MIN },
			OldCallCase{ "forwards", 0x100 }, OldCallCase{ "the farthest forward", INT32_MAX },
			OldCallCase{ "onto the next instruction", 0 }));

	TEST(RefusedProtection, TheSiteStaysAsItWasWhileTheStubIsWrittenAndRecorded)
	{
		// Reserved, never committed: no protection change is possible.
		Region reserved(0x1000, 0, MEM_RESERVE);
		ASSERT_TRUE(reserved.get());
		Trampoline trampoline{ "Test" };
		trampoline.create(32, reserved.address());

		trampoline.write_5branch(reserved.address() + 0x10, 0xD00D, 0xE8);

		EXPECT_EQ(query(reserved.address()).State, static_cast<DWORD>(MEM_RESERVE));
		ASSERT_EQ(trampoline.stubs().count(0xD00D), 1u);
		EXPECT_EQ(trampoline.stubs().at(0xD00D), trampoline.memory());
		EXPECT_EQ(trampoline.used(), 14u);
		expect_stub(address_of(trampoline.memory()), 0xD00D);
	}

	// --- the reach of a 5-byte branch ------------------------------------------

	// A site page and stub memory at exact distances from it.
	struct Reach
	{
		const char* what;
		std::int64_t displacement;  // stub minus the site's end
		bool accepted;
	};

	void PrintTo(const Reach& a_case, std::ostream* a_os) { *a_os << a_case.what; }

	class BranchReach : public ::testing::TestWithParam<Reach>
	{
	protected:
		void SetUp() override
		{
			const auto g = granularity();
			// Look for a site page with free room 2 GiB on either side.
			for (std::uintptr_t base = 0x2'0000'0000; base < 0x7000'0000'0000 && !_stubs; base += 0x1'0000'0000) {
				_site = std::make_unique<Region>(0x1000, base);
				if (_site->address() != base) {
					_site.reset();
					continue;
				}
				_siteAddress = base + 0x800;
				_stubAddress = _siteAddress + 5 + GetParam().displacement;
				const auto stubBase = _stubAddress / g * g;
				_stubs = std::make_unique<Region>(_stubAddress + 32 - stubBase, stubBase);
				if (_stubs->address() != stubBase) {
					_stubs.reset();
					_site.reset();
				}
			}
			ASSERT_TRUE(_stubs) << "no room for the layout";
			std::memcpy(reinterpret_cast<void*>(_siteAddress), kOldSite, 5);
		}

		static constexpr std::uint8_t kOldSite[5]{ 0xE8, 0x11, 0x22, 0x33, 0x44 };

		std::unique_ptr<Region> _site;
		std::unique_ptr<Region> _stubs;
		std::uintptr_t _siteAddress{ 0 };
		std::uintptr_t _stubAddress{ 0 };
	};

	TEST_P(BranchReach, AStubBeyondASignedThirtyTwoBitDisplacementIsAFatalReportBeforeTheSiteIsTouched)
	{
		const auto site = _siteAddress;
		Trampoline trampoline{ "Test" };
		trampoline.attach_memory(reinterpret_cast<std::byte*>(_stubAddress), 14, {});

		if (GetParam().accepted) {
			trampoline.write_5branch(site, 0xF00D, 0xE8);
			EXPECT_EQ(read_i32(site + 1), GetParam().displacement);
			expect_stub(_stubAddress, 0xF00D);
		} else {
			EXPECT_EXIT(
				{
					log_to_stderr([site] { return "site: " + hex(reinterpret_cast<const std::byte*>(site), 5); });
					trampoline.write_5branch(site, 0xF00D, 0xE8);
				},
				::testing::ExitedWithCode(1), "displacement is out of range site: E8 11 22 33 44");
		}
	}

	INSTANTIATE_TEST_SUITE_P(Limits, BranchReach,
		::testing::Values(Reach{ "the farthest forward", 0x7FFF'FFFF, true }, Reach{ "the farthest back", -0x8000'0000LL, true },
			Reach{ "one byte too far forward", 0x8000'0000LL, false }, Reach{ "one byte too far back", -0x8000'0001LL, false }));

	// --- a patched call, executed ------------------------------------------------

	extern "C" __attribute__((noinline)) int replacement_function() { return 42; }

	TEST(PatchedCall, ReachesTheDestinationThroughTheStub)
	{
		Region code(0x1000);
		ASSERT_TRUE(code.get());
		auto* bytes = reinterpret_cast<std::uint8_t*>(code.get());
		// +0x00: mov eax, 1; ret                      the game's callee
		constexpr std::uint8_t callee[]{ 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3 };
		// +0x10: sub rsp, 28h; call +0x00; add rsp, 28h; ret
		constexpr std::uint8_t caller[]{ 0x48, 0x83, 0xEC, 0x28, 0xE8, 0xE7, 0xFF, 0xFF, 0xFF, 0x48, 0x83, 0xC4, 0x28, 0xC3 };
		std::memcpy(bytes, callee, sizeof(callee));
		std::memcpy(bytes + 0x10, caller, sizeof(caller));
		using function = int (*)();
		const auto call = reinterpret_cast<function>(code.address() + 0x10);
		ASSERT_EQ(call(), 1);

		Trampoline trampoline{ "Test" };
		trampoline.create(32, code.address());
		const auto previous
			= trampoline.replace_call5(code.address() + 0x14, address_of(reinterpret_cast<const void*>(&replacement_function)));

		EXPECT_EQ(previous, code.address());
		EXPECT_EQ(call(), 42);
		EXPECT_EQ(reinterpret_cast<function>(previous)(), 1);
	}

	// No memory of our own is writable and executable at once: the own block
	// turns execute-read before the first site leads to it, and a later stub
	// is written while no thread can run, the earlier one still working.
	TEST(PatchedCall, AnOwnBlockIsExecuteReadOnceASiteLeadsToItAndStaysSo)
	{
		Region code(0x1000);
		ASSERT_TRUE(code.get());
		auto* bytes = reinterpret_cast<std::uint8_t*>(code.get());
		// +0x00: mov eax, 1; ret; +0x10 and +0x20: call +0x00; ret
		constexpr std::uint8_t callee[]{ 0xB8, 0x01, 0x00, 0x00, 0x00, 0xC3 };
		std::memcpy(bytes, callee, sizeof(callee));
		for (const std::uintptr_t at : { 0x10, 0x20 }) {
			const auto displacement = static_cast<std::int32_t>(-static_cast<std::int64_t>(at + 5));
			bytes[at] = 0xE8;
			std::memcpy(bytes + at + 1, &displacement, 4);
			bytes[at + 5] = 0xC3;
		}
		using function = int (*)();
		const auto first = reinterpret_cast<function>(code.address() + 0x10);
		const auto second = reinterpret_cast<function>(code.address() + 0x20);

		Trampoline trampoline{ "Test" };
		trampoline.create(32, code.address());
		EXPECT_EQ(query(address_of(trampoline.memory())).Protect, static_cast<DWORD>(PAGE_READWRITE));
		trampoline.replace_call5(code.address() + 0x10, address_of(reinterpret_cast<const void*>(&replacement_function)));
		EXPECT_EQ(query(address_of(trampoline.memory())).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
		EXPECT_EQ(first(), 42);

		trampoline.write_5branch(code.address() + 0x20, address_of(code.get()), 0xE8);
		EXPECT_EQ(query(address_of(trampoline.memory())).Protect, static_cast<DWORD>(PAGE_EXECUTE_READ));
		EXPECT_EQ(trampoline.used(), 28u);
		EXPECT_EQ(first(), 42);
		EXPECT_EQ(second(), 1);
	}

	class HostProtection : public ::testing::TestWithParam<DWORD>
	{};

	// The host's memory is the host's: its protection stays as given, also
	// execute-read (a neighbour's stub shares the page and its plugin put the
	// page back), while the fill and the stub are written into it.
	TEST_P(HostProtection, StaysAsGivenWhileTheFillAndTheStubGoIn)
	{
		// A code page, and the host's pool on the page after it.
		Region code(0x2000);
		ASSERT_TRUE(code.get());
		const auto pool = code.address() + 0x1000;
		DWORD old = 0;
		ASSERT_TRUE(::VirtualProtect(reinterpret_cast<void*>(pool), 0x1000, GetParam(), &old));
		Trampoline trampoline{ "Test" };
		trampoline.attach_memory(reinterpret_cast<std::byte*>(pool), 32, {});
		EXPECT_EQ(query(pool).Protect, GetParam());
		EXPECT_TRUE(trampoline.fill_intact());
		trampoline.write_5branch(code.address() + 0x10, 0xF00D, 0xE8);
		EXPECT_EQ(query(pool).Protect, GetParam());
		expect_stub(pool, 0xF00D);
	}

	INSTANTIATE_TEST_SUITE_P(Protections, HostProtection, ::testing::Values(DWORD{ PAGE_EXECUTE_READWRITE }, DWORD{ PAGE_EXECUTE_READ }));
}
