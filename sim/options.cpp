/*
 * Turns the command line into one Options value and moves a run started in the source tree to a
 * scratch folder. Small helpers convert the text after an equals sign and throw
 * std::invalid_argument naming the option, so parse_options either returns values that passed
 * their checks or throws, and main answers the throw with the usage text. leave_source_tree comes
 * after it, because it rewrites the plugin paths that parse_options stored. It also changes the
 * current folder of the whole process, so it has to run before anything writes files or resolves
 * relative paths.
 */
#include "options.h"

#include <filesystem>
#include <stdexcept>
#include <string_view>
#include <system_error>

#include <windows.h>

#include "transcript.h"

namespace sim
{
	// The values in parentheses are the defaults and repeat the initial values in Options, so the
	// two must be changed together: (0,1) for --messages is messages{ 0, 1 }, and (100) for
	// --calls is calls{ 100 }. main prints the text as the argument of a %s, so a percent sign in
	// it would need no doubling there.
	const char* const kUsage = "usage: tervane-sim [options] PLUGIN.dll\n"
							   "Plays the game and the script extender host for the plugin. The game's\n"
							   "files go into the working folder, or into a scratch folder when that is\n"
							   "the source tree.\n"
							   "  --help               show this text\n"
							   "  --messaging=V|none   messaging interface version, or none (1)\n"
							   "  --trampoline=V|none  trampoline interface version, or none (1)\n"
							   "  --menu=V|none        menu interface version, or none (2)\n"
							   "  --task=V|none        task interface version, or none (1)\n"
							   "  --no-branch-pool     the trampoline interface gives no memory\n"
							   "  --host-block=KIND    the branch pool gives PLUGIN.dll a block that cannot serve:\n"
							   "                       readwrite or readonly (a page that is not executable),\n"
							   "                       short (16 bytes before a no-access page), far (more than\n"
							   "                       2 GiB from the game's code), shared (the block it gave\n"
							   "                       the plugin before) or overlap (beginning 16 bytes before\n"
							   "                       the end of that block)\n"
							   "  --refuse-listener    RegisterListener answers false\n"
							   "  --host-release=R     the script extender release played: 0.1.2, 0.2.16 or\n"
							   "                       0.2.17 (0.2.16)\n"
							   "  --null-interface     call SFSEPlugin_Load with a null load interface\n"
							   "  --messages=T,T,...   message types delivered after loading (0,1); empty for none;\n"
							   "                       types from 2 on carry 8 bytes at memory that cannot be read\n"
							   "  --save=A             after each message 4, the quick save with argument A\n"
							   "  --load-first=DLL     a further plugin, placed before PLUGIN.dll (repeatable)\n"
							   "  --also-load=DLL      a further plugin, placed after PLUGIN.dll (repeatable)\n"
							   "game:\n"
							   "  --ini=V|none         write the INI with bAutosaveMode=V, or remove it\n"
							   "  --omit-id=N          leave identifier N out of the address library file\n"
							   "  --misplace-id=N      the address library file puts identifier N in the game's data\n"
							   "  --library-version=A.B.C.D\n"
							   "                       the version in that file's header (32-bit parts);\n"
							   "                       the file keeps the game's name\n"
							   "  --library-name=TEXT  the name in that file's header\n"
							   "  --corrupt-site=1|3   put 5 bytes that are no call at that site\n"
							   "  --call-outside=1|3   that site's call leads into the game's data, not its code\n"
							   "  --call-outside-image=S,KIND\n"
							   "                       site S's call (1 or 3) leads outside the game's image, into\n"
							   "                       memory of KIND: readwrite (committed, not executable),\n"
							   "                       reserved, guard (execute-read guard page) or stub (an\n"
							   "                       execute-read jump to the call's own target, in no DLL)\n"
							   "  --show-ids           show the game's address of each identifier the plugin uses\n"
							   "  --dump-sites         show the three sites (bytes, protection, call targets)\n"
							   "                       before loading and after the messages, and a checksum\n"
							   "                       of the game's code after each message\n"
							   "  --quicksave=A        run the quick save with argument A\n"
							   "  --filter=X           run the second routine with (0x1111, X, 0x3333, 0x4444)\n"
							   "  --filter6=X          the same with six integers, two on the stack\n"
							   "  --filter-float=X     the same with (1.5, X, -2.25, 3.125f, 0x5555, 6.75)\n"
							   "  --threads=N          N threads make the actions above at once ...\n"
							   "  --calls=M            ... M rounds each (100), and a tally is shown\n"
							   "  --threads-during-messages\n"
							   "                       the threads start before the messages are delivered\n"
							   "                       and make M rounds each once they are\n"
							   "  --directory=DIR      make DIR current once started (a process cannot be\n"
							   "                       started in a folder of 260 characters or more)\n"
							   "  --no-address-library write no address library file (the scenario brings its own)\n"
							   "  --steam              load steam_api64.dll first, so the platform reads as Steam\n"
							   "  --cut-address-library=BYTES\n"
							   "                       once PLUGIN.dll has loaded, cut the address\n"
							   "                       library file to BYTES bytes\n"
							   "  --cut-after-first=BYTES\n"
							   "                       once the --load-first plugins have loaded, cut the\n"
							   "                       address library file to BYTES bytes\n"
							   "  --hold=NAME          at the end, set event NAME-ready and wait for event\n"
							   "                       NAME-go (two minutes at most), so that the plugins'\n"
							   "                       shared objects outlive this run for a while\n"
							   "  --cut-before-load=BYTES\n"
							   "                       cut the address library file to BYTES bytes before loading\n"
							   "  --reserve-window     reserve all free memory within 2 GiB of the image first\n"
							   "  --start-gate=NAME    count in at semaphore NAME-ready, wait for event NAME,\n"
							   "                       then load\n"
							   "  --check-table        once PLUGIN.dll has loaded, compare the shared offset\n"
							   "                       table with the address library file written\n"
							   "  --refuse-protect=S   the plugin's VirtualProtect refuses changes at site S\n"
							   "                       (1, 2 or 3; may be given more than once)\n";

