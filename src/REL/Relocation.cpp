#include "REL/Relocation.h"

#include <atomic>
#include <cstring>
#include <new>
#include <vector>

#include <windows.h>

#include "REL/HeldThreads.h"

namespace REL
{
	namespace
	{
		// Lifts a range to a protection and puts the old one back when it
		// leaves scope. A refused change leaves the range untouched.
		class ScopedProtection
		{
		public:
			ScopedProtection(std::uintptr_t a_address, std::size_t a_count, DWORD a_protection) noexcept :
				_address(reinterpret_cast<void*>(a_address)),
				_count(a_count),
				_changed(::VirtualProtect(_address, _count, a_protection, &_old) != 0)
			{}

			ScopedProtection(const ScopedProtection&) = delete;
			ScopedProtection& operator=(const ScopedProtection&) = delete;

			~ScopedProtection()
			{
				if (_changed) {
					DWORD ignored = 0;
					::VirtualProtect(_address, _count, _old, &ignored);
				}
			}

			[[nodiscard]] explicit operator bool() const noexcept { return _changed; }

		private:
			void* _address;
			std::size_t _count;
			DWORD _old{ 0 };
			bool _changed;
		};

		void flush(std::uintptr_t a_address, std::size_t a_count) noexcept
		{
			::FlushInstructionCache(::GetCurrentProcess(), reinterpret_cast<const void*>(a_address), a_count);
		}
	}

	namespace
	{
		// A held thread stopped at an instruction boundary. A thread there
		// inside a range being written is sound for the writes made here: a
		// 5-byte branch replaces one instruction of the same length, so no
		// boundary lies inside it, and a fill with one-byte no-operations
		// keeps every boundary of the old bytes a boundary of the new ones,
		// from which the thread runs no-operations to the range's end.
		void write_all(std::span<const CodeWrite> a_writes, std::span<const CodeRange> a_alsoFlush) noexcept
		{
			for (const auto& write : a_writes) {
				if (const ScopedProtection writable{ write.address, write.count, PAGE_EXECUTE_READWRITE }) {
					std::memcpy(reinterpret_cast<void*>(write.address), write.bytes, write.count);
				}
				flush(write.address, write.count);
			}
			for (const auto& range : a_alsoFlush) {
				flush(range.address, range.count);
			}
		}

		// The hold runs on a thread of its own that no other thread of the
		// game's user may suspend. Two threads that each suspend the other
		// (a library freezing every thread around its own writes, a
		// profiler sampling the host's thread) stop for good; a thread that
		// holds without ever being held cannot be one of them. The caller
		// waits for it with a bound.
		struct HoldJob
		{
			enum State : int
			{
				starting,
				holding,
				finishing,  // the writes go on: the caller waits for them
				abandoned,  // the caller has gone: the holder writes nothing
			};

			std::span<const CodeWrite> writes;
			std::span<const CodeRange> alsoFlush;
			std::uint32_t caller;
			std::uint64_t deadline;
			HANDLE done;
			std::atomic<int> state{ starting };
			// The last of the two to let go frees the job: a holder that
			// starts after the caller has given up still reads it.
			std::atomic<int> owners{ 2 };
			CodeWriteOutcome outcome{};

			static HoldJob* make() noexcept
			{
				void* memory = ::VirtualAlloc(nullptr, sizeof(HoldJob), MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE);
				return memory ? new (memory) HoldJob() : nullptr;
			}

			void let_go() noexcept
			{
				if (owners.fetch_sub(1, std::memory_order_acq_rel) == 1) {
					::CloseHandle(done);
					this->~HoldJob();
					::VirtualFree(this, 0, MEM_RELEASE);
				}
			}

			bool move(int a_from, int a_to) noexcept { return state.compare_exchange_strong(a_from, a_to, std::memory_order_acq_rel); }
		};

