// The simulator: one Windows program that is both the game and the script
// extender host, so that the plugin sees this program's image as the game's.

#include <cstdio>
#include <exception>

#include <windows.h>

#include "addresslib.h"
#include "faults.h"
#include "host.h"
#include "options.h"
#include "game.h"
#include "transcript.h"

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

	if (!options.directory.empty()) {
		if (!::SetCurrentDirectoryW(options.directory.c_str())) {
			sim::say("game", "cannot make the folder current: error {}", ::GetLastError());
			return 4;
		}
	}
	if (options.steam) {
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

	sim::Host host(options);
	if (!host.load(options.plugin)) {
		return 3;
	}
	if (options.checkTable) {
		sim::check_offset_table(options.steam);
	}
	for (const auto site : options.refuseProtect) {
		if (!sim::refuse_protection_at_site(host.plugins().front(), static_cast<int>(site))) {
			return 4;
		}
	}
	if (options.cutAddressLibrary && !sim::cut_address_library(options.steam, *options.cutAddressLibrary)) {
		return 4;
	}
	for (const auto& extra : options.extraPlugins) {
		if (!host.load(extra)) {
			return 3;
		}
	}
	const auto deliver = [&] {
		for (const auto type : options.messages) {
			host.deliver(type);
		}
	};
	if (options.threadsDuringMessages) {
		sim::run_game_during(options, deliver);
		if (options.dumpSites) {
			sim::dump_sites("after");
		}
	} else {
		deliver();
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
	return 0;
}
