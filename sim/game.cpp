// The game's side of the simulator: what its recording functions keep, the
// identifiers of its routines, and the actions that run its code.

#include "game.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <windows.h>

#include "faults.h"
#include "tools/game_sites.h"
#include "tools/spin_latch.h"
#include "transcript.h"

namespace sim
{
	namespace
	{
		using Action = GameAction;
		using Kind = GameAction::Kind;

		// These two functions have no game identifier; their small numbers share the function
		// field with identifiers such as 147827 and must not collide with them.
		constexpr std::uint64_t kSaveWriter = 1;
		constexpr std::uint64_t kCallee = 2;

		std::uintptr_t address_of(void (*a_function)()) { return reinterpret_cast<std::uintptr_t>(a_function); }

		// Where game.S put each routine of the test bed's table.
		std::uintptr_t address_of(tools::game::Routine a_routine)
		{
			using tools::game::Routine;
			// There is no default, so a compiler can warn when a routine is added without an
			// address. A value outside the enumeration gives 0.
			switch (a_routine) {
			case Routine::quick_save: return address_of(sim_game_quick_save);
			case Routine::second_routine: return address_of(sim_game_second_routine);
			case Routine::autosave: return address_of(sim_game_autosave);
			case Routine::full_save: return address_of(sim_game_full_save);
			case Routine::alternate: return address_of(sim_game_alternate);
			}
			return 0;
		}

		// Each function gives its own value, all 64 bits of it, so a result
		// that went astray or lost its upper half shows.
		std::uint64_t result_of(std::uint64_t a_function)
		{
			// Cut to 32 bits, 0x1478270000000002 would show as 0x2. An unknown function gives 0,
			// which is_result does not accept.
			switch (a_function) {
			case kSaveWriter: return 0x5A7E000000000001;
			case 147827: return 0x1478270000000002;
			case 147915: return 0x1479150000000003;
			case 147756: return 0x1477560000000004;
			case kCallee: return 0xCA11EE0000000005;
			default: return 0;
			}
		}

		// Per thread, so that threads running the game at once each see
		// their own calls. A plain pointer to the caller's own list: a
		// thread_local with a destructor crashes at thread exit under
		// MinGW's emulated TLS.
		thread_local std::vector<SimGameCall>* t_calls = nullptr;

		// An entry of the shared site table, completed with the address the site has in this
		// process.
		struct Site
		{
			int number;
			std::uint64_t id;
			std::uint32_t offset;
			std::size_t length;
			std::uintptr_t address;
		};

		// Built anew on each call from the shared table, so a site added there reaches the dump
		// and the functions that alter sites.
		std::vector<Site> sites()
		{
			std::vector<Site> result;
			for (const auto& site : tools::game::kSites) {
				result.push_back(
					{ site.number, tools::game::id_of(site.routine), site.offset, site.length, address_of(site.routine) + site.offset });
			}
			return result;
		}

		// Arguments of the second routine: their kinds and values.
		enum class Arg
		{
			integer,
			float64,
			float32,
		};

		// The two lists run in parallel: the value at an index is read according to the kind at
		// the same index.
		struct Shape
		{
			std::vector<Arg> kinds;
			std::vector<std::uint64_t> bits;  // as the value's own bits
		};

		std::uint64_t bits_of(double a_value) { return std::bit_cast<std::uint64_t>(a_value); }
		// Widened from 32 bits, so the upper half is zero: 3.125f becomes 0x40480000. The function
		// received clears the same half to make the two comparable.
		std::uint64_t bits_of(float a_value) { return std::bit_cast<std::uint32_t>(a_value); }

		// The action's value goes in second place, among fixed values that differ from each other,
		// so swapped or lost arguments show in the transcript. The six-argument shapes also reach
		// the stack, and the floating-point one mixes both register files.
		Shape shape_of(const Action& a_action)
		{
			const auto x = a_action.value;
			switch (a_action.kind) {
			case Kind::filter: return { { Arg::integer, Arg::integer, Arg::integer, Arg::integer }, { 0x1111, x, 0x3333, 0x4444 } };
			case Kind::filter6: return { std::vector<Arg>(6, Arg::integer), { 0x1111, x, 0x3333, 0x4444, 0x5555, 0x6666 } };
			case Kind::filter_float:
				return { { Arg::float64, Arg::integer, Arg::float64, Arg::float32, Arg::integer, Arg::float64 },
					{ bits_of(1.5), x, bits_of(-2.25), bits_of(3.125f), 0x5555, bits_of(6.75) } };
			default: return {};
			}
		}

