// The file's header and its packed records.

#include <algorithm>
#include <bit>
#include <new>

#include <cpuid.h>
#include <emmintrin.h>
#include <tmmintrin.h>

#include "REL/AddressLibrary.h"

namespace REL::database
{
	void header_t::read(istream_t& a_in)
	{
		// Format, four version parts and the name's length in one read; the
		// format is judged on its own first, as far as the file goes.
		std::uint32_t fixed[6]{};
		const auto got = a_in.read_some(fixed, sizeof(fixed));
		if (got >= sizeof(fixed[0]) && fixed[0] != kSupportedFormat) {
			report::unsupported_format(fixed[0]);
		}
		if (got != sizeof(fixed)) {
			istream_t::fail();
		}

		// The name and the two fields after it, in one read when the name
		// fits its field.
		const auto nameLength = fixed[5];
		const auto kept = std::min<std::uint32_t>(nameLength, sizeof(name) - 1);
		std::uint32_t tail[2];
		if (kept == nameLength) {
			std::byte rest[sizeof(name) - 1 + sizeof(tail)];
			a_in.read(rest, kept + sizeof(tail));
			std::memcpy(name, rest, kept);
			std::memcpy(tail, rest + kept, sizeof(tail));
		} else {
			a_in.read(name, kept);
			a_in.skip(nameLength - kept);
			a_in.read(tail, sizeof(tail));
		}
		name[kept] = '\0';

		pointerSize = tail[0];
		addressCount = tail[1];
		version = Version(static_cast<Version::value_type>(fixed[1]), static_cast<Version::value_type>(fixed[2]),
			static_cast<Version::value_type>(fixed[3]), static_cast<Version::value_type>(fixed[4]));
	}

	void check_version(const header_t& a_header, const Version& a_running)
	{
		for (std::size_t i = 0; i < 4; ++i) {
			if (a_header.version[i] != a_running[i]) {
				report::version_mismatch(a_header.version);
			}
		}
	}

	namespace
	{
		// Both halves of an entry at once: identifier in the low lane,
		// offset in the high one.
		using lanes = __m128i;

		inline lanes load_operand(const std::byte* a_at) noexcept { return _mm_loadl_epi64(reinterpret_cast<const __m128i*>(a_at)); }

		// A type's steps for one file, as (prior & keep) + ((operand & mask)
		// ^ flip) + add in both lanes at once.
		struct alignas(64) type_step
		{
			lanes keep;
			lanes mask;
			lanes flip;
			lanes add;
		};

		inline lanes make_lanes(std::uint64_t a_id, std::uint64_t a_offset) noexcept
		{
			return _mm_set_epi64x(static_cast<long long>(a_offset), static_cast<long long>(a_id));
		}

		inline lanes apply(const type_step& a_step, lanes a_operands, lanes a_priors) noexcept
		{
			const auto operands = _mm_add_epi64(_mm_xor_si128(_mm_and_si128(a_operands, a_step.mask), a_step.flip), a_step.add);
			return _mm_add_epi64(_mm_and_si128(a_priors, a_step.keep), operands);
		}

		// Offsets in pointer units by a shift where the unit is a power of
		// two: (prior >> s) + x, shifted back, is prior with its low bits
		// cleared plus x << s, so the steps are shifted once for the file and
		// each record shifts only its operand.
		struct shift_units
		{
			unsigned shift;
			[[nodiscard]] code_step step(const code_step& a_step, bool a_scaled) const noexcept
			{
				const unsigned s = a_scaled ? shift : 0;
				return { a_step.mask << s, a_step.keep << s, a_step.flip << s, a_step.add << s };
			}
			[[nodiscard]] unsigned operand_shift(bool a_scaled) const noexcept { return a_scaled ? shift : 0; }
			[[nodiscard]] lanes next(const type_step& a_step, lanes a_operands, lanes a_priors, bool) const noexcept
			{
				return apply(a_step, a_operands, a_priors);
			}
			void check(bool, std::size_t) const noexcept {}
		};

