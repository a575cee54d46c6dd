#include <gtest/gtest.h>

#include "support/scenario.h"

namespace
{
	using test::Scenario;

	TEST(Startup, LogsNameAndVersionAndLoadReturnsTrue)
	{
		Scenario scenario;
		const auto r = scenario.run();
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.printed("SFSEPlugin_Load -> true")) << r.dump();
		ASSERT_TRUE(r.logText) << r.dump();
		EXPECT_EQ(r.messages('I'), std::vector<std::string>{ "Tervane v4.0.0.0" }) << r.dump();
	}

	TEST(Startup, NullLoadInterfaceIsAFatalReport)
	{
		Scenario scenario;
		const auto r = scenario.run({ L"--null-interface" });
		EXPECT_EQ(r.exitCode, 1u) << r.dump();
		ASSERT_TRUE(r.box) << r.dump();
		EXPECT_EQ(r.box->caption, "Tervane.dll");
		EXPECT_EQ(r.box->style, 0u);
		EXPECT_TRUE(r.box->text.starts_with("SFSE/API.cpp(")) << r.box->text;
		EXPECT_TRUE(r.box->text.ends_with("): interface is null")) << r.box->text;
	}
}
