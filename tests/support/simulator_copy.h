#pragma once

// A copy of the simulator that plays a game of another version.

#include <filesystem>
#include <string_view>

#include "support/scenario.h"

namespace test
{
	// The simulator written into the scenario's folder with its version
	// resource giving a_version (as long as "1.7.23.0") in place of its
	// own: the same program as the game of that version. Throws when the
	// simulator holds no version text to replace.
	std::filesystem::path simulator_of_game(const Scenario& a_scenario, std::string_view a_version);
}
