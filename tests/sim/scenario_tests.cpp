// The test bed's own promise: a scenario whose simulator cannot start or
// does not end fails its test at once, naming the scenario, instead of
// hanging the run or ending the test program.

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include "support/scenario.h"

namespace
{
	using test::Scenario;

	test::SimResult g_result;

	void run_missing_program()
	{
		Scenario scenario("missing");
		scenario.simulator = scenario.dir() / L"no-such-simulator.exe";
		g_result = scenario.run();
	}

	void run_held_forever()
	{
		Scenario scenario("held");
		scenario.timeLimitMs = 3'000;
		// Waits for an event that nobody sets.
		g_result = scenario.run({ L"--hold=tervane-tests-never-released" });
	}

	TEST(ScenarioLimits, ASimulatorThatCannotBeStartedFailsNamingTheScenario)
	{
		EXPECT_NONFATAL_FAILURE(run_missing_program(),
			"scenario ScenarioLimits.ASimulatorThatCannotBeStartedFailsNamingTheScenario.missing: the simulator could not be started");
		EXPECT_EQ(g_result.exitCode, test::kNotStarted);
	}

	TEST(ScenarioLimits, ASimulatorThatDoesNotEndIsEndedAtTheLimitNamingTheScenario)
	{
		EXPECT_NONFATAL_FAILURE(run_held_forever(),
			"scenario ScenarioLimits.ASimulatorThatDoesNotEndIsEndedAtTheLimitNamingTheScenario.held: the simulator did not end within "
			"3000 ms");
		EXPECT_EQ(g_result.exitCode, test::kEnded);
	}
}
