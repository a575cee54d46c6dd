#include "Hooks.h"

#include <array>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "Config.h"
#include "REL/CodeTarget.h"
#include "REL/ID.h"
#include "REL/Module.h"
#include "REL/Relocation.h"
#include "SFSE/Copies.h"
#include "SFSE/Logger.h"
#include "SFSE/Trampoline.h"

// Written once at installation, before the sites that lead to the functions
// that read them are written. The sites are written with every other thread
// held (suspension and resumption order memory), so a game thread that
// reaches those functions finds them set; the release stores and acquire
// loads say the same to the compiler and cost nothing on x86-64.
std::atomic<std::uintptr_t> FilterCallForward{ 0 };
std::atomic<std::uintptr_t> FilterCallAlternate{ 0 };
static_assert(sizeof(FilterCallForward) == sizeof(std::uintptr_t) && std::atomic<std::uintptr_t>::is_always_lock_free,
	"FilterCall.S jumps through them as plain pointers");

namespace
{
	constexpr std::uint8_t kCall = 0xE8;
	constexpr std::uint8_t kJump = 0xE9;
	constexpr std::uint8_t kNop = 0x90;
	constexpr std::size_t kNopCount = 9;

	// The save function the configured mode calls, as RedirectedSave's
	// counterpart of FilterCallAlternate.
	std::atomic<std::uintptr_t> g_save{ 0 };

	// A site: an identifier's address plus an offset.
	struct Site
	{
		std::uint64_t id;
		std::uint32_t offset;
		std::uintptr_t address;

		Site(std::uint64_t a_id, std::uint32_t a_offset) :
			id(a_id),
			offset(a_offset),
			address(REL::ID(a_id).address() + a_offset)
		{}
	};

