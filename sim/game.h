#pragma once

// The simulated game: the routines of game.S, what the simulator does with
// them, and the identifiers the plugin names them by.

#include <atomic>
#include <cstdint>
#include <functional>
#include <span>
#include <string>

#include "options.h"

extern "C"
{
	// What a recording game function was called with: its code (1 for the
	// save writer, 2 for the second routine's callee, else its identifier),
	// the argument registers and the first eight stack arguments.
	struct SimGameCall
	{
		std::uint64_t function;
		std::uint64_t gp[4];
		std::uint64_t xmm[4];
		std::uint64_t stack[8];
	};

	// Called by every recorder; gives the function's result.
	std::uint64_t sim_game_record(const SimGameCall* a_call);

	void sim_game_quick_save();
	void sim_game_second_routine();
	void sim_game_save_writer();
	void sim_game_callee();
	void sim_game_autosave();
	void sim_game_full_save();
	void sim_game_alternate();
	extern std::uint16_t sim_game_marker;
}

namespace sim
{
	// Before the plugin loads: its INI file, and a site spoilt on request.
	void prepare_game(const Options& a_options);

	// A checksum of all of this image's executable code.
	void show_code(const std::string& a_phase);

	// The bytes, targets and page protection of the three sites.
	void dump_sites(const char* a_phase);

	// The quick save with this argument, on this thread, as during a save.
	void run_quick_save(std::uint64_t a_argument);

	// The game's actions of the options, on this thread or on several.
	void run_game(const Options& a_options);
	// With --threads-during-messages: the threads are making the actions
	// while a_deliver runs, and go on for their rounds once it has returned.
	void run_game_during(const Options& a_options, const std::function<void()>& a_deliver);
	// How many plain calls the game's threads have made while the messages
	// are delivered.
	const std::atomic<std::uint64_t>& game_progress() noexcept;

	// An identifier of the address library and the address in this image
	// that it stands for.
	struct GameId
	{
		std::uint64_t id;
		std::uintptr_t address;
	};

	// Every identifier the game's address library file must hold.
	std::span<const GameId> game_ids();
}
