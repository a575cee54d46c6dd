// The framework's tests run in this program, which plays the plugin's part:
// it exports a plugin record of its own and carries a version resource.

#include <gtest/gtest.h>

#include "SFSE/Interfaces.h"

extern "C" __declspec(dllexport) constinit const SFSE::PluginVersionData SFSEPlugin_Version{
	.recordFormat = 1,
	.packedVersion = 0x01020030,
	.name = "TervaneUnit",
	.author = "tests",
	.hostWord1 = 2,
	.hostWord2 = 1,
	.zero = {},
};

int main(int a_argc, char** a_argv)
{
	::testing::InitGoogleTest(&a_argc, a_argv);
	return RUN_ALL_TESTS();
}
