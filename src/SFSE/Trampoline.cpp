/*
 * Redirects 5-byte calls and jumps in the game's code to destinations that may lie beyond their
 * reach. Each site branches to a 14-byte stub in a nearby block, and the stub jumps to the full
 * 64-bit address. The block comes from the host if it passes the checks, otherwise from a search
 * of the address space around the game's code. The order is fixed: attach a block, write the stub,
 * make an own block executable, and only then write the site through REL::write_code.
 */
#include "SFSE/Trampoline.h"

#include <algorithm>
#include <cstring>
#include <vector>
#include <limits>
#include <utility>

#include <windows.h>

#include "REL/CodeTarget.h"
#include "REL/HeldThreads.h"
#include "REL/Module.h"
#include "REL/Relocation.h"
#include "SFSE/API.h"
#include "SFSE/Fatal.h"
#include "SFSE/Interfaces.h"
#include "SFSE/Logger.h"

namespace SFSE
{
	namespace
	{
		// The reach of a signed 32-bit displacement.
		constexpr std::uint64_t kReach = 0x80000000;

#pragma pack(push, 1)
		// FF 25 00000000: jmp [rip+0], followed by the 8-byte destination
		struct JumpStub
		{
			std::uint8_t opcode{ 0xFF };
			std::uint8_t modrm{ 0x25 };
			std::int32_t displacement{ 0 };
			std::uint64_t destination{ 0 };
		};
		// Packed, the fields take 1 + 1 + 4 + 8 = 14 bytes. Natural alignment would move the
		// destination from offset 6 to 8, while jmp [rip+0] reads it right after the instruction's
		// six bytes.
		static_assert(sizeof(JumpStub) == Branch5Write::kStubSize);

		// E8 rel32: call rel32 (or another opcode taking a rel32)
		struct Branch5
		{
			std::uint8_t opcode{ 0xE8 };
			std::int32_t displacement{ 0 };
		};
		static_assert(sizeof(Branch5) == 5);
#pragma pack(pop)

		constexpr std::uint64_t round_up(std::uint64_t a_value, std::uint64_t a_granularity) noexcept
		{
			// With a granularity of 0x10000, 0x12345 becomes 0x20000. A granularity of zero gives
			// zero instead of dividing by it.
			return a_granularity == 0 ? 0 : (a_value + a_granularity - 1) / a_granularity * a_granularity;
		}

		constexpr std::uint64_t round_down(std::uint64_t a_value, std::uint64_t a_granularity) noexcept
		{
			return a_granularity == 0 ? 0 : a_value / a_granularity * a_granularity;
		}

		constexpr DWORD kExecute = PAGE_EXECUTE | PAGE_EXECUTE_READ | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
		// Also the mark of an unused byte: fill_intact takes any other value past the used part as
		// a failed or overwritten fill.
		constexpr std::uint8_t kFill = 0xCC;

		// Copies into a block whose pages may hold another plugin's live
		// stubs and may have been re-protected by it: each page is made
		// writable for the copy (execute-read-write where it was executable,
		// so those stubs keep running) and gets its protection back after.
		// False when a page cannot be made writable.
		bool copy_into(std::byte* a_at, const void* a_bytes, std::size_t a_count) noexcept
		{
			SYSTEM_INFO info{};
			::GetSystemInfo(&info);
			const std::uintptr_t page = info.dwPageSize;
			const auto* from = static_cast<const std::byte*>(a_bytes);
			for (std::size_t done = 0; done < a_count;) {
				auto* at = a_at + done;
				const auto address = reinterpret_cast<std::uintptr_t>(at);
				// Stops at the page's end, since the next page may have another protection. With
				// 4096-byte pages, 14 bytes starting at offset 0xFF8 go in as 8 and then 6.
				const auto count = std::min<std::size_t>(a_count - done, page - address % page);
				MEMORY_BASIC_INFORMATION region{};
				if (::VirtualQuery(at, &region, sizeof(region)) == 0 || region.State != MEM_COMMIT) {
					return false;
				}
				const DWORD writable = (region.Protect & kExecute) != 0 ? PAGE_EXECUTE_READWRITE : PAGE_READWRITE;
				if (region.Protect == writable) {
					std::memcpy(at, from + done, count);
				} else {
					DWORD old = 0;
					if (!::VirtualProtect(at, count, writable, &old)) {
						return false;
					}
					std::memcpy(at, from + done, count);
					::VirtualProtect(at, count, old, &old);
				}
				done += count;
			}
			::FlushInstructionCache(::GetCurrentProcess(), a_at, a_count);
			return true;
		}