		std::string show(Arg a_kind, std::uint64_t a_bits)
		{
			switch (a_kind) {
			case Arg::float64: return fmt::format("{}", std::bit_cast<double>(a_bits));
			// The suffix keeps a 32-bit value apart from a double of the same size: 3.125f against
			// 3.125.
			case Arg::float32: return fmt::format("{}f", std::bit_cast<float>(static_cast<std::uint32_t>(a_bits)));
			default: return fmt::format("0x{:X}", a_bits);
			}
		}

		std::string show(const Shape& a_shape)
		{
			std::string text;
			for (std::size_t i = 0; i < a_shape.kinds.size(); ++i) {
				text += (i ? ", " : "") + show(a_shape.kinds[i], a_shape.bits[i]);
			}
			return text;
		}

		// What the callee received at each position of the shape: the four
		// registers of its kind first, then the stack.
		Shape received(const SimGameCall& a_call, const Shape& a_sent)
		{
			Shape got{ a_sent.kinds, {} };
			for (std::size_t i = 0; i < a_sent.kinds.size(); ++i) {
				std::uint64_t bits = 0;
				// In the Windows x64 convention the position picks the register, whatever the
				// kinds before it: a double in third place arrives in xmm[2], even after an
				// integer. The fifth and sixth arguments are stack[0] and stack[1].
				if (i >= 4) {
					bits = a_call.stack[i - 4];
				} else if (a_sent.kinds[i] == Arg::integer) {
					bits = a_call.gp[i];
				} else {
					bits = a_call.xmm[i];
				}
				// A float fills only the low 32 bits of its register or stack slot; the rest is
				// unspecified and would make equal arguments look different.
				if (a_sent.kinds[i] == Arg::float32) {
					bits &= 0xFFFFFFFF;
				}
				got.bits.push_back(bits);
			}
			return got;
		}

		// "A" stands for the quick save's own argument when it arrived as sent.
		std::string show_first(std::uint64_t a_value, const std::optional<std::uint64_t>& a_symbolic)
		{
			// An argument that was changed on the way is shown as its number, so it stands out
			// among the calls written with "A".
			return a_symbolic && *a_symbolic == a_value ? std::string("A") : fmt::format("0x{:X}", a_value);
		}

		std::string show(const SimGameCall& a_call, const Shape* a_sent, const std::optional<std::uint64_t>& a_symbolic)
		{
			switch (a_call.function) {
			case kSaveWriter: return fmt::format("save_writer({})", show_first(a_call.gp[0], a_symbolic));
			case 147827: return fmt::format("147827({})", show_first(a_call.gp[0], a_symbolic));
			case 147915:
				// The third argument is shown as a signed 32-bit number, so 0xFFFFFFFF reads as
				// -1.
				return fmt::format("147915({}, 0x{:X}, {}, 0x{:X})", show_first(a_call.gp[0], a_symbolic), a_call.gp[1],
					static_cast<std::int32_t>(a_call.gp[2]), a_call.gp[3]);
			case 147756: return "147756()";
			// Without the shape that was sent, nobody knows how many arguments to read or of which
			// kind, hence the question mark.
			case kCallee: return fmt::format("callee({})", a_sent ? show(received(a_call, *a_sent)) : std::string("?"));
			default: return fmt::format("unknown function {}", a_call.function);
			}
		}

