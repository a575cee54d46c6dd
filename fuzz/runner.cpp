// The fuzz targets without libFuzzer: runs every file given, or every file
// of every folder given, through the target once. Built for Windows, so the
// cases found natively also run against the DLL's own build of the code.

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <vector>

#include "support.h"

int main(int a_argc, char** a_argv)
{
	namespace fs = std::filesystem;
	std::vector<fs::path> inputs;
	for (int i = 1; i < a_argc; ++i) {
		const fs::path arg(a_argv[i]);
		if (fs::is_directory(arg)) {
			for (const auto& entry : fs::directory_iterator(arg)) {
				if (entry.is_regular_file()) {
					inputs.push_back(entry.path());
				}
			}
		} else {
			inputs.push_back(arg);
		}
	}
	std::sort(inputs.begin(), inputs.end());
	if (inputs.empty()) {
		std::fprintf(stderr, "no inputs\n");
		return 2;
	}

	for (const auto& path : inputs) {
		std::ifstream file(path, std::ios::binary);
		if (!file) {
			std::fprintf(stderr, "cannot read %s\n", path.string().c_str());
			return 2;
		}
		const std::vector<char> bytes{ std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
		// A fault aborts inside; the last name printed is the input.
		std::printf("%s\n", path.filename().string().c_str());
		std::fflush(stdout);
		LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
	}
	std::printf("%zu inputs, each ended in a result or a documented report\n", inputs.size());
	return 0;
}