	std::uintptr_t relative(std::uintptr_t a_next, std::int32_t a_displacement)
	{
		return a_next + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(a_displacement));
	}

	std::int32_t rel32(const std::uint8_t* a_bytes)
	{
		std::int32_t displacement = 0;
		std::memcpy(&displacement, a_bytes, sizeof(displacement));
		return displacement;
	}

	// Another plugin's code that a_destination leads to: the first place
	// outside the game's code it reaches through jumps, when that is code.
	// Only such a place counts, so that the game's own bytes that merely
	// look like a branch almost never do.
	std::optional<std::uintptr_t> other_plugin(std::uintptr_t a_destination)
	{
		const auto exit = REL::exit_from_game_code(a_destination);
		if (exit && REL::classify_target(*exit) == REL::CodeTarget::other_code) {
			return exit;
		}
		return std::nullopt;
	}

	// Where a control transfer at a_at among the a_count bytes a_bytes of a
	// site leads, if one begins there: E8 or E9 rel32, EB rel8, FF 15 or
	// FF 25 through a RIP-relative pointer.
	std::optional<std::uintptr_t> transfer_at(std::uintptr_t a_site, const std::uint8_t* a_bytes, std::size_t a_count, std::size_t a_at)
	{
		const auto left = a_count - a_at;
		const auto* at = a_bytes + a_at;
		const auto address = a_site + a_at;
		if ((at[0] == kCall || at[0] == kJump) && left >= 5) {
			return relative(address + 5, rel32(at + 1));
		}
		if (at[0] == 0xEB && left >= 2) {
			return relative(address + 2, static_cast<std::int8_t>(at[1]));
		}
		if (left >= 6 && at[0] == 0xFF && (at[1] == 0x15 || at[1] == 0x25)) {
			return REL::read_pointer(relative(address + 6, rel32(at + 2)));
		}
		return std::nullopt;
	}

	// Whether a_count bytes from the site lie in the game's executable code;
	// one error line when not.
	bool in_code(const Site& a_site, std::size_t a_count)
	{
		const auto& code = REL::game_module().section(REL::SectionKind::text_exec);
		if (a_site.address < code.address || a_site.address - code.address > code.size
			|| code.size - (a_site.address - code.address) < a_count) {
			SFSE::log::error("{}+{} lies outside the game's executable code; the save patches are not written", a_site.id, a_site.offset);
			return false;
		}
		return true;
	}

	// The site's bytes, or nothing after one error line: another plugin may
	// re-protect or free what the game's code leads to, never the code
	// itself, but a read that cannot fault costs nothing here.
	template <std::size_t N>
	std::optional<std::array<std::uint8_t, N>> site_bytes(const Site& a_site)
	{
		std::array<std::uint8_t, N> bytes{};
		if (!REL::read_memory(a_site.address, bytes.data(), N)) {
			SFSE::log::error("{}+{} cannot be read; the save patches are not written", a_site.id, a_site.offset);
			return std::nullopt;
		}
		return bytes;
	}

	// What a call Tervane patches leads to.
	struct CallTarget
	{
		std::uintptr_t target;
		std::optional<std::uintptr_t> otherPlugin;  // another plugin's code the call leads to
		bool indirect{ false };                     // that plugin put a 6-byte call or jump through memory there
	};

	// A game update may move the code under the same identifier: patching a
	// site that holds no call would break the game where leaving it alone
	// only loses the plugin's behaviour. A real call leads into the game's
	// code (perhaps to a jump another plugin wrote there), or into another
	// plugin's code that changed it first; one that leads elsewhere means
	// the bytes only look like a call. Another plugin may also have put a
	// 6-byte call or jump through a pointer in its place. Gives the call's
	// target, or nothing after one error line.
	std::optional<CallTarget> call_target(const Site& a_site)
	{
		if (!in_code(a_site, 5)) {
			return std::nullopt;
		}
		const auto bytes = site_bytes<5>(a_site);
		if (!bytes) {
			return std::nullopt;
		}
		const auto opcode = (*bytes)[0];
		if (opcode == 0xFF && in_code(a_site, 6)) {
			if (const auto six = site_bytes<6>(a_site); six && ((*six)[1] == 0x15 || (*six)[1] == 0x25)) {
				const auto destination = transfer_at(a_site.address, six->data(), six->size(), 0);
				if (const auto owner = destination ? other_plugin(*destination) : std::nullopt) {
					return CallTarget{ *destination, owner, true };
				}
			}
		}
		if (opcode != kCall) {
			SFSE::log::error(
				"{}+{} holds 0x{:02X} where a call (0xE8) belongs; the save patches are not written", a_site.id, a_site.offset, opcode);
			return std::nullopt;
		}
		const auto target = relative(a_site.address + 5, rel32(bytes->data() + 1));
		switch (REL::classify_target(target)) {
		case REL::CodeTarget::game_code: return CallTarget{ target, other_plugin(target) };
		case REL::CodeTarget::other_code: return CallTarget{ target, target };
		default:
			SFSE::log::error("{}+{} calls 0x{:X}, outside the game's executable code; the save patches are not written", a_site.id,
				a_site.offset, target);
			return std::nullopt;
		}
	}

	// Another plugin's code that a control transfer anywhere in the nine
	// bytes leads to.
	std::optional<std::uintptr_t> nine_lead_to(const Site& a_site, const std::array<std::uint8_t, kNopCount>& a_nine)
	{
		for (std::size_t at = 0; at < a_nine.size(); ++at) {
			if (const auto destination = transfer_at(a_site.address, a_nine.data(), a_nine.size(), at)) {
				if (const auto owner = other_plugin(*destination)) {
					return owner;
				}
			}
		}
		return std::nullopt;
	}

	// A site counts as written when it holds what Tervane means to write
	// there, whatever it held before: a write whose page protection could
	// not be changed leaves other bytes.
	template <std::size_t N>
	bool written(const Site& a_site, const std::array<std::uint8_t, N>& a_meant)
	{
		std::array<std::uint8_t, N> now{};
		if (!REL::read_memory(a_site.address, now.data(), N) || now != a_meant) {
			SFSE::log::warn("{}+{} kept the game's bytes: its page protection could not be changed", a_site.id, a_site.offset);
			return false;
		}
		return true;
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

	// Everything the save path needs is resolved here, before anything is
	// written: an identifier the address library lacks ends the start now,
	// when it costs the player nothing, not at a save during play.
	const Site saveCall{ 147941, 216 };
	const Site nopFill{ 167005, 175 };
	const Site filterCall{ 167005, 203 };
	const auto save = Config::bAutosaveMode ? REL::ID(147827).address() : REL::ID(147915).address();
	const auto alternate = REL::ID(147756).address();

	const auto quickSave = call_target(saveCall);
	if (!quickSave) {
		return;
	}
	if (quickSave->otherPlugin) {
		// Another copy of Tervane's patch: the quick saves work, so say so.
		if (const auto copy = SFSE::other_copy_file(REL::owner_module(quickSave->target))) {
			SFSE::log::warn(
				"a second copy of Tervane: {} makes the quick saves; this copy does nothing, so keep one of the two files", *copy);
			return;
		}
		SFSE::log::error("{}+{} already leads to {}: another plugin changes the quick save too; the save patches are not written",
			saveCall.id, saveCall.offset, REL::owner_of(*quickSave->otherPlugin));
		return;
	}
	const auto forward = call_target(filterCall);
	if (!forward) {
		return;
	}
	// A call through a pointer cannot take a 5-byte call's place.
	if (forward->indirect) {
		SFSE::log::error("{}+{} already leads to {}: another plugin changes the second routine there; the save patches are not written",
			filterCall.id, filterCall.offset, REL::owner_of(*forward->otherPlugin));
		return;
	}

	// Nine no-operations there already (another plugin's fill) need no
	// write; a call or jump among them out of the game is another plugin's.
	constexpr auto kNops = [] {
		std::array<std::uint8_t, kNopCount> nops{};
		nops.fill(kNop);
		return nops;
	}();
	if (!in_code(nopFill, kNopCount)) {
		return;
	}
	const auto nine = site_bytes<kNopCount>(nopFill);
	if (!nine) {
		return;
	}
	if (const auto owner = *nine != kNops ? nine_lead_to(nopFill, *nine) : std::nullopt) {
		SFSE::log::error("{}+{} already leads to {}: another plugin changes the second routine there; the save patches are not written",
			nopFill.id, nopFill.offset, REL::owner_of(*owner));
		return;
	}

	// The stubs first: while the sites are written the game's threads are
	// held, and nothing may be allocated then.
	SFSE::confirm_trampoline();
	auto& trampoline = SFSE::default_trampoline();
	const auto saveBranch = trampoline.prepare_5branch(saveCall.address, reinterpret_cast<std::uintptr_t>(&RedirectedSave), kCall);
	const auto filterBranch = trampoline.prepare_5branch(filterCall.address, reinterpret_cast<std::uintptr_t>(&FilterCall), kCall);
	trampoline.protect_stubs();

	g_save.store(save, std::memory_order_release);
	FilterCallAlternate.store(alternate, std::memory_order_release);
	FilterCallForward.store(forward->target, std::memory_order_release);

	std::vector<REL::CodeWrite> writes{ saveBranch.write() };
	if (*nine != kNops) {
		writes.push_back({ nopFill.address, kNops.data(), kNops.size() });
	}
	writes.push_back(filterBranch.write());
	const std::array<REL::CodeRange, 2> stubs{ saveBranch.stub_range(), filterBranch.stub_range() };
	const auto outcome = REL::write_code(writes, stubs);

	// The lines about the writes come once the game's threads run again.
	if (!outcome.written) {
		SFSE::log::warn("the game's threads could not be held within {} s; the save patches are not written", REL::kHoldBoundMs / 1000);
		return;
	}
	if (outcome.unheld == 1) {
		SFSE::log::warn("1 thread of the game could not be held while the patches were written");
	} else if (outcome.unheld > 1) {
		SFSE::log::warn("{} threads of the game could not be held while the patches were written", outcome.unheld);
	}
	const bool saveWritten = written(saveCall, saveBranch.bytes);
	const bool nopsWritten = written(nopFill, kNops);
	const bool filterWritten = written(filterCall, filterBranch.bytes);
	if (!saveWritten || !nopsWritten || !filterWritten) {
		return;
	}
	if (forward->otherPlugin) {
		SFSE::log::info("{}+{} already leads to {}; the calls Tervane does not filter go on there", filterCall.id, filterCall.offset,
			REL::owner_of(*forward->otherPlugin));
	}
	if (Config::bAutosaveMode) {
		SFSE::log::info("the save patches are written: a quick save makes an autosave");
	} else {
		SFSE::log::info("the save patches are written: a quick save makes a full save");
	}
}

std::uint64_t RedirectedSave(std::uint64_t a_arg) noexcept
{
	const auto save = g_save.load(std::memory_order_acquire);
	if (Config::bAutosaveMode) {
		using autosave_t = std::uint64_t (*)(std::uint64_t);
		const auto result = reinterpret_cast<autosave_t>(save)(a_arg);
		SFSE::log::info("quick save made an autosave");
		return result;
	}
	using save_t = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::int32_t, std::uint64_t);
	const auto result = reinterpret_cast<save_t>(save)(a_arg, 0, -1, 0);
	// After the save: a line the log cannot write goes to the log's own
	// error handling and never reaches the save.
	SFSE::log::info("quick save made a full save");
	return result;
}