		void warn_replaced(const std::byte* a_block, std::string_view a_fault)
		{
			log::warn("the host's trampoline memory at 0x{:X} {}; Tervane uses memory of its own", reinterpret_cast<std::uintptr_t>(a_block),
				a_fault);
		}
	}

	namespace detail
	{
		// Both ends are clamped so that they cannot wrap, and rounded inward so that they stay
		// within reach. Around 0x140000000 with a granularity of 0x10000 the window is 0xC0000000
		// to 0x1C0000000.
		SearchWindow search_window(std::uintptr_t a_address, std::uint64_t a_granularity) noexcept
		{
			constexpr auto max = std::numeric_limits<std::uintptr_t>::max();
			return {
				.lower = a_address < kReach ? 0 : round_up(a_address - kReach, a_granularity),
				.upper = a_address >= max - kReach ? max : round_down(a_address + kReach, a_granularity),
			};
		}

		std::string stats_text(std::string_view a_name, std::uint64_t a_used, std::uint64_t a_capacity)
		{
			// 14 bytes used of 128 print as 10.94%; the format pads smaller values with a zero,
			// such as 01.50%.
			const double percent = static_cast<double>(a_used) / static_cast<double>(a_capacity) * 100.0;
			return fmt::format("{} => {}B / {}B ({:05.2f}%)", a_name, a_used, a_capacity, percent);
		}

		// Returns the reason a block is unfit, worded to fit the middle of warn_replaced's
		// sentence, or nothing if it will do.
		std::optional<std::string> host_block_fault(std::uintptr_t a_block, std::uint64_t a_size)
		{
			bool executable = true;
			// The block may span regions of different protection, so each is queried in turn. One
			// region that is not executable rules out the whole block.
			for (std::uintptr_t at = a_block; at - a_block < a_size;) {
				MEMORY_BASIC_INFORMATION region{};
				if (::VirtualQuery(reinterpret_cast<LPCVOID>(at), &region, sizeof(region)) == 0 || region.State != MEM_COMMIT
					|| (region.Protect & (PAGE_NOACCESS | PAGE_GUARD)) != 0 || region.Protect == 0) {
					return fmt::format("holds fewer than {} usable bytes", a_size);
				}
				executable = executable && (region.Protect & kExecute) != 0;
				at = reinterpret_cast<std::uintptr_t>(region.BaseAddress) + region.RegionSize;
			}
			if (!executable) {
				return std::string("is not executable");
			}
			// Every stub in it within a 5-byte call's reach of every site in
			// the game's code.
			const auto& text = REL::game_module().section(REL::SectionKind::text_exec);
			// The two extremes: from the end of the code down to the block's start, and from the
			// start of the code up to the block's end. If both fit a signed 32-bit displacement,
			// so does every pair in between.
			const auto lowest = static_cast<std::int64_t>(a_block) - static_cast<std::int64_t>(text.address + text.size);
			const auto highest = static_cast<std::int64_t>(a_block + a_size) - static_cast<std::int64_t>(text.address);
			if (lowest < -static_cast<std::int64_t>(kReach) || highest > static_cast<std::int64_t>(kReach) - 1) {
				return std::string("is out of reach of the game's code");
			}
			return std::nullopt;
		}

