#include "Hooks.h"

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

	struct Site
	{
		std::uint64_t id;
		std::uint32_t offset;
		std::uintptr_t (*address)();
	};

	// Each resolved once, on first use; function statics are thread-safe.
	std::uintptr_t save_call_address()
	{
		static const std::uintptr_t address = REL::ID(147941).address() + 216;
		return address;
	}

	std::uintptr_t nop_fill_address()
	{
		static const std::uintptr_t address = REL::ID(167005).address() + 175;
		return address;
	}

	std::uintptr_t filter_call_address()
	{
		static const std::uintptr_t address = REL::ID(167005).address() + 203;
		return address;
	}

	constexpr Site kSaveCall{ 147941, 216, save_call_address };
	constexpr Site kFilterCall{ 167005, 203, filter_call_address };
	constexpr std::size_t kNopCount = 9;

	// A game update may move the code under the same identifier: patching a
	// site that holds no call would break the game where leaving it alone
	// only loses the plugin's behaviour. Logs one error line when it fails.
	bool holds_call(const Site& a_site)
	{
		const auto address = a_site.address();
		const auto& code = REL::game_module().section(REL::SectionKind::text_exec);
		if (address < code.address || address + 5 > code.address + code.size) {
			SFSE::log::error("{}+{} lies outside the game's executable code; the save patches are not written", a_site.id, a_site.offset);
			return false;
		}
		const auto opcode = *reinterpret_cast<const std::uint8_t*>(address);
		if (opcode != kCall) {
			SFSE::log::error("{}+{} holds 0x{:02X} where a call (0xE8) belongs; the save patches are not written", a_site.id, a_site.offset, opcode);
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
	if (!holds_call(kSaveCall) || !holds_call(kFilterCall)) {
		return;
	}

	auto& trampoline = SFSE::default_trampoline();
	trampoline.write_5branch(kSaveCall.address(), reinterpret_cast<std::uintptr_t>(&RedirectedSave), kCall);
	REL::fill_code_bytes(nop_fill_address(), kNop, kNopCount);
	const auto previous = trampoline.replace_call5(kFilterCall.address(), reinterpret_cast<std::uintptr_t>(&FilterCall));
	FilterCallForward.store(previous, std::memory_order_release);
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
