#pragma once

#include <cstdint>
#include <optional>
#include <string>

// Two copies of the plugin's file in one plugin folder (Tervane.dll and
// "Tervane - Copy.dll") both load: the later one must neither empty the
// first one's log nor report the first one's patches as another plugin's.
namespace SFSE
{
	// True in a copy that started after another copy of this plugin in this
	// process, whatever their files are called. The first call decides it;
	// the first copy's mark lasts as long as the process.
	[[nodiscard]] bool later_copy();

	// The file name of a_module when it is another copy of this plugin: a
	// module other than this one whose exported record carries this
	// plugin's name.
	[[nodiscard]] std::optional<std::string> other_copy_file(std::uintptr_t a_module);
}
