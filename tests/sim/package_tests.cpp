// The INI file of the release zip, as a player installs it.

#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "support/scenario.h"

namespace
{
	using test::Scenario;

	std::string packaged_ini()
	{
		std::ifstream in(test::bin_dir() / L"package" / L"Tervane.ini", std::ios::binary);
		std::ostringstream text;
		text << in.rdbuf();
		return text.str();
	}

	// The zip puts it in Data/SFSE/Plugins beside the DLL; the plugin reads
	// Data/SFSE/plugins, which Windows takes as the same folder.
	TEST(PackagedIni, LoadsWithNoErrorLineAndKeepsFullSaves)
	{
		const auto ini = packaged_ini();
		ASSERT_FALSE(ini.empty());
		EXPECT_TRUE(ini.starts_with(";")) << "the setting is explained in a comment line first\n" << ini;

		Scenario scenario;
		scenario.remove(L"Data/SFSE/plugins");
		scenario.write(L"Data/SFSE/Plugins/Tervane.ini", ini);
		const auto r = scenario.run({ L"--quicksave=0x2A" });
		ASSERT_EQ(r.exitCode, 0u) << r.dump();
		EXPECT_TRUE(r.messages('E').empty()) << r.dump();
		EXPECT_TRUE(r.messages('W').empty()) << r.dump();
		EXPECT_TRUE(r.printed("quicksave(0x2A) -> 147915(0x2A, 0x0, -1, 0x0) = 0x1479150000000003")) << r.dump();
	}
}