		// Else by division, the offset on its own.
		struct divide_units
		{
			std::uint64_t size;
			[[nodiscard]] code_step step(const code_step& a_step, bool) const noexcept { return a_step; }
			[[nodiscard]] unsigned operand_shift(bool) const noexcept { return 0; }
			[[nodiscard]] lanes next(const type_step& a_step, lanes a_operands, lanes a_priors, bool a_scaled) const noexcept
			{
				const auto prior = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(a_priors, a_priors)));
				const auto scaledPrior = a_scaled ? prior / size : prior;
				const auto units
					= apply(a_step, a_operands, _mm_unpacklo_epi64(a_priors, _mm_cvtsi64_si128(static_cast<long long>(scaledPrior))));
				const auto value = static_cast<std::uint64_t>(_mm_cvtsi128_si64(_mm_unpackhi_epi64(units, units)));
				return _mm_unpacklo_epi64(units, _mm_cvtsi64_si128(static_cast<long long>(a_scaled ? value * size : value)));
			}
			void check(bool a_scaled, std::size_t a_record) const
			{
				if (a_scaled && size == 0) [[unlikely]] {
					report::zero_pointer_size(a_record);
				}
			}
		};

		// Every type's steps for one file's pointer size.
		struct type_steps
		{
			type_step steps[256];
			std::uint64_t scale[256];  // of the offset operand
			std::uint8_t offsetAt[256];

			template <class Units>
			explicit type_steps(const Units& a_units) noexcept
			{
				for (std::size_t type = 0; type < 256; ++type) {
					const auto& code = kRecordCodes[type];
					const auto& id = kCodeSteps[code.idCode];
					const auto offset = a_units.step(kCodeSteps[code.offsetCode], code.scaled);
					steps[type] = { make_lanes(id.keep, offset.keep), make_lanes(id.mask, offset.mask), make_lanes(id.flip, offset.flip),
						make_lanes(id.add, offset.add) };
					scale[type] = std::uint64_t{ 1 } << a_units.operand_shift(code.scaled);
					offsetAt[type] = code.offsetAt;
				}
			}
		};

		// The one decoder, for records inside the stream's buffer and for a
		// record gathered across its end alike.
		struct decoder
		{
			const type_steps* table;
			lanes priors{ _mm_setzero_si128() };
			std::uint64_t priorId{ 0 };
			std::uint64_t descents{ 0 };

			// kLongestRecord bytes from a_at are readable; a_length is the
			// record's, from its type. The entry, identifier in the low lane.
			template <class Units>
			lanes decode(const std::byte* a_at, std::size_t a_length, const Units& a_units, std::size_t a_index)
			{
				if (a_length == 0) [[unlikely]] {
					report::unhandled_type();
				}
				const auto type = static_cast<std::uint8_t>(*a_at);
				const bool scaled = (type & 0x80) != 0;
				a_units.check(scaled, a_index);
				std::uint64_t offset;
				std::memcpy(&offset, a_at + table->offsetAt[type], sizeof(offset));
				const auto operands
					= _mm_unpacklo_epi64(load_operand(a_at + 1), _mm_cvtsi64_si128(static_cast<long long>(offset * table->scale[type])));
				priors = a_units.next(table->steps[type], operands, priors, scaled);
				// Descending once is enough to need the sort.
				const auto id = static_cast<std::uint64_t>(_mm_cvtsi128_si64(priors));
				descents += id < priorId;
				priorId = id;
				return priors;
			}
		};

		// Where decoded entries go: one after another, in file order.
		struct in_file_order
		{
			entry_t* out;
			entry_t* next;

			void put(lanes a_entry) noexcept { _mm_storeu_si128(reinterpret_cast<__m128i*>(next++), a_entry); }
			[[nodiscard]] std::size_t done() const noexcept { return static_cast<std::size_t>(next - out); }
		};

		// Or each to the next place of its group, in file order within it.
		// The groups' sizes come from an earlier reading: an entry that
		// does not fit them (the file changed in between) is counted and
		// dropped, never written past its group.
		struct into_groups
		{
			const detail::radix_groups* groups;
			std::array<entry_t*, 256> next;
			std::array<entry_t*, 256> end;
			std::size_t count{ 0 };
			std::size_t misfits{ 0 };

			into_groups(const detail::radix_groups& a_groups, entry_t* a_table) noexcept :
				groups(&a_groups)
			{
				for (std::size_t group = 0; group < 256; ++group) {
					next[group] = a_table + a_groups.bounds[group];
					end[group] = a_table + a_groups.bounds[group + 1];
				}
			}

			void put(lanes a_entry) noexcept
			{
				const auto id = static_cast<std::uint64_t>(_mm_cvtsi128_si64(a_entry));
				const unsigned group = groups->group(id);
				++count;
				if (((id ^ groups->first) >> groups->shift) > 0xFF || next[group] == end[group]) [[unlikely]] {
					++misfits;
					return;
				}
				_mm_storeu_si128(reinterpret_cast<__m128i*>(next[group]++), a_entry);
			}
			[[nodiscard]] std::size_t done() const noexcept { return count; }
		};

		// Records lie end to end, so where each starts is a chain of length
		// loads. Filling the lengths of a whole block of positions first
		// (independent loads) leaves the chain one small load and an add a
		// record.
		constexpr std::size_t kBlock = 512;
		static_assert(kBlock % kLengthGroup == 0);

		using fill_t = void (*)(const std::byte*, std::size_t, std::uint8_t*) noexcept;

		// Chosen once a process by what the processor has.
		fill_t chosen_fill() noexcept
		{
			static const fill_t fill = [] {
				unsigned eax = 0;
				unsigned ebx = 0;
				unsigned ecx = 0;
				unsigned edx = 0;
				return __get_cpuid(1, &eax, &ebx, &ecx, &edx) && (ecx & bit_SSSE3) ? fill_lengths_ssse3 : fill_lengths_sse2;
			}();
			return fill;
		}

		template <class Units, class Sink>
		bool unpack_with(istream_t& a_in, const Units& a_units, std::size_t a_count, Sink& a_sink)
		{
			const type_steps table(a_units);
			// Locals whose addresses never leave this function, so that the
			// priors stay in registers while the entries are written.
			decoder state{ &table };
			Sink sink = a_sink;
			std::size_t i = 0;
			const std::size_t count = a_count;
			const fill_t fill = chosen_fill();
			alignas(16) std::uint8_t lengths[kBlock];
			while (i < count) {
				const auto bytes = a_in.buffered();
				if (bytes.size() >= kLongestRecord) {
					// Records may start up to kLongestRecord bytes before the end.
					const std::size_t starts = bytes.size() - kLongestRecord + 1;
					std::size_t at = 0;
					while (at < starts && i < count) {
						const std::byte* const block = bytes.data() + at;
						// A record takes one byte at least, so no more
						// records start in the block than are left to read.
						const std::size_t positions = std::min({ kBlock, starts - at, count - i });
						fill(block, positions, lengths);
						// Chased by pointer: an indexed load takes a cycle more.
						const std::uint8_t* length = lengths;
						const std::uint8_t* const end = lengths + positions;
						const auto distance = reinterpret_cast<std::uintptr_t>(block) - reinterpret_cast<std::uintptr_t>(lengths);
						while (length < end) {
							const std::size_t bytesIn = *length;
							const auto* record = reinterpret_cast<const std::byte*>(reinterpret_cast<std::uintptr_t>(length) + distance);
							sink.put(state.decode(record, bytesIn, a_units, sink.done()));
							length += bytesIn;
						}
						i = sink.done();
						at += static_cast<std::size_t>(length - lengths);
					}
					a_in.consume(at);
				}
				if (i == count) {
					break;
				}

				// A record near the buffer's end (or the file's), gathered
				// through the checked reads, which refill the buffer.
				std::byte record[kLongestRecord]{};
				record[0] = static_cast<std::byte>(a_in.read<std::uint8_t>());
				const auto length = kRecordCodes[static_cast<std::uint8_t>(record[0])].length;
				if (length == 0) {
					report::unhandled_type();
				}
				a_in.read(record + 1, length - 1u);
				sink.put(state.decode(record, length, a_units, i));
				++i;
			}
			a_sink = sink;
			return state.descents == 0;
		}

		template <class Sink>
		bool unpack_into(istream_t& a_in, const header_t& a_header, std::size_t a_count, Sink& a_sink)
		{
			a_in.read_ahead();
			const std::uint64_t size = a_header.pointerSize;
			if (std::has_single_bit(size)) {
				return unpack_with(a_in, shift_units{ static_cast<unsigned>(std::countr_zero(size)) }, a_count, a_sink);
			}
			return unpack_with(a_in, divide_units{ size }, a_count, a_sink);
		}
	}

	// What a type byte's bits say, sixteen bytes at a time by bit logic:
	// an operand code's size is 1 for codes 2-3, 2 for 4-6, 4 for 7 and 8
	// for 0, the bits of the size worked out at bits 0 and 4 of each byte.
	void fill_lengths_sse2(const std::byte* a_at, std::size_t a_count, std::uint8_t* a_lengths) noexcept
	{
		const auto fields = _mm_set1_epi8(0x11);
		const auto nibble = _mm_set1_epi8(0x0F);
		const auto one = _mm_set1_epi8(1);
		const auto bit3 = _mm_set1_epi8(0x08);
		for (std::size_t i = 0; i < a_count; i += kLengthGroup) {
			const auto c0 = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a_at + i));
			// Shifted within 16-bit lanes: bits 0 and 4 take bits of their own byte.
			const auto c1 = _mm_srli_epi16(c0, 1);
			const auto c2 = _mm_srli_epi16(c0, 2);
			const auto c01 = _mm_and_si128(c0, c1);
			const auto sizeOne = _mm_andnot_si128(c2, _mm_and_si128(c1, fields));                     // codes 2, 3
			const auto sizeTwo = _mm_andnot_si128(c01, _mm_and_si128(c2, fields));                    // 4, 5, 6
			const auto sizeFour = _mm_and_si128(_mm_and_si128(c2, c01), fields);                      // 7
			const auto sizeEight = _mm_andnot_si128(_mm_or_si128(_mm_or_si128(c0, c1), c2), fields);  // 0
			const auto sizes = _mm_add_epi8(_mm_add_epi8(sizeOne, _mm_add_epi8(sizeTwo, sizeTwo)),
				_mm_or_si128(_mm_slli_epi16(sizeFour, 2), _mm_slli_epi16(sizeEight, 3)));
			const auto length
				= _mm_add_epi8(_mm_add_epi8(_mm_and_si128(sizes, nibble), _mm_and_si128(_mm_srli_epi16(sizes, 4), nibble)), one);
			const auto valid = _mm_cmpeq_epi8(_mm_and_si128(c0, bit3), _mm_setzero_si128());
			_mm_storeu_si128(reinterpret_cast<__m128i*>(a_lengths + i), _mm_and_si128(length, valid));
		}
	}

	// The same by two table look-ups of sixteen bytes each.
	__attribute__((target("ssse3"))) void fill_lengths_ssse3(const std::byte* a_at, std::size_t a_count, std::uint8_t* a_lengths) noexcept
	{
		// By the low nibble: 1 + the identifier's size, or below zero for
		// bit 3; by the high nibble without bit 7: the offset's size.
		const auto byLow = _mm_setr_epi8(9, 1, 2, 2, 3, 3, 3, 5, -128, -128, -128, -128, -128, -128, -128, -128);
		const auto byHigh = _mm_setr_epi8(8, 0, 1, 1, 2, 2, 2, 4, 8, 0, 1, 1, 2, 2, 2, 4);
		const auto nibble = _mm_set1_epi8(0x0F);
		for (std::size_t i = 0; i < a_count; i += kLengthGroup) {
			const auto types = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a_at + i));
			const auto length = _mm_add_epi8(_mm_shuffle_epi8(byLow, _mm_and_si128(types, nibble)),
				_mm_shuffle_epi8(byHigh, _mm_and_si128(_mm_srli_epi16(types, 4), nibble)));
			_mm_storeu_si128(reinterpret_cast<__m128i*>(a_lengths + i), _mm_and_si128(length, _mm_cmpgt_epi8(length, _mm_setzero_si128())));
		}
	}

	bool unpack(istream_t& a_in, const header_t& a_header, std::span<entry_t> a_entries)
	{
		in_file_order sink{ a_entries.data(), a_entries.data() };
		return unpack_into(a_in, a_header, a_entries.size(), sink);
	}

	void unpack_sorted(istream_t& a_in, const header_t& a_header, std::span<entry_t> a_entries)
	{
		const auto records = a_in.position();
		if (unpack(a_in, a_header, a_entries)) {
			return;
		}
		const auto groups = detail::group_table(a_entries);
		const std::unique_ptr<entry_t[]> spare(new (std::nothrow) entry_t[groups.largest]);
		if (spare && a_in.seek(records)) {
			into_groups sink(groups, a_entries.data());
			unpack_into(a_in, a_header, a_entries.size(), sink);
			if (sink.misfits == 0) {
				for (std::size_t group = 0; group + 1 < groups.bounds.size(); ++group) {
					auto* const first = a_entries.data() + groups.bounds[group];
					detail::sort_group(first, spare.get(), groups.bounds[group + 1] - groups.bounds[group], groups.shift, first);
				}
				return;
			}
			// The file changed between the readings, and the table holds
			// parts of both: the last reading, whole, is sorted as it is.
			if (!a_in.seek(records)) {
				istream_t::fail();
			}
			static_cast<void>(unpack(a_in, a_header, a_entries));
		}
		sort(a_entries);
	}
}
