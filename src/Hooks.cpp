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
	// only loses the plugin's behaviour. Logs one error line when it fails.
	template <class S>
	bool holds_call()
	{
		const auto address = S::address();
		const auto& code = REL::game_module().section(REL::SectionKind::text_exec);
		if (address < code.address || address + 5 > code.address + code.size) {
			SFSE::log::error("{}+{} lies outside the game's executable code; the save patches are not written", S::id, S::offset);
			return false;
		}
		const auto opcode = *reinterpret_cast<const std::uint8_t*>(address);
		if (opcode != kCall) {
			SFSE::log::error("{}+{} holds 0x{:02X} where a call (0xE8) belongs; the save patches are not written", S::id, S::offset, opcode);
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
	if (!holds_call<SaveCall>() || !holds_call<FilterCallSite>()) {
		return;
	}

	auto& trampoline = SFSE::default_trampoline();
	trampoline.write_5branch(SaveCall::address(), reinterpret_cast<std::uintptr_t>(&RedirectedSave), kCall);
	REL::fill_code_bytes(NopFill::address(), kNop, kNopCount);
	const auto previous = trampoline.replace_call5(FilterCallSite::address(), reinterpret_cast<std::uintptr_t>(&FilterCall));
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
