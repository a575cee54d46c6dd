// The simulator: one Windows program that is both the game and the script
// extender host, so that the plugin sees this program's image as the game's.

#include <algorithm>
#include <cstdio>
#include <exception>
#include <string>

#include <windows.h>

#include "addresslib.h"
#include "faults.h"
#include "host.h"
#include "options.h"
#include "game.h"
#include "transcript.h"

// Plays one scenario from the command line: it settles the working folder, writes the address
// library file and prepares the game, has the host scan and load the plugins, then delivers the
// messages and makes the game's calls. The order of the set-up matters, as files are written only
// once the working folder is settled and cut only once they are written. The exit code is 0 when
// the plugin under test loaded, 3 when it did not, 2 for a bad command line and 4 when a step of
// the scenario itself could not be carried out.
int wmain(int a_argc, wchar_t** a_argv)
{
	sim::Options options;
	try {
		options = sim::parse_options(a_argc, a_argv);
	} catch (const std::exception& e) {
		std::fprintf(stderr, "tervane-sim: %s\n%s", e.what(), sim::kUsage);
		return 2;
	}
	if (options.help) {
		std::fputs(sim::kUsage, stdout);
		return 0;
	}
	if (!sim::leave_source_tree(options)) {
		return 4;
	}

	// A relative folder is taken from the scratch folder if leave_source_tree has just moved the
	// run there.
	if (!options.directory.empty()) {
		if (!::SetCurrentDirectoryW(options.directory.c_str())) {
			sim::say("game", "cannot make the folder current: error {}", ::GetLastError());
			return 4;
		}
	}
	if (options.steam) {
		// The handle is not kept or freed, so the DLL stays loaded for the rest of the run.
		if (!::LoadLibraryW(L"steam_api64.dll")) {
			sim::say("game", "cannot load steam_api64.dll: error {}", ::GetLastError());
			return 4;
		}
		sim::say("game", "steam_api64.dll loaded");
	}
	if (options.addressLibrary && !sim::write_address_library(options)) {
		return 4;
	}

	sim::prepare_game(options);
	if (options.dumpSites) {
		sim::dump_sites("before");
	}
	if (options.cutBeforeLoad && !sim::cut_address_library(options.steam, *options.cutBeforeLoad)) {
		return 4;
	}
	if (options.reserveWindow) {
		sim::reserve_trampoline_window();
	}
	if (!options.startGate.empty() && !sim::wait_at_start_gate(options.startGate)) {
		return 4;
	}

	// The order stands for the plugin folder's directory order.
	std::vector<std::wstring> order = options.firstPlugins;
	order.push_back(options.plugin);
	order.insert(order.end(), options.extraPlugins.begin(), options.extraPlugins.end());

	sim::Host host(options);
	host.scan(order);
	bool failed = false;
	const bool completed = host.load([&](const sim::Plugin& a_plugin) {
		// The cut falls between the last --load-first plugin and the one after it: with a.dll and
		// b.dll placed first, it is made after b.dll's turn.
		if (options.cutAfterFirst && !options.firstPlugins.empty() && a_plugin.path == options.firstPlugins.back()
			&& !sim::cut_address_library(options.steam, *options.cutAfterFirst)) {
			failed = true;
			return false;
		}
		if (a_plugin.path != options.plugin) {
			return true;
		}
		// The comparison must come before the cut further down, which would leave it a shortened
		// file to compare with.
		if (options.checkTable) {
			sim::check_offset_table(options.steam);
		}
		for (const auto site : options.refuseProtect) {
			if (!a_plugin.module || !sim::refuse_protection_at_site(a_plugin.module, static_cast<int>(site))) {
				failed = true;
				return false;
			}
		}
		if (options.threadsDuringMessages && (!a_plugin.module || !sim::watch_protection_at_sites(a_plugin.module, sim::game_progress()))) {
			failed = true;
			return false;
		}
		if (options.cutAddressLibrary && !sim::cut_address_library(options.steam, *options.cutAddressLibrary)) {
			failed = true;
			return false;
		}
		return true;
	});
	// The flag tells the callback's own failures from any other early end of the loads, after
	// which the run still goes on to the report.
	if (!completed && failed) {
		return 4;
	}
	host.report();
	auto deliver = [&](std::uint32_t a_type) {
		host.deliver(a_type);
		if (options.dumpSites) {
			sim::show_code("after message " + std::to_string(a_type));
		}
	};
	// With messages 0,4,1 and --save=2 the order is message 0, message 4, quick save 2, message 1.
	const auto deliver_all = [&] {
		for (const auto type : options.messages) {
			deliver(type);
			// Type 4 comes before a save, so the save itself follows it.
			if (type == 4 && options.save) {
				sim::run_quick_save(*options.save);
			}
		}
	};
	// Here delivery is handed over as a callback, so that it happens while the threads run; in the
	// other branch the game's calls start only after the last message.
	if (options.threadsDuringMessages) {
		sim::run_game_during(options, deliver_all);
		sim::show_watched_protection();
		if (options.dumpSites) {
			sim::dump_sites("after");
		}
	} else {
		deliver_all();
		if (options.dumpSites) {
			sim::dump_sites("after");
		}
		sim::run_game(options);
	}

	if (!options.hold.empty()) {
		// Manual-reset events, so that either side may come first.
		const HANDLE ready = ::CreateEventW(nullptr, TRUE, FALSE, (options.hold + L"-ready").c_str());
		const HANDLE go = ::CreateEventW(nullptr, TRUE, FALSE, (options.hold + L"-go").c_str());
		if (!ready || !go) {
			sim::say("host", "cannot make the hold events: error {}", ::GetLastError());
			return 4;
		}
		sim::say("host", "holding");
		::SetEvent(ready);
		// Running out of time is only noted in the transcript and does not change the exit code.
		const bool released = ::WaitForSingleObject(go, 120'000) == WAIT_OBJECT_0;
		if (released) {
			sim::say("host", "released");
		} else {
			sim::say("host", "not released within two minutes");
		}
		::CloseHandle(go);
		::CloseHandle(ready);
	}

	sim::say("host", "done");
	// The plugin under test did not run to the end of its load.
	const auto& plugins = host.plugins();
	const auto own
		= std::find_if(plugins.begin(), plugins.end(), [&](const sim::Plugin& a_plugin) { return a_plugin.path == options.plugin; });
	return own != plugins.end() && own->loaded ? 0 : 3;
}