		// Makes one action and says what reached the game's functions, for
		// example "quicksave(0x2A) -> 147915(0x2A, 0x0, -1, 0x0) = 0x...".
		// With a_symbolic the quick save's argument is written as "A".
		std::string make(const Action& a_action, std::uint64_t a_argument, bool a_symbolic)
		{
			std::vector<SimGameCall> calls;
			// From here sim_game_record adds this thread's calls to the local list. The pointer
			// must be cleared before the list goes out of scope.
			t_calls = &calls;
			std::uint64_t result = 0;
			std::string made;
			Shape sent;
			std::optional<std::uint64_t> symbolic;
			if (a_action.kind == Kind::quicksave) {
				using QuickSave = std::uint64_t (*)(std::uint64_t);
				made = fmt::format("quicksave({})", a_symbolic ? std::string("A") : fmt::format("0x{:X}", a_argument));
				// Set only for symbolic output; otherwise show_first finds nothing to compare with
				// and prints the number.
				if (a_symbolic) {
					symbolic = a_argument;
				}
				result = reinterpret_cast<QuickSave>(sim_game_quick_save)(a_argument);
			} else {
				sent = shape_of(a_action);
				const auto& b = sent.bits;
				const auto routine = reinterpret_cast<void*>(sim_game_second_routine);
				made = fmt::format("{}({})",
					a_action.kind == Kind::filter        ? "filter"
						: a_action.kind == Kind::filter6 ? "filter6"
														 : "filter_float",
					show(sent));
				// The same routine is called through a different signature for each shape, because
				// the signature is what makes the compiler put each argument in the right register
				// or stack slot.
				switch (a_action.kind) {
				case Kind::filter:
					result = reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t)>(routine)(
						b[0], b[1], b[2], b[3]);
					break;
				case Kind::filter6:
					result = reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t,
						std::uint64_t)>(routine)(b[0], b[1], b[2], b[3], b[4], b[5]);
					break;
				default:
					// The bits are turned back into double and float values, so that they travel
					// in floating-point registers as the shape says.
					result = reinterpret_cast<std::uint64_t (*)(double, std::uint64_t, double, float, std::uint64_t, double)>(routine)(
						std::bit_cast<double>(b[0]), b[1], std::bit_cast<double>(b[2]),
						std::bit_cast<float>(static_cast<std::uint32_t>(b[3])), b[4], std::bit_cast<double>(b[5]));
					break;
				}
			}