		void prepare_trampoline(Trampoline& a_trampoline, const TrampolineInterface* a_host, std::uint64_t a_size)
		{
			if (a_host) {
				if (auto* block = static_cast<std::byte*>(a_host->AllocateTrampolineMemory(a_size))) {
					auto fault = host_block_fault(reinterpret_cast<std::uintptr_t>(block), a_size);
					if (!fault) {
						// The host's memory: never ours to free.
						a_trampoline.attach_memory(block, a_size, {});
						// attach_memory does not report a failed fill, so reading the fill back
						// shows whether the block could be written.
						if (a_trampoline.fill_intact()) {
							return;
						}
						// The block was attached with an empty release function, so this only
						// forgets it.
						a_trampoline.reset_memory();
						fault = "cannot be made writable";
					}
					warn_replaced(block, *fault);
				}
			}
			a_trampoline.create(a_size);
		}

		void confirm_trampoline(Trampoline& a_trampoline)
		{
			// Rechecks a host block before its first stub goes in. A block of our own needs no
			// check, and one with stubs in use must stay, since sites may already lead there.
			auto* block = a_trampoline.memory();
			if (!block || a_trampoline.own_block() || a_trampoline.used() != 0) {
				return;
			}
			// Another plugin that writes there too would lose its stub to ours,
			// or ours to it.
			const char* fault = nullptr;
			if (!a_trampoline.fill_intact()) {
				fault = "changed after Tervane filled it";
			} else if (!a_trampoline.refill()) {
				fault = "cannot be made writable";
			}
			if (fault) {
				warn_replaced(block, fault);
				// The capacity is read before create runs; attaching the new block then drops the
				// host's without freeing it.
				a_trampoline.create(a_trampoline.capacity());
			}
		}
	}

	Trampoline::Trampoline(std::string a_name) :
		_name(std::move(a_name))
	{}

	Trampoline::~Trampoline() { reset_memory(); }

	void Trampoline::create(std::uint64_t a_size, std::optional<std::uintptr_t> a_near)
	{
		if (!a_near) {
			const auto& text = REL::game_module().section(REL::SectionKind::text_exec);
			// Measured from the end of the code, the lowest address in the window is still within
			// reach of the last site, and sites before it are nearer to that address.
			a_near = text.address + text.size;
		}

		auto* block = do_create(a_size, *a_near);
		if (!block) {
			fatal_exit("failed to create trampoline");
		}

		attach_memory(block, a_size, [](std::byte* a_block, std::uint64_t) { ::VirtualFree(a_block, 0, MEM_RELEASE); });
		// Set after attach_memory, whose call to reset_memory clears it.
		_ownBlock = true;
	}

	std::byte* Trampoline::do_create(std::uint64_t a_size, std::uintptr_t a_address)
	{
		SYSTEM_INFO info{};
		::GetSystemInfo(&info);
		const std::uint64_t granularity = info.dwAllocationGranularity;

		// Upward, first fit: the first free region that holds the block from
		// a granularity boundary on.
		const auto window = detail::search_window(a_address, granularity);
		// Walks region by region: each query gives the region's end, where the next one starts,
		// until the window's upper end is passed.
		std::uintptr_t cursor = window.lower;
		for (;;) {
			MEMORY_BASIC_INFORMATION region{};
			if (::VirtualQuery(reinterpret_cast<LPCVOID>(cursor), &region, sizeof(region)) == 0) {
				log::error("VirtualQuery failed with code: 0x{:08X}", ::GetLastError());
				return nullptr;
			}

			const auto base = reinterpret_cast<std::uintptr_t>(region.BaseAddress);
			cursor = base + region.RegionSize;

			if (region.State == MEM_FREE) {
				// Reservations start on a granularity boundary, but a free region need not.
				// Rounding up can skip past a small region altogether, so the candidate is
				// compared with the region's end before the subtraction, which would otherwise
				// wrap.
				const auto candidate = round_up(base, granularity);
				if (candidate < cursor && cursor - candidate >= a_size) {
					if (auto* block
						= ::VirtualAlloc(reinterpret_cast<LPVOID>(candidate), a_size, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE)) {
						return static_cast<std::byte*>(block);
					}
					// A refusal here is not final, as another thread may have taken the region
					// since the query; the search goes on with the next one.
					log::warn("VirtualAlloc failed with code: 0x{:08X}", ::GetLastError());
				}
			}

			if (cursor >= window.upper) {
				return nullptr;
			}
		}
	}

