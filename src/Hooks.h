#pragma once

#include <atomic>
#include <cstdint>

#include "SFSE/Interfaces.h"

// Installs the save patches on the host's message of type 0, once.
void MessageListener(SFSE::MessagingInterface::Message* a_msg) noexcept;

// Reached from the quick save's patched call with the game's first argument:
// a full save (147915) or, in autosave mode, an autosave (147827), through
// the address resolved at installation.
std::uint64_t RedirectedSave(std::uint64_t a_arg) noexcept;

extern "C"
{
	// Reached from the second routine's patched call with whatever arguments
	// the game passes there (FilterCall.S): a second argument of 16 goes to
	// game function 147756, anything else on to the forwarding target
	// untouched. Not callable as a C++ function with a fixed signature.
	void FilterCall();

	// The call's target before it was patched; written once, at installation.
	extern std::atomic<std::uintptr_t> FilterCallForward;

	// The address of game function 147756, resolved at installation.
	extern std::atomic<std::uintptr_t> FilterCallAlternate;
}
