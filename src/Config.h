#pragma once

#include <filesystem>
#include <string_view>

namespace Config
{
	// The one setting: a quick save becomes an autosave instead of a full save.
	// Written once by Load during start-up, read by game threads afterwards.
	extern bool bAutosaveMode;

	// What the section General of the file holds.
	struct SectionGeneral
	{
		bool bAutosaveMode{ false };
	};

	// Reads Data\SFSE\plugins\{name}.ini below the current directory. Never
	// fails: a problem is one error line and the setting stays false.
	void Load();

	// The reader without Windows calls, so that it also builds natively.
	// Each throws std::runtime_error (or a file-system error) whose text is the
	// one line Load logs.
	namespace detail
	{
		// "Data/SFSE/plugins/{name}.ini" below a_cwd, with every "/" made "\".
		[[nodiscard]] std::filesystem::path file_path(const std::filesystem::path& a_cwd, std::string_view a_name);

		// Checks that the file exists and is a regular file, then reads it.
		[[nodiscard]] SectionGeneral read_file(const std::filesystem::path& a_path);

		// Parses INI text and matches it against the one section and key.
		[[nodiscard]] SectionGeneral read(std::string_view a_text);
	}
}
