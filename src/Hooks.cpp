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

	std::uintptr_t rel32_target(std::uintptr_t a_address)
	{
		std::int32_t displacement = 0;
		std::memcpy(&displacement, reinterpret_cast<const void*>(a_address + 1), sizeof(displacement));
		return a_address + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
	}

	// What a call Tervane patches leads to.
	struct CallTarget
	{
		std::uintptr_t target;
		bool otherPlugin;  // another plugin changed the call first
	};

	// A game update may move the code under the same identifier: patching a
	// site that holds no call would break the game where leaving it alone
	// only loses the plugin's behaviour. A real call leads into the game's
	// code, or into another plugin's code that changed it first; one that
	// leads elsewhere means the bytes only look like a call. Gives the
	// call's target, or nothing after one error line.
	std::optional<CallTarget> call_target(const Site& a_site)
	{
		const auto& code = REL::game_module().section(REL::SectionKind::text_exec);
		if (a_site.address < code.address || a_site.address - code.address > code.size || code.size - (a_site.address - code.address) < 5) {
			SFSE::log::error("{}+{} lies outside the game's executable code; the save patches are not written", a_site.id, a_site.offset);
			return std::nullopt;
		}
		const auto opcode = *reinterpret_cast<const std::uint8_t*>(a_site.address);
		if (opcode != kCall) {
			SFSE::log::error(
				"{}+{} holds 0x{:02X} where a call (0xE8) belongs; the save patches are not written", a_site.id, a_site.offset, opcode);
			return std::nullopt;
		}
		const auto target = rel32_target(a_site.address);
		switch (REL::classify_target(target)) {
		case REL::CodeTarget::game_code: return CallTarget{ target, false };
		case REL::CodeTarget::other_code: return CallTarget{ target, true };
		default:
			SFSE::log::error("{}+{} calls 0x{:X}, outside the game's executable code; the save patches are not written", a_site.id,
				a_site.offset, target);
			return std::nullopt;
		}
	}

	template <std::size_t N>
	std::array<std::uint8_t, N> read_bytes(std::uintptr_t a_address)
	{
		std::array<std::uint8_t, N> bytes{};
		std::memcpy(bytes.data(), reinterpret_cast<const void*>(a_address), N);
		return bytes;
	}

	// A site counts as written when it holds what Tervane means to write
	// there, whatever it held before: a write whose page protection could
	// not be changed leaves other bytes.
	template <std::size_t N>
	bool written(const Site& a_site, const std::array<std::uint8_t, N>& a_meant)
	{
		if (read_bytes<N>(a_site.address) != a_meant) {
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
		SFSE::log::error("{}+{} already leads to {}: another plugin changes the quick save too; the save patches are not written",
			saveCall.id, saveCall.offset, REL::owner_of(quickSave->target));
		return;
	}
	const auto forward = call_target(filterCall);
	if (!forward) {
		return;
	}

	// Nine no-operations there already (another plugin's fill) need no
	// write; a call or jump there out of the game is another plugin's.
	constexpr auto kNops = [] {
		std::array<std::uint8_t, kNopCount> nops{};
		nops.fill(kNop);
		return nops;
	}();
	const auto nine = read_bytes<kNopCount>(nopFill.address);
	if ((nine[0] == kCall || nine[0] == kJump) && REL::classify_target(rel32_target(nopFill.address)) == REL::CodeTarget::other_code) {
		SFSE::log::error("{}+{} already leads to {}: another plugin changes the second routine there; the save patches are not written",
			nopFill.id, nopFill.offset, REL::owner_of(rel32_target(nopFill.address)));
		return;
	}

	// The stubs first: while the sites are written the game's threads are
	// held, and nothing may be allocated then.
	auto& trampoline = SFSE::default_trampoline();
	const auto saveBranch = trampoline.prepare_5branch(saveCall.address, reinterpret_cast<std::uintptr_t>(&RedirectedSave), kCall);
	const auto filterBranch = trampoline.prepare_5branch(filterCall.address, reinterpret_cast<std::uintptr_t>(&FilterCall), kCall);
	trampoline.protect_stubs();

	g_save.store(save, std::memory_order_release);
	FilterCallAlternate.store(alternate, std::memory_order_release);
	FilterCallForward.store(forward->target, std::memory_order_release);

	std::vector<REL::CodeWrite> writes{ saveBranch.write() };
	if (nine != kNops) {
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
			REL::owner_of(forward->target));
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
		return reinterpret_cast<autosave_t>(save)(a_arg);
	}
	using save_t = std::uint64_t (*)(std::uint64_t, std::uint64_t, std::int32_t, std::uint64_t);
	return reinterpret_cast<save_t>(save)(a_arg, 0, -1, 0);
}