	namespace
	{
		// Takes each wide character to a single char, so only ASCII text is sure to come through
		// unchanged. It serves the error texts and the library name; paths are kept wide.
		std::string narrow(std::wstring_view a_text) { return { a_text.begin(), a_text.end() }; }

		// Reads a whole 32-bit number or throws. Base 0 lets the prefix choose the base: 16, 0x10
		// and 020 all give 16.
		std::uint32_t number(std::wstring_view a_text, std::wstring_view a_option)
		{
			std::size_t used = 0;
			unsigned long long value = 0;
			try {
				value = std::stoull(std::wstring(a_text), &used, 0);
			} catch (const std::exception&) {
				// A text with no digits or a value too large for 64 bits joins the other bad input
				// in the one test below, since a successful conversion uses at least one
				// character.
				used = 0;
			}
			// Comparing with the full length refuses trailing text: for 12x the conversion stops
			// after 2 of 3 characters. The range test keeps the cast below from dropping high
			// bits, so 0x100000000 is an error and not 0.
			if (used == 0 || used != a_text.size() || value > 0xFFFFFFFFull) {
				throw std::invalid_argument("bad number in " + narrow(a_option) + ": " + narrow(a_text));
			}
			return static_cast<std::uint32_t>(value);
		}

		// The same reading as number, without the 32-bit limit, for arguments, identifiers and
		// byte counts that are stored in 64 bits.
		std::uint64_t big_number(std::wstring_view a_text, std::wstring_view a_option)
		{
			std::size_t used = 0;
			unsigned long long value = 0;
			try {
				value = std::stoull(std::wstring(a_text), &used, 0);
			} catch (const std::exception&) {
				used = 0;
			}
			if (used == 0 || used != a_text.size()) {
				throw std::invalid_argument("bad number in " + narrow(a_option) + ": " + narrow(a_text));
			}
			return value;
		}