			std::string reached;
			t_calls = nullptr;
			for (const auto& call : calls) {
				// An action that reaches several functions lists them in the order of the calls,
				// joined by a plus sign.
				reached += (reached.empty() ? "" : " + ") + show(call, &sent, symbolic);
			}
			if (reached.empty()) {
				reached = "no game function";
			}
			return fmt::format("{} -> {} = 0x{:X}", made, reached, result);
		}

		// Reads the memory directly, so the caller must know that all of these bytes are readable.
		std::string hex_bytes(std::uintptr_t a_address, std::size_t a_count)
		{
			std::string text;
			for (std::size_t i = 0; i < a_count; ++i) {
				text += fmt::format("{}{:02X}", i ? " " : "", reinterpret_cast<const std::uint8_t*>(a_address)[i]);
			}
			return text;
		}

		DWORD protection_of(std::uintptr_t a_address)
		{
			MEMORY_BASIC_INFORMATION info{};
			// A failed query gives 0, which describe_target takes as memory not to be read.
			if (!::VirtualQuery(reinterpret_cast<void*>(a_address), &info, sizeof(info))) {
				return 0;
			}
			return info.Protect;
		}

		std::string module_of(std::uintptr_t a_address)
		{
			HMODULE module = nullptr;
			// The reference count is left alone, so there is no handle to release. An address in
			// no module, such as a block from allocate_beside_image, makes the call fail and is
			// shown as a bare number.
			if (!::GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
					reinterpret_cast<LPCWSTR>(a_address), &module)) {
				return fmt::format("0x{:X}", a_address);
			}
			wchar_t path[MAX_PATH]{};
			::GetModuleFileNameW(module, path, MAX_PATH);
			return fmt::format("0x{:X} ({}+0x{:X})", a_address, utf8(std::filesystem::path(path).filename().wstring()),
				a_address - reinterpret_cast<std::uintptr_t>(module));
		}

		// Tries the game's own functions first, then a jump stub, and last the module that holds
		// the address.
		std::string describe_target(std::uintptr_t a_target, bool a_followStub = true)
		{
			static const std::pair<void (*)(), const char*> known[] = {
				{ sim_game_save_writer, "save_writer" },
				{ sim_game_callee, "callee" },
				{ sim_game_autosave, "147827" },
				{ sim_game_full_save, "147915" },
				{ sim_game_alternate, "147756" },
			};
			for (const auto& [function, name] : known) {
				if (address_of(function) == a_target) {
					return name;
				}
			}
			// FF 25 with a zero offset jumps to the 8-byte address that directly follows the
			// instruction, so a stub takes 6 + 8 = 14 bytes.
			static const std::uint8_t jump[] = { 0xFF, 0x25, 0, 0, 0, 0 };
			// A guard page is never read: the read would fault, and lift the guard.
			const auto protection = protection_of(a_target);
			if (a_followStub && protection != 0 && protection != PAGE_NOACCESS && !(protection & PAGE_GUARD)
				&& std::memcmp(reinterpret_cast<const void*>(a_target), jump, sizeof(jump)) == 0) {
				std::uint64_t destination = 0;
				// Copied rather than read through a pointer, as the address lies at offset 6 and
				// may not be aligned.
				std::memcpy(&destination, reinterpret_cast<const void*>(a_target + 6), 8);
				// The destination is described without following another stub, so stubs that jump
				// to each other cannot recurse without end.
				return fmt::format(
					"stub at 0x{:X}: {}, jump to {}", a_target, hex_bytes(a_target, 14), describe_target(destination, false));
			}
			return module_of(a_target);
		}

		void write_ini(const Options& a_options)
		{
			// The INI file takes the plugin's file name without its extension: a plugin named
			// x.dll gets x.ini.
			const auto name = std::filesystem::path(a_options.plugin).stem().wstring();
			const auto path = std::filesystem::current_path() / L"Data" / L"SFSE" / L"plugins" / (name + L".ini");
			// The option must hold a value here; prepare_game checks that before the call. The
			// word none removes the file instead of writing one.
			if (*a_options.ini == L"none") {
				std::error_code ec;
				// With an error code, a file that does not exist is no exception.
				std::filesystem::remove(path, ec);
				say("game", "no INI file");
				return;
			}
			std::filesystem::create_directories(path.parent_path());
			const auto text = "[General]\nbAutosaveMode=" + utf8(*a_options.ini) + "\n";
			// Binary mode keeps the line ends as single newline characters. The temporary stream
			// is closed at the end of this statement, so the file is complete before the message
			// appears.
			std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
			say("game", "INI file with bAutosaveMode={}", utf8(*a_options.ini));
		}

		// What a game update that moved the code might leave at a site:
		// instructions of the same length that are no call. They return the
		// first argument, so the routine's result stays predictable:
		// 48 89 C8: mov rax, rcx; 66 90: two-byte no-op.
		void corrupt_site(std::uint32_t a_site)
		{
			static const std::uint8_t noop5[] = { 0x48, 0x89, 0xC8, 0x66, 0x90 };
			for (const auto& site : sites()) {
				// A number that matches no site changes nothing and prints nothing.
				if (static_cast<std::uint32_t>(site.number) != a_site) {
					continue;
				}
				// Code pages are normally not writable, so the copy needs this change; the old
				// protection is put back afterwards so that the plugin finds the page as it was.
				DWORD old = 0;
				::VirtualProtect(reinterpret_cast<void*>(site.address), sizeof(noop5), PAGE_EXECUTE_READWRITE, &old);
				std::memcpy(reinterpret_cast<void*>(site.address), noop5, sizeof(noop5));
				::VirtualProtect(reinterpret_cast<void*>(site.address), sizeof(noop5), old, &old);
				say("game", "site {} {}+{} now holds {}", site.number, site.id, site.offset, hex_bytes(site.address, 5));
			}
		}

		// That site's call, still a call, now leads to the game's data.
		void call_outside(std::uint32_t a_site)
		{
			for (const auto& site : sites()) {
				if (static_cast<std::uint32_t>(site.number) != a_site) {
					continue;
				}
				// A near call counts from the instruction after it, 5 bytes on. A call at 0x1000
				// to a target at 0x3000 holds 0x3000 - 0x1005 = 0x1FFB.
				const auto displacement = static_cast<std::int32_t>(
					reinterpret_cast<std::intptr_t>(&sim_game_marker) - static_cast<std::intptr_t>(site.address + 5));
				DWORD old = 0;
				::VirtualProtect(reinterpret_cast<void*>(site.address), 5, PAGE_EXECUTE_READWRITE, &old);
				// Only the four operand bytes after the opcode are replaced, so the instruction
				// remains a call.
				std::memcpy(reinterpret_cast<void*>(site.address + 1), &displacement, sizeof(displacement));
				::VirtualProtect(reinterpret_cast<void*>(site.address), 5, old, &old);
				say("game", "site {} {}+{} now calls the game's data at 0x{:X}", site.number, site.id, site.offset,
					reinterpret_cast<std::uintptr_t>(&sim_game_marker));
			}
		}

		// Raised after each plain call in run_threads and handed out by game_progress, so an
		// observer can tell whether the game's threads are moving.
		std::atomic<std::uint64_t> g_progress{ 0 };

		// A call of the action's routine that records nothing.
		std::uint64_t raw_call(const Action& a_action)
		{
			if (a_action.kind == Kind::quicksave) {
				return reinterpret_cast<std::uint64_t (*)(std::uint64_t)>(sim_game_quick_save)(a_action.value);
			}
			// Every kind of filter is called with four integers here, since only the result is
			// looked at and not the arguments.
			return reinterpret_cast<std::uint64_t (*)(std::uint64_t, std::uint64_t, std::uint64_t, std::uint64_t)>(
				reinterpret_cast<void*>(sim_game_second_routine))(0x1111, a_action.value, 0x3333, 0x4444);
		}

		// Tells whether a plain call ended in one of the recording functions, each of which
		// returns its own fixed value.
		bool is_result(std::uint64_t a_value)
		{
			for (const auto function : { kSaveWriter, kCallee, std::uint64_t{ 147827 }, std::uint64_t{ 147915 }, std::uint64_t{ 147756 } }) {
				if (a_value == result_of(function)) {
					return true;
				}
			}
			return false;
		}

		// That site's call, still a call, now leads outside the game's image:
		// into memory that holds no code, or into a jump back to the game's
		// function that lies in no DLL, as code a tool wrote there would.
		void call_outside_image(std::uint32_t a_site, const std::wstring& a_kind)
		{
			for (const auto& site : sites()) {
				if (static_cast<std::uint32_t>(site.number) != a_site) {
					continue;
				}
				std::int32_t displacement = 0;
				// The operand is read before it is overwritten, because the stub has to lead to
				// the target the call has now.
				std::memcpy(&displacement, reinterpret_cast<const void*>(site.address + 1), sizeof(displacement));
				const auto original = site.address + 5 + static_cast<std::uintptr_t>(static_cast<std::intptr_t>(displacement));
				// The operand holds only a signed 32-bit distance, so the block has to lie near
				// the image.
				std::uint8_t* block = allocate_beside_image(0x1000, a_kind == L"reserved" ? 0 : PAGE_READWRITE);
				if (!block) {
					say("game", "no memory outside the image for site {}", site.number);
					return;
				}
				std::string what = a_kind == L"reserved" ? "reserved memory" : "read-write memory";
				// The jump is written while the block is still read-write, and only then is the
				// page made executable or guarded. Touching a guard page raises an exception and
				// removes the guard, so nothing here reads the block afterwards.
				if (a_kind == L"stub" || a_kind == L"guard") {
					static const std::uint8_t jump[] = { 0xFF, 0x25, 0, 0, 0, 0 };
					std::memcpy(block, jump, sizeof(jump));
					std::memcpy(block + sizeof(jump), &original, sizeof(original));
					DWORD old = 0;
					::VirtualProtect(block, 0x1000, a_kind == L"guard" ? PAGE_EXECUTE_READ | PAGE_GUARD : PAGE_EXECUTE_READ, &old);
					::FlushInstructionCache(::GetCurrentProcess(), block, 14);
					what = fmt::format("{}a jump to {} in no DLL", a_kind == L"guard" ? "a guard page holding " : "", describe_target(original));
				}
				displacement = static_cast<std::int32_t>(reinterpret_cast<std::intptr_t>(block) - static_cast<std::intptr_t>(site.address + 5));
				DWORD old = 0;
				::VirtualProtect(reinterpret_cast<void*>(site.address), 5, PAGE_EXECUTE_READWRITE, &old);
				std::memcpy(reinterpret_cast<void*>(site.address + 1), &displacement, sizeof(displacement));
				::VirtualProtect(reinterpret_cast<void*>(site.address), 5, old, &old);
				say("game", "site {} {}+{} now calls {} outside the image at 0x{:X}", site.number, site.id, site.offset, what,
					reinterpret_cast<std::uintptr_t>(block));
			}
		}

		// Without a_during every thread makes its rounds; with it the threads
		// are already making actions while it runs, and make their counted
		// rounds once it has returned.
		void run_threads(const Options& a_options, const std::function<void()>* a_during)
		{
			const auto threadCount = a_options.threads;
			std::mutex lock;
			std::map<std::string, std::uint64_t> tally;
			// With a_during the calling thread takes part in the latch too, hence the extra place.
			tools::SpinLatch start(threadCount + (a_during ? 1 : 0));
			// Without a_during this is true from the start, so every round counts.
			std::atomic<bool> counting{ a_during == nullptr };
			std::atomic<std::uint32_t> running{ 0 };
			std::atomic<std::uint64_t> raw{ 0 };
			std::atomic<std::uint64_t> wrong{ 0 };
			std::vector<std::thread> threads;
			for (std::uint32_t t = 0; t < threadCount; ++t) {
				threads.emplace_back([&, t] {
					// Each thread keeps its own tally and merges it once at the end, so the lock
					// does not slow the calls or put them in step.
					std::map<std::string, std::uint64_t> own;
					start.arrive_and_wait();
					std::uint32_t counted = 0;
					// The round number varies the arguments, while counted decides when to stop.
					// With a_during the first round never counts: for 10 calls a thread makes 11
					// rounds, and the tally includes all of them.
					for (std::uint64_t round = 0; counted < a_options.calls; ++round) {
						const bool counts = counting.load(std::memory_order_acquire);
						// A quick save's argument holds the action's value in the low 20 bits, the
						// round above it and the thread from bit 40 up: value 0x2A in thread 2,
						// round 3 gives 0x2000030002A. Larger values would run into the round's
						// bits.
						for (const auto& action : a_options.actions) {
							// Every quick save of every thread has an argument of its own.
							const auto argument = action.value + (static_cast<std::uint64_t>(t) << 40) + ((round & 0xFFFFF) << 20);
							// Quick saves are written with "A", so calls that differ only in their
							// argument share one line of the tally.
							++own[make(action, argument, action.kind == Kind::quicksave)];
						}
						// Reported after a whole round, so the thread has already been through the
						// routines when the caller goes on.
						if (round == 0) {
							running.fetch_add(1, std::memory_order_release);
						}
						// Until the messages are handled, tight calls that record
						// nothing, so that the threads spend their time inside the
						// routines while the patches go in.
						while (!counts && !counting.load(std::memory_order_acquire)) {
							for (int k = 0; k < 64; ++k) {
								for (const auto& action : a_options.actions) {
									wrong.fetch_add(is_result(raw_call(action)) ? 0 : 1, std::memory_order_relaxed);
									g_progress.fetch_add(1, std::memory_order_release);
								}
							}
							raw.fetch_add(64 * a_options.actions.size(), std::memory_order_relaxed);
						}
						counted += counts ? 1 : 0;
					}
					// The own tally is complete here, so the lock is held only for the merge.
					const std::lock_guard guard(lock);
					for (const auto& [text, count] : own) {
						tally[text] += count;
					}
				});
			}
			if (a_during) {
				// Frees the workers, which wait at the latch until this thread has arrived as
				// well.
				start.arrive_and_wait();
				// Every thread inside the game's code before anything is patched.
				while (running.load(std::memory_order_acquire) < threadCount) {
					std::this_thread::yield();
				}
				(*a_during)();
				// Releases the threads from their plain calls into the counted rounds, after the
				// delivery has returned.
				counting.store(true, std::memory_order_release);
			}
			// After the joins nobody else writes to the tally, so it is read below without the
			// lock.
			for (auto& thread : threads) {
				thread.join();
			}
			if (a_during) {
				say("game", "{} threads ran while the messages were delivered", threadCount);
				say("game", "{} plain calls of the routines meanwhile, {} with a result of no game function", raw.load(), wrong.load());
			}
			say("game", "{} threads x {} rounds of {} actions", threadCount, a_options.calls, a_options.actions.size());
			for (const auto& [text, count] : tally) {
				say("game", "{} x {}", count, text);
			}
		}
	}

	std::span<const GameId> game_ids()
	{
		// Built on the first call and kept until the program ends, so the returned span stays
		// valid. The initialization of a local static is safe when several threads arrive at once.
		static const auto ids = [] {
			std::vector<GameId> result;
			for (const auto& routine : tools::game::kRoutines) {
				result.push_back({ routine.id, address_of(routine.routine) });
			}
			return result;
		}();
		return ids;
	}

	// Each setting left empty or at zero is skipped, so a site number of 0 means that no site is
	// altered.
	void prepare_game(const Options& a_options)
	{
		if (a_options.ini) {
			write_ini(a_options);
		}
		if (a_options.corruptSite) {
			corrupt_site(a_options.corruptSite);
		}
		if (a_options.callOutside) {
			call_outside(a_options.callOutside);
		}
		if (a_options.callOutsideImage) {
			call_outside_image(a_options.callOutsideImage, a_options.outsideMemory);
		}
		if (a_options.showIds) {
			for (const auto& game : game_ids()) {
				say("game", "identifier {} is at 0x{:X}", game.id, game.address);
			}
		}
	}

	void show_code(const std::string& a_phase)
	{
		// Every executable section of this image, so that a write anywhere
		// in the game's code shows, not only at the sites.
		const auto base = reinterpret_cast<const std::uint8_t*>(::GetModuleHandleW(nullptr));
		const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + reinterpret_cast<const IMAGE_DOS_HEADER*>(base)->e_lfanew);
		const auto* section = IMAGE_FIRST_SECTION(nt);
		// This is the 64-bit FNV-1a hash: start value, then for each byte an exclusive or followed
		// by a multiplication. It runs on across the sections, so their order matters too.
		std::uint64_t checksum = 0xCBF29CE484222325ull;
		std::size_t bytes = 0;
		for (unsigned i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
			if (section->Characteristics & IMAGE_SCN_MEM_EXECUTE) {
				// The virtual size is the section's length in memory, without the padding its data
				// may have in the file.
				for (std::size_t j = 0; j < section->Misc.VirtualSize; ++j) {
					checksum = (checksum ^ base[section->VirtualAddress + j]) * 0x100000001B3ull;
				}
				bytes += section->Misc.VirtualSize;
			}
		}
		say("game", "code {}: {} bytes, checksum {:016X}", a_phase, bytes, checksum);
	}

	void dump_sites(const char* a_phase)
	{
		show_code(a_phase);

		for (const auto& site : sites()) {
			auto line = fmt::format("site {} {}+{} {}: {} (protection 0x{:02X})", site.number, site.id, site.offset, a_phase,
				hex_bytes(site.address, site.length), protection_of(site.address));
			const auto* bytes = reinterpret_cast<const std::uint8_t*>(site.address);
			std::optional<std::uintptr_t> stub;
			// Only a five-byte near call has a target to work out; any other site is shown as
			// bytes and protection alone.
			if (site.length == 5 && bytes[0] == 0xE8) {
				std::int32_t displacement = 0;
				std::memcpy(&displacement, bytes + 1, 4);
				// The displacement is signed, so a stub below the image gives a negative one and
				// the sum goes backwards.
				const auto target = site.address + 5 + static_cast<std::int64_t>(displacement);
				const auto described = describe_target(target);
				line += ", call to " + described;
				// Depends on the wording of describe_target: if its text for stubs began
				// differently, the line about the stub's protection would vanish.
				if (described.starts_with("stub at")) {
					stub = target;
				}
			}
			say("game", "{}", line);
			if (stub) {
				say("game", "site {} {} stub protection: 0x{:02X}", site.number, a_phase, protection_of(*stub));
			}
		}
	}

	// The argument is printed as a number, not as "A", because a single call has nothing to be
	// grouped with.
	void run_quick_save(std::uint64_t a_argument) { say("game", "{}", make({ Kind::quicksave, a_argument }, a_argument, false)); }

	void run_game(const Options& a_options)
	{
		if (a_options.actions.empty()) {
			return;
		}
		// A thread count of 0 runs each action once, in order, on the calling thread.
		if (a_options.threads) {
			run_threads(a_options, nullptr);
			return;
		}
		for (const auto& action : a_options.actions) {
			if (action.kind == Kind::quicksave) {
				say("game", "{}", make(action, action.value, false));
				continue;
			}
			// Cleared before each action, so a marker left by an earlier one cannot pass for this
			// one's.
			sim_game_marker = 0;
			const auto text = make(action, action.value, false);
			say("game", "{}; nine bytes {}", text, sim_game_marker == 0x5A17 ? "wrote the marker" : "left no marker");
		}
	}

	// The delivery runs on the calling thread while the workers are inside the routines; this
	// returns once they have all finished.
	void run_game_during(const Options& a_options, const std::function<void()>& a_deliver) { run_threads(a_options, &a_deliver); }

	const std::atomic<std::uint64_t>& game_progress() noexcept { return g_progress; }
}

extern "C" std::uint64_t sim_game_record(const SimGameCall* a_call)
{
	// The list is set only while make runs on this thread, so plain calls skip the copy and just
	// get their result. The call is stored by value and does not depend on a_call afterwards.
	if (sim::t_calls) {
		sim::t_calls->push_back(*a_call);
	}
	return sim::result_of(a_call->function);
}