	void Trampoline::attach_memory(std::byte* a_memory, std::uint64_t a_size, release_function a_release)
	{
		if (a_memory) {
			// Bytes not yet handed out trap when executed.
			const std::vector<std::byte> fill(a_size, std::byte{ kFill });
			copy_into(a_memory, fill.data(), fill.size());
		}

		// Releases the previous block with the release function it came with, so this must precede
		// the assignment of the new one.
		reset_memory();
		_release = std::move(a_release);
		_memory = a_memory;
		_capacity = a_size;
		_used = 0;

		log_stats();
	}

	void Trampoline::reset_memory()
	{
		if (_memory && _release) {
			_release(_memory, _capacity);
		}
		// The stubs lived in the block just given up; a kept entry would send a later branch to
		// memory that is gone.
		_stubs.clear();
		_memory = nullptr;
		_capacity = 0;
		_used = 0;
		_ownBlock = false;
		_executable = false;
	}

	std::byte* Trampoline::do_allocate(std::uint64_t a_size)
	{
		// The used part never exceeds the capacity, so the subtraction cannot wrap, as adding a
		// large size could. Without a block the capacity is zero and any request for bytes ends
		// the process.
		if (_capacity - _used < a_size) {
			fatal_exit("Failed to handle allocation request");
		}

		auto* piece = _memory + _used;
		_used += a_size;

		log_stats();
		return piece;
	}

	bool Trampoline::fill_intact() const
	{
		if (!_memory) {
			return false;
		}
		// Looks only at the part not yet handed out; stubs already written differ from the fill by
		// design.
		std::vector<std::byte> now(_capacity - _used);
		return REL::read_memory(reinterpret_cast<std::uintptr_t>(_memory + _used), now.data(), now.size())
		    && std::all_of(now.begin(), now.end(), [](std::byte a_byte) { return a_byte == std::byte{ kFill }; });
	}

	bool Trampoline::refill()
	{
		const std::vector<std::byte> fill(_capacity - _used, std::byte{ kFill });
		return _memory && copy_into(_memory + _used, fill.data(), fill.size()) && fill_intact();
	}

	void Trampoline::log_stats() const { log::debug("{}", detail::stats_text(_name, _used, _capacity)); }