		// Splits A.B.C.D by taking one part off the front of the text in each round; number then
		// refuses an empty part, as in 1..2.3.
		std::array<std::uint32_t, 4> version(std::wstring_view a_value, std::wstring_view a_option)
		{
			std::array<std::uint32_t, 4> parts{};
			for (std::size_t i = 0; i < parts.size(); ++i) {
				const auto dot = a_value.find(L'.');
				// A dot must follow each part but the last. 1.2.3 fails in the third round, where
				// no dot is left, and 1.2.3.4.5 in the fourth, where one still is.
				if ((dot == std::wstring_view::npos) != (i == parts.size() - 1)) {
					throw std::invalid_argument("bad version in " + narrow(a_option) + ": four parts wanted");
				}
				// Without a dot the position is npos, and substr then takes all the text that
				// remains.
				parts[i] = number(a_value.substr(0, dot), a_option);
				a_value = dot == std::wstring_view::npos ? std::wstring_view{} : a_value.substr(dot + 1);
			}
			return parts;
		}

		// An empty Offer means that the host returns null for the interface, which differs from
		// version 0: none gives the first, 0 the second. An option given without a value is an
		// error, as number refuses empty text.
		Offer offer(std::wstring_view a_value, std::wstring_view a_option)
		{
			if (a_value == L"none") {
				return std::nullopt;
			}
			return number(a_value, a_option);
		}

		// Reads numbers separated by commas and keeps their order and duplicates. Empty text gives
		// an empty list, which is how --messages= asks for no messages at all. An empty item
		// before a comma is refused by number, while a single comma at the end simply ends the
		// loop.
		std::vector<std::uint32_t> list(std::wstring_view a_value, std::wstring_view a_option)
		{
			std::vector<std::uint32_t> values;
			while (!a_value.empty()) {
				const auto comma = a_value.find(L',');
				values.push_back(number(a_value.substr(0, comma), a_option));
				a_value = comma == std::wstring_view::npos ? std::wstring_view{} : a_value.substr(comma + 1);
			}
			return values;
		}
	}