		DWORD WINAPI hold_and_write(void* a_job)
		{
			auto* const job = static_cast<HoldJob*>(a_job);
			if (job->move(HoldJob::starting, HoldJob::holding)) {
				{
					const HeldThreads held(job->caller, job->deadline);
					if (job->move(HoldJob::holding, HoldJob::finishing) && !held.timed_out()) {
						write_all(job->writes, job->alsoFlush);
						job->outcome = { true, held.unheld() };
					}
				}
				::SetEvent(job->done);
			}
			job->let_go();
			return 0;
		}

		// Everyone may wait for the holder and ask its identifier; nobody may
		// suspend it, read or change its context, or change this.
		struct HolderSecurity
		{
			struct Ace
			{
				ACE_HEADER header;
				ACCESS_MASK mask;
				// S-1-1-0, everyone.
				BYTE sid[12];
			};
			struct Dacl
			{
				ACL acl;
				Ace ace;
			};

			Dacl dacl{ .acl = { ACL_REVISION, 0, sizeof(Dacl), 1, 0 },
				.ace = { .header = { ACCESS_ALLOWED_ACE_TYPE, 0, sizeof(Ace) },
					.mask = SYNCHRONIZE | THREAD_QUERY_LIMITED_INFORMATION,
					.sid = { 1, 1, 0, 0, 0, 0, 0, 1, 0, 0, 0, 0 } } };
			SECURITY_DESCRIPTOR descriptor{ SECURITY_DESCRIPTOR_REVISION, 0, SE_DACL_PRESENT, nullptr, nullptr, nullptr, &dacl.acl };
			SECURITY_ATTRIBUTES attributes{ sizeof(SECURITY_ATTRIBUTES), &descriptor, FALSE };
		};
	}

	CodeWriteOutcome write_code(std::span<const CodeWrite> a_writes, std::span<const CodeRange> a_alsoFlush, std::uint32_t a_boundMs)
	{
		const auto deadline = ::GetTickCount64() + a_boundMs;
		auto* const job = HoldJob::make();
		HANDLE holder = nullptr;
		if (job) {
			job->writes = a_writes;
			job->alsoFlush = a_alsoFlush;
			job->caller = ::GetCurrentThreadId();
			job->deadline = deadline;
			job->done = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
			HolderSecurity security;
			holder = job->done ? ::CreateThread(&security.attributes, 64 * 1024, &hold_and_write, job, STACK_SIZE_PARAM_IS_A_RESERVATION, nullptr)
							   : nullptr;
			if (!holder) {
				job->owners.store(1, std::memory_order_relaxed);
				job->let_go();
			}
		}
		if (!holder) {
			// No thread of its own: held from here, as before.
			const HeldThreads held(0, deadline);
			if (held.timed_out()) {
				return {};
			}
			write_all(a_writes, a_alsoFlush);
			return { true, held.unheld() };
		}
		::CloseHandle(holder);

		// The holder gives up at the deadline itself; the margin covers its
		// release. Past it (the holder never started: a thread the game had
		// stopped keeps the loader's lock, say), it is told not to write.
		CodeWriteOutcome outcome{};
		const bool ended = ::WaitForSingleObject(job->done, a_boundMs + 1'000) == WAIT_OBJECT_0;
		if (ended || !(job->move(HoldJob::starting, HoldJob::abandoned) || job->move(HoldJob::holding, HoldJob::abandoned))) {
			// Finishing: the writes take microseconds, and the threads run
			// again right after them.
			::WaitForSingleObject(job->done, INFINITE);
			outcome = job->outcome;
		}
		job->let_go();
		return outcome;
	}

	CodeWriteOutcome write_code_bytes(std::uintptr_t a_address, const void* a_bytes, std::size_t a_count)
	{
		const CodeWrite write{ a_address, a_bytes, a_count };
		return write_code({ &write, 1 });
	}

	void fill_code_bytes(std::uintptr_t a_address, std::uint8_t a_value, std::size_t a_count)
	{
		const std::vector<std::uint8_t> bytes(a_count, a_value);
		write_code_bytes(a_address, bytes.data(), a_count);
	}
}
