#pragma once

namespace Config
{
	// The one setting: a quick save becomes an autosave instead of a full save.
	// Written once by Load during start-up, read by game threads afterwards.
	extern bool bAutosaveMode;

	// Reads Data\SFSE\plugins\{name}.ini below the current directory. Never
	// fails: a problem is one error line and the setting stays false.
	void Load();
}