	// Goes through the arguments once, from left to right. For an option that holds one value the
	// last use wins, while those that append, such as --load-first or --omit-id, collect their
	// values in the order given. The first bad argument throws, and the options read so far are
	// lost with it.
	Options parse_options(int a_argc, wchar_t** a_argv)
	{
		Options options;
		for (int i = 1; i < a_argc; ++i) {
			// Returns at once, before the check for a missing plugin, so --help works alone. A bad
			// argument standing before it still throws first.
			if (std::wstring_view(a_argv[i]) == L"--help") {
				options.help = true;
				return options;
			}
			const std::wstring_view arg = a_argv[i];
			// Only the first equals sign splits the argument, so a value may contain more of them:
			// --directory=a=b gives the folder a=b. Without one, name is the whole argument and
			// value is empty.
			const auto eq = arg.find(L'=');
			const auto name = arg.substr(0, eq);
			const auto value = eq == std::wstring_view::npos ? std::wstring_view{} : arg.substr(eq + 1);

			if (name == L"--messaging") {
				options.messaging = offer(value, name);
			} else if (name == L"--trampoline") {
				options.trampoline = offer(value, name);
			} else if (name == L"--menu") {
				options.menu = offer(value, name);
			} else if (name == L"--task") {
				options.task = offer(value, name);
			} else if (name == L"--no-branch-pool") {
				options.branchPool = false;
			} else if (name == L"--host-block") {
				// Checked here so that hostBlock is either empty, when the option was not given,
				// or exactly one of these six words. The comparison is case-sensitive.
				if (value != L"readwrite" && value != L"readonly" && value != L"short" && value != L"far" && value != L"shared"
					&& value != L"overlap") {
					throw std::invalid_argument("--host-block takes readwrite, readonly, short, far, shared or overlap");
				}
				options.hostBlock = value;
			} else if (name == L"--refuse-listener") {
				options.refuseListener = true;
			} else if (name == L"--host-release") {
				if (value == L"0.1.2") {
					options.hostRelease = HostRelease::v0_1_2;
				} else if (value == L"0.2.16") {
					options.hostRelease = HostRelease::v0_2_16;
				} else if (value == L"0.2.17") {
					options.hostRelease = HostRelease::v0_2_17;
				} else {
					throw std::invalid_argument("--host-release takes 0.1.2, 0.2.16 or 0.2.17");
				}
			} else if (name == L"--null-interface") {
				options.nullInterface = true;
			} else if (name == L"--messages") {
				// Replaces the default list and does not add to it: --messages=4 delivers 4 alone,
				// without 0 and 1.
				options.messages = list(value, name);
			} else if (name == L"--save") {
				options.save = big_number(value, name);
			} else if (name == L"--load-first") {
				options.firstPlugins.emplace_back(value);
			} else if (name == L"--also-load") {
				options.extraPlugins.emplace_back(value);
			} else if (name == L"--ini") {
				// Stored even when empty, so that an INI option with no value still differs from
				// no option at all. The word none is kept as text here, not turned into an empty
				// optional as offer does.
				options.ini = std::wstring(value);
			} else if (name == L"--omit-id") {
				options.omitIds.push_back(big_number(value, name));
			} else if (name == L"--misplace-id") {
				options.misplaceIds.push_back(big_number(value, name));
			} else if (name == L"--library-version") {
				options.libraryVersion = version(value, name);
			} else if (name == L"--library-name") {
				options.libraryName = narrow(value);
			} else if (name == L"--corrupt-site") {
				options.corruptSite = number(value, name);
				// 0 is the field's value for an option not given, so an explicit 0 is refused
				// along with 2 and anything above 3.
				if (options.corruptSite != 1 && options.corruptSite != 3) {
					throw std::invalid_argument("--corrupt-site takes 1 or 3");
				}
			} else if (name == L"--call-outside") {
				options.callOutside = number(value, name);
				if (options.callOutside != 1 && options.callOutside != 3) {
					throw std::invalid_argument("--call-outside takes 1 or 3");
				}
			} else if (name == L"--call-outside-image") {
				// The value has two parts: 3,guard gives site 3 and the kind guard. With no comma
				// the whole value is read as the site and the kind is left empty, which the second
				// check below refuses.
				const auto comma = value.find(L',');
				options.callOutsideImage = number(value.substr(0, comma), name);
				options.outsideMemory = comma == std::wstring_view::npos ? std::wstring() : std::wstring(value.substr(comma + 1));
				if (options.callOutsideImage != 1 && options.callOutsideImage != 3) {
					throw std::invalid_argument("--call-outside-image takes the site 1 or 3 first");
				}
				if (options.outsideMemory != L"readwrite" && options.outsideMemory != L"reserved" && options.outsideMemory != L"guard"
					&& options.outsideMemory != L"stub") {
					throw std::invalid_argument("--call-outside-image takes readwrite, reserved, guard or stub after the site");
				}
			} else if (name == L"--show-ids") {
				options.showIds = true;
			} else if (name == L"--threads-during-messages") {
				options.threadsDuringMessages = true;
			} else if (name == L"--directory") {
				// An empty folder would look to main like an option that was not given, and the
				// run would quietly stay where it is.
				if (value.empty()) {
					throw std::invalid_argument("--directory needs a folder");
				}
				options.directory = value;
			} else if (name == L"--dump-sites") {
				options.dumpSites = true;
			} else if (name == L"--quicksave") {
				// The four action options share one list, so their order on the command line is
				// kept across kinds: --filter=5 --quicksave=1 makes the filter call first.
				options.actions.push_back({ GameAction::Kind::quicksave, big_number(value, name) });
			} else if (name == L"--filter") {
				options.actions.push_back({ GameAction::Kind::filter, big_number(value, name) });
			} else if (name == L"--filter6") {
				options.actions.push_back({ GameAction::Kind::filter6, big_number(value, name) });
			} else if (name == L"--filter-float") {
				// X is an integer here too; 1.5 is refused, because the conversion stops at the
				// dot.
				options.actions.push_back({ GameAction::Kind::filter_float, big_number(value, name) });
			} else if (name == L"--threads") {
				options.threads = number(value, name);
			} else if (name == L"--calls") {
				options.calls = number(value, name);
			} else if (name == L"--no-address-library") {
				options.addressLibrary = false;
			} else if (name == L"--steam") {
				options.steam = true;
			} else if (name == L"--cut-address-library") {
				options.cutAddressLibrary = big_number(value, name);
			} else if (name == L"--cut-after-first") {
				options.cutAfterFirst = big_number(value, name);
			} else if (name == L"--hold") {
				// main takes an empty name to mean no hold, so a forgotten name has to be stopped
				// here.
				if (value.empty()) {
					throw std::invalid_argument("--hold needs a name");
				}
				options.hold = value;
			} else if (name == L"--cut-before-load") {
				options.cutBeforeLoad = big_number(value, name);
			} else if (name == L"--reserve-window") {
				options.reserveWindow = true;
			} else if (name == L"--start-gate") {
				// As with --hold, an empty name would pass for an option not given, and the run
				// would load without waiting.
				if (value.empty()) {
					throw std::invalid_argument("--start-gate needs a name");
				}
				options.startGate = value;
			} else if (name == L"--check-table") {
				options.checkTable = true;
			} else if (name == L"--refuse-protect") {
				// Checked in a local first, so that the list only ever receives sites 1 to 3. A
				// site given twice is stored twice, and main then makes the refusal call for each
				// entry.
				const auto site = number(value, name);
				if (site < 1 || site > 3) {
					throw std::invalid_argument("--refuse-protect takes 1, 2 or 3");
				}
				options.refuseProtect.push_back(site);
			} else if (name.starts_with(L"--")) {
				// Must stand before the plugin branch, or a mistyped option would be taken for the
				// plugin's path. The text shown is the full argument, with its value.
				throw std::invalid_argument("unknown option " + narrow(arg));
			} else if (options.plugin.empty()) {
				// Uses the whole argument, not name, so a path that contains an equals sign is not
				// cut short.
				options.plugin = arg;
			} else {
				throw std::invalid_argument("more than one plugin given: " + narrow(arg));
			}
		}
		if (options.plugin.empty()) {
			throw std::invalid_argument("no plugin given");
		}
		return options;
	}

