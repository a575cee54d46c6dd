#pragma once

// Reading the simulator's transcript: the game's own lines, the sites
// --dump-sites shows, where each game action led, and the argument lists
// the simulator's filter calls print.

#include <map>
#include <string>
#include <vector>

#include "support/scenario.h"

namespace test
{
	// The game's own lines, without the "game: " prefix.
	std::vector<std::string> game_lines(const SimResult& a_result);

	// "site N ID+OFF PHASE: ..." lines of --dump-sites, by site number.
	std::map<int, std::string> sites(const SimResult& a_result, const std::string& a_phase);

	// The lines that say where each game action led.
	std::vector<std::string> actions(const SimResult& a_result);

	// A filter call's arguments with a_second as the value filtered on:
	// four integers, six integers, or floating-point values among them.
	std::string four(const std::string& a_second);
	std::string six(const std::string& a_second);
	std::string floats(const std::string& a_second);
}
