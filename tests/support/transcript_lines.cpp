/*
 * Filters a run's transcript for tests to compare: game_lines keeps the lines marked "game: "
 * without that mark, and sites and actions select from those.
 */
#include "support/transcript_lines.h"

#include <regex>

namespace test
{
	std::vector<std::string> game_lines(const SimResult& a_result)
	{
		std::vector<std::string> lines;
		for (const auto& line : a_result.output) {
			if (line.starts_with("game: ")) {
				lines.push_back(line.substr(6));
			}
		}
		return lines;
	}

	std::map<int, std::string> sites(const SimResult& a_result, const std::string& a_phase)
	{
		std::map<int, std::string> out;
		// a_phase becomes part of the pattern unescaped. With phase "before", "site 3 1+2 before:
		// ok" maps 3 to "ok".
		const std::regex pattern("site (\\d) \\d+\\+\\d+ " + a_phase + ": (.*)");
		for (const auto& line : game_lines(a_result)) {
			if (std::smatch m; std::regex_match(line, m, pattern)) {
				// A later line for the same site replaces the earlier one.
				out[std::stoi(m[1])] = m[2];
			}
		}
		return out;
	}

	std::vector<std::string> actions(const SimResult& a_result)
	{
		std::vector<std::string> out;
		for (const auto& line : game_lines(a_result)) {
			if (line.find(" -> ") != std::string::npos) {
				out.push_back(line);
			}
		}
		return out;
	}

	// Only the second argument varies in these three lists.
	std::string four(const std::string& a_second) { return "(0x1111, " + a_second + ", 0x3333, 0x4444)"; }

	std::string six(const std::string& a_second) { return "(0x1111, " + a_second + ", 0x3333, 0x4444, 0x5555, 0x6666)"; }

	std::string floats(const std::string& a_second) { return "(1.5, " + a_second + ", -2.25, 3.125f, 0x5555, 6.75)"; }
}