	// Returns true both when the run may stay where it is and when the move worked; only the
	// second case changes the options. False makes main stop with exit code 4.
	bool leave_source_tree(Options& a_options)
	{
		std::error_code ec;
		const auto here = std::filesystem::absolute(L".", ec);
		// The folder counts as the source tree only when both files are there, and only the
		// current folder is looked at, not its parents. An error while looking is taken as not
		// being in the tree, so the run stays in place.
		if (ec || !std::filesystem::exists(here / L"sim" / L"game.S", ec) || !std::filesystem::exists(here / L"CMakeLists.txt", ec)) {
			return true;
		}
		// The plugins' paths as given, before the folder changes under them.
		a_options.plugin = std::filesystem::absolute(a_options.plugin, ec).wstring();
		// main copies these strings into its load order later and compares plugins by path, so
		// rewriting them here, before that copy, keeps both sides equal.
		for (auto& first : a_options.firstPlugins) {
			first = std::filesystem::absolute(first, ec).wstring();
		}
		for (auto& extra : a_options.extraPlugins) {
			extra = std::filesystem::absolute(extra, ec).wstring();
		}
		const auto scratch = std::filesystem::temp_directory_path(ec) / L"tervane-sim";
		// The error code is tested and not the return value, which is also false when the folder
		// already exists, as it does after an earlier run.
		std::filesystem::create_directories(scratch, ec);
		// The folder is made current only if creating it gave no error, so a failure comes from
		// one of two sources: ec when it is set, otherwise the Windows error code.
		if (ec || !::SetCurrentDirectoryW(scratch.c_str())) {
			say("host", "cannot use the scratch folder {}: {}", utf8(scratch.wstring()),
				ec ? ec.message() : std::to_string(::GetLastError()));
			return false;
		}
		say("host", "started in the source tree: the game's files go to {}", utf8(scratch.wstring()));
		return true;
	}
}
