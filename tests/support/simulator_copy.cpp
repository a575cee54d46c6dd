/*
 * Patches the version text in an in-memory copy of the simulator and writes that copy into the
 * scenario's folder.
 */
#include "support/simulator_copy.h"

#include <fstream>
#include <iterator>
#include <stdexcept>
#include <string>

namespace test
{
	std::filesystem::path simulator_of_game(const Scenario& a_scenario, std::string_view a_version)
	{
		std::ifstream in(simulator_exe(), std::ios::binary);
		std::string bytes{ std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>() };
		const auto utf16 = [](std::string_view a_text) {
			std::string out;
			for (const char c : a_text) {
				out += c;
				out += '\0';
			}
			return out;
		};
		// Both texts must have 8 characters (16 bytes here): another length would shift all the
		// bytes behind it and break the program's layout.
		const auto from = utf16("1.7.23.0");
		const auto to = utf16(a_version);
		std::size_t replaced = 0;
		for (auto at = bytes.find(from); at != std::string::npos; at = bytes.find(from, at + to.size())) {
			bytes.replace(at, from.size(), to);
			++replaced;
		}
		if (replaced == 0) {
			throw std::runtime_error("no version text in the simulator");
		}
		a_scenario.write(L"other-game.exe", bytes);
		return a_scenario.dir() / L"other-game.exe";
	}
}