	Branch5Write Trampoline::prepare_5branch(std::uintptr_t a_site, std::uintptr_t a_destination, std::uint8_t a_opcode)
	{
		std::byte* stub = nullptr;
		// Sites with the same destination share one stub, so the block needs 14 bytes for each
		// distinct destination, not for each site.
		if (const auto it = _stubs.find(a_destination); it != _stubs.end()) {
			stub = it->second;
		} else {
			stub = do_allocate(sizeof(JumpStub));
			_stubs.emplace(a_destination, stub);
		}

		// Counted from the end of the 5-byte branch, and wrapping when the stub lies below the
		// site.
		const std::uint64_t displacement = reinterpret_cast<std::uintptr_t>(stub) - a_site - sizeof(Branch5);
		// Adding the reach maps the signed 32-bit range onto 0 to 0xFFFFFFFF, so one unsigned
		// comparison checks both ends. A stub at 0x1000 for a site at 0x2000 gives -0x1005, which
		// becomes 0x7FFFEFFB and passes.
		if (displacement + kReach > 0xFFFFFFFF) {
			fatal_exit("displacement is out of range");
		}

		// The stub goes in before the site leads to it, so that a thread
		// reaching the site never lands on the 0xCC fill.
		const JumpStub jump{ .destination = a_destination };
		if (_executable) {
			// Stubs already in use may run: the block is writable only while
			// no other thread can run, and never executable meanwhile.
			const REL::HeldThreads held;
			DWORD old = 0;
			if (::VirtualProtect(_memory, _capacity, PAGE_READWRITE, &old)) {
				std::memcpy(stub, &jump, sizeof(jump));
				::VirtualProtect(_memory, _capacity, old, &old);
				::FlushInstructionCache(::GetCurrentProcess(), stub, sizeof(jump));
			}
		} else {
			copy_into(stub, &jump, sizeof(jump));
		}

		const Branch5 branch{
			.opcode = a_opcode,
			.displacement = static_cast<std::int32_t>(static_cast<std::uint32_t>(displacement)),
		};
		// The site itself is untouched so far: the caller gets the bytes and must write them after
		// protect_stubs.
		Branch5Write prepared{ .site = a_site, .stub = reinterpret_cast<std::uintptr_t>(stub) };
		std::memcpy(prepared.bytes.data(), &branch, sizeof(branch));
		return prepared;
	}

	void Trampoline::protect_stubs()
	{
		// Applies only to a block of our own, which is allocated without execute rights. The
		// host's block was checked to be executable, and its protection is left alone as others
		// may use it.
		if (_ownBlock && !_executable && _memory) {
			// Should that be refused, the block keeps an execute protection
			// all the same: a site must never lead to memory that cannot run.
			DWORD old = 0;
			if (!::VirtualProtect(_memory, _capacity, PAGE_EXECUTE_READ, &old)) {
				::VirtualProtect(_memory, _capacity, PAGE_EXECUTE_READWRITE, &old);
			}
			_executable = true;
		}
	}

	void Trampoline::write_5branch(std::uintptr_t a_site, std::uintptr_t a_destination, std::uint8_t a_opcode)
	{
		const auto prepared = prepare_5branch(a_site, a_destination, a_opcode);
		// Has to come before write_code: once the site is written, any thread may run into the
		// stub.
		protect_stubs();
		const auto write = prepared.write();
		const auto stub = prepared.stub_range();
		REL::write_code({ &write, 1 }, { &stub, 1 });
	}

	std::uintptr_t Trampoline::replace_call5(std::uintptr_t a_site, std::uintptr_t a_destination)
	{
		std::int32_t displacement = 0;
		// Read before the site is overwritten, since the old target is lost afterwards. The site
		// must hold an instruction whose displacement starts at its second byte.
		std::memcpy(&displacement, reinterpret_cast<const void*>(a_site + 1), sizeof(displacement));
		// Widened through a signed type so that a backward call subtracts. A site at 0x1000 with
		// displacement 0x20 led to 0x1000 + 5 + 0x20 = 0x1025.
		const std::uintptr_t previous = a_site + sizeof(Branch5) + static_cast<std::uintptr_t>(static_cast<std::int64_t>(displacement));

		write_5branch(a_site, a_destination, 0xE8);
		return previous;
	}

	Trampoline& default_trampoline()
	{
		// Built at first use and without a block; prepare_trampoline has to attach one before a
		// branch can be made.
		static Trampoline instance{ "Default Trampoline" };
		return instance;
	}

	void prepare_trampoline(std::uint64_t a_size)
	{
		// Without a host interface the pointer is null and the block is our own, so Init should
		// have stored the interfaces before this runs.
		detail::prepare_trampoline(default_trampoline(), CurrentTrampolineInterface(), a_size);
	}

	void confirm_trampoline() { detail::confirm_trampoline(default_trampoline()); }
}
