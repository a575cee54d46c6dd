// The file's header and its packed records.

#include <algorithm>
#include <bit>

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
		inline std::uint64_t load64(const std::byte* a_at) noexcept
		{
			std::uint64_t value;
			std::memcpy(&value, a_at, sizeof(value));
			return value;
		}

		inline std::uint64_t apply(const code_step& a_step, std::uint64_t a_operand, std::uint64_t a_prior) noexcept
		{
			return (a_prior & a_step.keep) + ((a_operand & a_step.mask) ^ a_step.flip) + a_step.add;
		}

		// Offsets in pointer units by a shift where the unit is a power of
		// two (a 64-bit division per record would be most of its cost), else
		// by division.
		struct shift_units
		{
			unsigned shift;
			[[nodiscard]] std::uint64_t to(std::uint64_t a_offset, bool a_scaled) const noexcept
			{
				return a_offset >> (a_scaled ? shift : 0);
			}
			[[nodiscard]] std::uint64_t from(std::uint64_t a_units, bool a_scaled) const noexcept
			{
				return a_units << (a_scaled ? shift : 0);
			}
			void check(bool, std::size_t) const noexcept {}
		};

		struct divide_units
		{
			std::uint64_t size;
			[[nodiscard]] std::uint64_t to(std::uint64_t a_offset, bool a_scaled) const noexcept
			{
				return a_scaled ? a_offset / size : a_offset;
			}
			[[nodiscard]] std::uint64_t from(std::uint64_t a_units, bool a_scaled) const noexcept
			{
				return a_scaled ? a_units * size : a_units;
			}
			void check(bool a_scaled, std::size_t a_record) const
			{
				if (a_scaled && size == 0) [[unlikely]] {
					report::zero_pointer_size(a_record);
				}
			}
		};

		// The one decoder, for records inside the stream's buffer and for a
		// record gathered across its end alike.
		struct decoder
		{
			std::uint64_t priorId{ 0 };
			std::uint64_t priorOffset{ 0 };
			bool inOrder{ true };

			// kLongestRecord bytes from a_at are readable; gives the
			// record's length.
			template <class Units>
			std::size_t decode(const std::byte* a_at, const Units& a_units, entry_t& a_out, std::size_t a_index)
			{
				const auto& code = kRecordCodes[static_cast<std::uint8_t>(*a_at)];
				if (code.length == 0) [[unlikely]] {
					report::unhandled_type();
				}
				a_units.check(code.scaled, a_index);
				const auto id = apply(kCodeSteps[code.idCode], load64(a_at + 1), priorId);
				const auto offset = a_units.from(
					apply(kCodeSteps[code.offsetCode], load64(a_at + code.offsetAt), a_units.to(priorOffset, code.scaled)), code.scaled);
				// Descending once is enough to need the sort.
				inOrder &= id >= priorId;
				a_out = { id, offset };
				priorId = id;
				priorOffset = offset;
				return code.length;
			}
		};

		template <class Units>
		bool unpack_with(istream_t& a_in, const Units& a_units, std::span<entry_t> a_entries)
		{
			// A local whose address never leaves this function, so that the
			// priors stay in registers while the entries are written.
			decoder state;
			std::size_t i = 0;
			const std::size_t count = a_entries.size();
			entry_t* const out = a_entries.data();
			while (i < count) {
				const auto bytes = a_in.buffered();
				if (bytes.size() >= kLongestRecord) {
					const std::byte* next = bytes.data();
					const std::byte* const last = bytes.data() + bytes.size() - kLongestRecord;
					for (; i < count && next <= last; ++i) {
						next += state.decode(next, a_units, out[i], i);
					}
					a_in.consume(static_cast<std::size_t>(next - bytes.data()));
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
				state.decode(record, a_units, out[i], i);
				++i;
			}
			return state.inOrder;
		}
	}

	bool unpack(istream_t& a_in, const header_t& a_header, std::span<entry_t> a_entries)
	{
		a_in.read_ahead();
		const std::uint64_t size = a_header.pointerSize;
		if (std::has_single_bit(size)) {
			return unpack_with(a_in, shift_units{ static_cast<unsigned>(std::countr_zero(size)) }, a_entries);
		}
		return unpack_with(a_in, divide_units{ size }, a_entries);
	}
}
