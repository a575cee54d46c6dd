#include "Hooks.h"

#include <array>
#include <cstring>
#include <optional>

#include "Config.h"
#include "REL/ID.h"
#include "REL/Module.h"
#include "REL/Relocation.h"
#include "SFSE/Logger.h"
#include "SFSE/Trampoline.h"

std::atomic<std::uintptr_t> FilterCallForward{ 0 };
static_assert(sizeof(FilterCallForward) == sizeof(std::uintptr_t) && std::atomic<std::uintptr_t>::is_always_lock_free,
	"FilterCall.S jumps through it as a plain pointer");

namespace
{
	constexpr std::uint8_t kCall = 0xE8;
	constexpr std::uint8_t kNop = 0x90;

	// A site: an identifier's address plus an offset, resolved once, on
	// first use (function statics are thread-safe).
	template <std::uint64_t Id, std::uint32_t Offset>
	struct Site
	{
		static constexpr std::uint64_t id = Id;
		static constexpr std::uint32_t offset = Offset;

		static std::uintptr_t address()
		{
			static const std::uintptr_t resolved = REL::ID(Id).address() + Offset;
			return resolved;
		}
	};

	using SaveCall = Site<147941, 216>;
	using NopFill = Site<167005, 175>;
	using FilterCallSite = Site<167005, 203>;
	constexpr std::size_t kNopCount = 9;

	// A game update may move the code under the same identifier: patching a
	// site that holds no call would break the game where leaving it alone
	// only loses the plugin's behaviour. A real call leads into the game's
	// code; one that leads elsewhere means the bytes only look like a call.
	// Gives the call's target, or nothing after one error line.
	template <class S>
	std::optional<std::uintptr_t> call_target()
	{
		const auto address = S::address();
		const auto& code = REL::game_module().section(REL::SectionKind::text_exec);
		const auto in_code = [&](std::uintptr_t a_address, std::size_t a_length) {
			return a_address >= code.address && a_address - code.address <= code.size && code.size - (a_address - code.address) >= a_length;
		};
		if (!in_code(address, 5)) {
			SFSE::log::error("{}+{} lies outside the game's executable code; the save patches are not written", S::id, S::offset);
			return std::nullopt;
		}
		const auto opcode = *reinterpret_cast<const std::uint8_t*>(address);
		if (opcode != kCall) {
			SFSE::log::error(
				"{}+{} holds 0x{:02X} where a call (0xE8) belongs; the save patches are not written", S::id, S::offset, opcode);
			return std::nullopt;
		}
		std::int32_t displacement = 0;
		std::memcpy(&displacement, reinterpret_cast<const void*>(address + 1), sizeof(displacement));
		const auto target = address + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
		if (!in_code(target, 1)) {
			SFSE::log::error(
				"{}+{} calls 0x{:X}, outside the game's executable code; the save patches are not written", S::id, S::offset, target);
			return std::nullopt;
		}
		return target;
	}

	template <std::size_t N>
	std::array<std::uint8_t, N> read_bytes(std::uintptr_t a_address)
	{
		std::array<std::uint8_t, N> bytes{};
		std::memcpy(bytes.data(), reinterpret_cast<const void*>(a_address), N);
		return bytes;
	}

	// The three sites' bytes. Read before the writes and again after them,
	// they tell which writes took place: a write whose page protection
	// could not be changed leaves the game's bytes as they were.
	struct SiteBytes
	{
		std::array<std::uint8_t, 5> saveCall;
		std::array<std::uint8_t, kNopCount> nopFill;
		std::array<std::uint8_t, 5> filterCall;

		static SiteBytes read()
		{
			return { read_bytes<5>(SaveCall::address()), read_bytes<kNopCount>(NopFill::address()),
				read_bytes<5>(FilterCallSite::address()) };
		}
	};

	template <class S>
	bool written(bool a_changed)
	{
		if (!a_changed) {
			SFSE::log::warn("{}+{} kept the game's bytes: its page protection could not be changed", S::id, S::offset);
		}
		return a_changed;
	}

	// One line for the player that the plugin works, or what it could not do.
	void report_writes(const SiteBytes& a_before)
	{
		const auto after = SiteBytes::read();
		const bool saveCall = written<SaveCall>(after.saveCall != a_before.saveCall);
		const bool nopFill = written<NopFill>(after.nopFill != a_before.nopFill);
		const bool filterCall = written<FilterCallSite>(after.filterCall != a_before.filterCall);
		if (!saveCall || !nopFill || !filterCall) {
			return;
		}
		if (Config::bAutosaveMode) {
			SFSE::log::info("the save patches are written: a quick save makes an autosave");
		} else {
			SFSE::log::info("the save patches are written: a quick save makes a full save");
		}
	}
}

void MessageListener(SFSE::MessagingInterface::Message* a_msg) noexcept
{
	if (!a_msg || a_msg->type != 0) {
		return;
	}
	// Installing twice would read our own call back from site 3 and make
	// FilterCall forward to itself.
	static std::atomic_flag installed;
	if (installed.test_and_set()) {
		return;
	}
	if (!call_target<SaveCall>()) {
		return;
	}
	const auto forward = call_target<FilterCallSite>();
	if (!forward) {
		return;
	}
	// A game thread may reach site 3 the moment it leads to FilterCall, so
	// the target FilterCall forwards to is in place before that.
	FilterCallForward.store(*forward, std::memory_order_release);

	const auto before = SiteBytes::read();
	auto& trampoline = SFSE::default_trampoline();
	trampoline.write_5branch(SaveCall::address(), reinterpret_cast<std::uintptr_t>(&RedirectedSave), kCall);
	REL::fill_code_bytes(NopFill::address(), kNop, kNopCount);
	trampoline.write_5branch(FilterCallSite::address(), reinterpret_cast<std::uintptr_t>(&FilterCall), kCall);
	report_writes(before);
}

std::uint64_t RedirectedSave(std::uint64_t a_arg) noexcept
{
	if (Config::bAutosaveMode) {
		using autosave_t = std::uint64_t (*)(std::uint64_t);
		return reinterpret_cast<autosave_t>(REL::ID(147827).address())(a_arg);
	}
	using save_t = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::int32_t, std::uint64_t);
	return reinterpret_cast<save_t>(REL::ID(147915).address())(a_arg, 0, -1, 0);
}

std::uintptr_t FilterCallAlternate() noexcept
{
	static const std::uintptr_t address = REL::ID(147756).address();
	return address;
}
