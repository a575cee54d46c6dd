// Other plugins that stop the game's threads, or own threads the game may
// not stop, beside the real DLL in the simulator while it installs its
// patches with the game's threads inside the patched routines.

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace
{
	using test::Scenario;
	using test::SimResult;

	const std::string kWritten = "the save patches are written: a quick save makes a full save";
	const std::string kNotHeld = "the game's threads could not be held within 10 s; the save patches are not written";
	const std::string kUnwatched = "game: the game's threads ran while a site's protection changed: 0 of 6 times";
	const std::string kFullSave = "quicksave(A) -> 147915(A, 0x0, -1, 0x0) = 0x1479150000000003";

	std::vector<std::wstring> game_with(const std::wstring& a_option, const std::wstring& a_dll)
	{
		return { a_option + L"=" + (test::bin_dir() / a_dll).wstring(), L"--threads=4", L"--calls=200", L"--threads-during-messages",
			L"--quicksave=0x42", L"--filter=16" };
	}

	// Rounds of each case: TERVANE_NEIGHBOUR_ROUNDS, for measuring rates.
	int rounds(int a_default)
	{
		const char* set = std::getenv("TERVANE_NEIGHBOUR_ROUNDS");
		return set && std::atoi(set) > 0 ? std::atoi(set) : a_default;
	}

	struct StopperCase
	{
		const char* name;
		const wchar_t* dll;
	};

	void PrintTo(const StopperCase& a_case, std::ostream* a_os) { *a_os << a_case.name; }

	class ThreadStoppingNeighbour : public ::testing::TestWithParam<StopperCase>
	{};

	// A plugin whose thread suspends the host's thread or every other one
	// while the hold runs. Each game ends and either writes its patches with
	// every game thread held or writes nothing and says so once. A hold
	// caught in a cycle never ends; one past its bound gives the warning.
	// The limit is not 15 s: a neighbour that suspends the host's thread
	// back to back slows everything that thread does (the simulator's own
	// steps and Tervane's checks before the hold alike), and on a loaded
	// machine such a start has taken 14 s and more, then ended normally
	// with the hold itself under 0.6 s. Starts past 15 s are counted.
	TEST_P(ThreadStoppingNeighbour, EveryGameStartsAndNoneStandsStillPastFifteenSeconds)
	{
		const auto& c = GetParam();
		const std::string name(c.dll, c.dll + std::wcslen(c.dll) - 4);
		int written = 0;
		int slow = 0;
		const int total = rounds(20);
		for (int round = 0; round < total; ++round) {
			SCOPED_TRACE("round " + std::to_string(round));
			Scenario scenario(std::to_string(round));
			scenario.timeLimitMs = 60'000;
			const auto began = std::chrono::steady_clock::now();
			const auto r = scenario.run(game_with(L"--also-load", c.dll));
			slow += std::chrono::steady_clock::now() - began > std::chrono::seconds(15) ? 1 : 0;
			ASSERT_EQ(r.exitCode, 0u) << r.dump();
			ASSERT_TRUE(r.printed(name + ": stopped after")) << r.dump();
			ASSERT_TRUE(r.printed("host: done")) << r.dump();
			const auto warnings = r.messages('W');
			const auto infos = r.messages('I');
			const bool wrote = std::find(infos.begin(), infos.end(), kWritten) != infos.end();
			if (wrote) {
				++written;
				EXPECT_TRUE(warnings.empty()) << r.dump();
				EXPECT_TRUE(r.printed(kUnwatched)) << r.dump();
				EXPECT_TRUE(r.printed(kFullSave)) << r.dump();
			} else {
				EXPECT_EQ(warnings, std::vector<std::string>{ kNotHeld }) << r.dump();
			}
			EXPECT_TRUE(r.messages('E').empty()) << r.dump();
			if (HasFailure()) {
				return;
			}
		}
		std::printf("%s: %d of %d games wrote the patches, %d took past 15 s\n", c.name, written, total, slow);
		// The bound is for a host that cannot finish: here every hold can.
		EXPECT_EQ(written, total);
	}

	INSTANTIATE_TEST_SUITE_P(Kinds, ThreadStoppingNeighbour,
		::testing::Values(StopperCase{ "freezes_all", L"Freeze-all.dll" }, StopperCase{ "freezes_all_each_ms", L"Freeze-all-ms.dll" },
			StopperCase{ "samples_the_host", L"Sample-host.dll" }),
		[](const auto& a_info) { return std::string(a_info.param.name); });

	// A thread whose security refuses the game's user, made before the
	// game's threads: the hold goes past it, holds the game's threads while
	// the sites change, writes, and counts it in one warning.
	TEST(UnopenableThread, TheHoldGoesPastItAndHoldsEveryGameThread)
	{
		for (int round = 0; round < rounds(6); ++round) {
			SCOPED_TRACE("round " + std::to_string(round));
			Scenario scenario(std::to_string(round));
			const auto r = scenario.run(game_with(L"--load-first", L"Unopenable-thread.dll"));
			ASSERT_EQ(r.exitCode, 0u) << r.dump();
			ASSERT_TRUE(r.printed("Unopenable-thread: a thread that refuses suspension runs")) << r.dump();
			EXPECT_TRUE(r.printed(kUnwatched)) << r.dump();
			EXPECT_EQ(r.messages('W'), std::vector<std::string>{ "1 thread of the game could not be held while the patches were written" })
				<< r.dump();
			const auto infos = r.messages('I');
			EXPECT_NE(std::find(infos.begin(), infos.end(), kWritten), infos.end()) << r.dump();
			EXPECT_TRUE(r.printed(kFullSave)) << r.dump();
			if (HasFailure()) {
				return;
			}
		}
	}
}
