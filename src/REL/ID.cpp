// Every fatal report of the address library. A report's box names the file
// it is made in, and players quote it: the reports stay in this one file,
// wherever the condition is found.

#include "REL/AddressLibrary.h"

namespace REL
{
	namespace database::report
	{
		void missing_file(std::string_view a_path) { SFSE::fatal("Failed to find address library file: \n{}", a_path); }

		// a_error comes from the existence check made after the open failed. Codes that mean no
		// such path go to missing_file instead.
		void cannot_check(std::string_view a_path, std::uint32_t a_error)
		{
			SFSE::fatal("Failed to check for address library file: \n{}\nWindows error code: {}", a_path, a_error);
		}

		void unsupported_format(std::uint32_t a_format)
		{
			SFSE::fatal("Unsupported address library format: {}\nCompiled IDDatabase version: {}\nThis means this script extender plugin "
						"is incompatible with the address library available for this version of the game, and thus does not support it.",
				a_format, kSupportedFormat);
		}

		void version_mismatch(const Version& a_read)
		{
			SFSE::fatal("Address library version mismatch.\nRead-in: {}", a_read.to_string("."));
		}

		void unhandled_type() { SFSE::fatal_exit("unhandled type"); }

		void zero_pointer_size(std::size_t a_record)
		{
			SFSE::fatal("Address library record {} counts its offset in units of the pointer size, which the file gives as 0.", a_record);
		}

		// Reached when loading throws a std::system_error. The version and platform are those the
		// path was built from, not values read out of the file.
		void load_failure(std::string_view a_path, const Version& a_running, platform_t a_platform)
		{
			SFSE::fatal(
				"Failed to locate an appropriate address library with the path: {}\nThis means you are either missing the address library "
				"for this specific version of the game or running on unsupported platform.\nPlease continue to the mod page for address "
				"library to download an appropriate version or platform. \nIf one is not available, then it is likely that address library "
				"has not yet added support for this version of the game or this platform.\nCurrent version: {}\nCurrent platform: {}",
				a_path, a_running.to_string("."), platform_display_name(a_platform));
		}

		// Used when the shared table's name cannot be converted from UTF-8 to the wide form
		// Windows takes.
		void map_name() { SFSE::fatal_exit("Failed to generate memory map name."); }

		// Covers two steps: creating the mapping and mapping its view into the process.
		void shared_mapping() { SFSE::fatal_exit("failed to create shared mapping"); }

		void id_not_found(std::uint64_t a_id)
		{
			SFSE::fatal(
				"Failed to find the id within the address library: {}\nCompiled IDDatabase version: {}\nThis means this script extender "
				"plugin is incompatible with the address library for this version of the game, and thus does not support it.",
				a_id, kSupportedFormat);
		}
	}

	// Looks the identifier up in the loaded table; the result is relative to the module's base,
	// which ID::address adds.
	std::uint64_t IDDatabase::id2offset(std::uint64_t a_id) const
	{
		const auto* entry = database::find(_table, a_id);
		if (!entry) {
			// An unknown identifier shows up here, at its first lookup, not while the file is
			// loaded. The report must not return: entry is null in this branch and is dereferenced
			// right after it.
			database::report::id_not_found(a_id);
		}
		return entry->offset;
	}
}
