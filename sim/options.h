#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim
{
	// An interface the host offers, with the version its record carries;
	// nothing when the host returns null for it.
	using Offer = std::optional<std::uint32_t>;

	// One call into the game's code, made after the messages.
	struct GameAction
	{
		enum class Kind
		{
			quicksave,     // the quick save with argument value
			filter,        // the second routine, four integers, value second
			filter6,       // the same with six integers, two on the stack
			filter_float,  // floating-point arguments around the integer value
		};
		Kind kind;
		std::uint64_t value;
	};

	// The script extender release whose rules the host plays.
	enum class HostRelease
	{
		v0_1_2,   // games 1.7.23 and 1.7.29: only the list of compatible versions counts
		v0_2_16,  // up to game 1.14.74
		v0_2_17,  // game 1.15.216 on: the new Address Library's bit
	};

	struct Options
	{
		bool help{ false };                      // show the usage and do nothing else
		std::wstring plugin;                     // the DLL to load
		std::vector<std::wstring> firstPlugins;  // placed before it, in this order
		std::vector<std::wstring> extraPlugins;  // placed after it, in this order
		Offer messaging{ 1 };
		Offer trampoline{ 1 };
		Offer menu{ 2 };
		Offer task{ 1 };
		bool nullInterface{ false };  // SFSEPlugin_Load(nullptr)
		bool refuseListener{ false };
		HostRelease hostRelease{ HostRelease::v0_2_16 };
		bool branchPool{ true };                      // the trampoline interface gives memory
		std::wstring hostBlock;                       // what the branch pool gives the plugin, if not a sound block
		std::vector<std::uint32_t> messages{ 0, 1 };  // delivered in order after loading
		std::optional<std::uint64_t> save;            // a quick save with this argument after each message 4

		// The game's side.
		std::vector<GameAction> actions;                             // in the order given
		std::uint32_t threads{ 0 };                                  // when not 0, threads make the actions at once
		std::uint32_t calls{ 100 };                                  // rounds of the actions per thread
		bool dumpSites{ false };                                     // before loading and after the messages
		std::uint32_t corruptSite{ 0 };                              // 1 or 3: that site holds no call
		std::uint32_t callOutside{ 0 };                              // 1 or 3: that site's call leads into the game's data
		std::uint32_t callOutsideImage{ 0 };                         // 1 or 3: that site's call leads outside the image ...
		std::wstring outsideMemory;                                  // ... into memory of this kind
		bool showIds{ false };                                       // show the game's address of each identifier
		bool threadsDuringMessages{ false };                         // the threads run while the messages are delivered
		std::wstring directory;                                      // made current once started, or none
		std::optional<std::wstring> ini;                             // bAutosaveMode's value, or "none" for no file
		bool addressLibrary{ true };                                 // write the game's address library file
		std::vector<std::uint64_t> omitIds;                          // identifiers left out of that file
		std::vector<std::uint64_t> misplaceIds;                      // identifiers that file puts in the game's data
		std::optional<std::array<std::uint32_t, 4>> libraryVersion;  // that file's header version, if not the game's
		std::optional<std::string> libraryName;                      // that file's header name, if not the usual
		bool steam{ false };                                         // load steam_api64.dll first
		std::optional<std::uint64_t> cutAddressLibrary;              // bytes kept once PLUGIN.dll has loaded
		std::optional<std::uint64_t> cutAfterFirst;                  // bytes kept once the --load-first plugins have loaded
		std::wstring hold;                                           // events NAME-ready and NAME-go, or none

		// Faults and checks.
		bool reserveWindow{ false };                 // no free memory within 2 GiB of the image
		std::optional<std::uint64_t> cutBeforeLoad;  // bytes of the address library kept before loading
		std::wstring startGate;                      // wait there before loading
		bool checkTable{ false };                    // compare the shared table with the file
		std::vector<std::uint32_t> refuseProtect;    // sites whose protection cannot be changed
	};

	// Throws std::invalid_argument with a readable text.
	Options parse_options(int a_argc, wchar_t** a_argv);

	extern const char* const kUsage;

	// A run started in the source tree's root moves to a scratch folder, so
	// that the game's files never land in the tree. False when it cannot.
	bool leave_source_tree(Options& a_options);
}
