#pragma once

// The address library file's reader: the buffered stream, the header and
// its version check, the packed records and their decoder, the sorted
// table's lookup and sort. Only the standard library is used here, so that
// this half also builds natively, away from Windows; the file itself is
// opened by the Windows half (ID.windows.cpp).

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <ios>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <type_traits>

#include "REL/ID.h"

namespace REL::database
{
	// A buffered little-endian reader over the file or over bytes in memory.
	// A read that cannot deliver every byte asked for throws
	// std::ios_base::failure, a std::system_error.
	class istream_t
	{
	public:
		// Where a file's bytes come from.
		class source_t
		{
		public:
			virtual ~source_t() = default;
			// Up to a_count bytes; 0 at the end or on a read error.
			virtual std::size_t read_some(std::byte* a_out, std::size_t a_count) = 0;
			// The bytes not yet read, or nothing when that cannot be told.
			[[nodiscard]] virtual std::optional<std::uint64_t> left() = 0;
			// Reading goes on from a_position, counted from the source's
			// start; false where a source cannot go back.
			virtual bool seek(std::uint64_t a_position)
			{
				static_cast<void>(a_position);
				return false;
			}
		};

		// Opens the file for binary input (the only mode it is read in);
		// a failed open is a fatal report telling what is at the path.
		istream_t(const std::filesystem::path& a_path, std::ios_base::openmode a_mode);
		explicit istream_t(std::unique_ptr<source_t> a_source) noexcept;
		explicit istream_t(std::span<const std::byte> a_bytes) noexcept :
			_begin(a_bytes.data()),
			_next(a_bytes.data()),
			_end(a_bytes.data() + a_bytes.size())
		{}
		~istream_t();

		istream_t(const istream_t&) = delete;
		istream_t& operator=(const istream_t&) = delete;

		template <class T>
		[[nodiscard]] T read()
		{
			static_assert(std::is_trivially_copyable_v<T>);
			T value;
			if (static_cast<std::size_t>(_end - _next) >= sizeof(T)) [[likely]] {
				std::memcpy(&value, _next, sizeof(T));
				_next += sizeof(T);
			} else {
				read_slow(&value, sizeof(T));
			}
			return value;
		}

		void read(void* a_out, std::size_t a_count);
		// As many bytes as there are, up to a_count; fewer only at the end.
		[[nodiscard]] std::size_t read_some(void* a_out, std::size_t a_count);
		void skip(std::uint64_t a_count);
		// Throws the stream failure unless a_count more bytes can be read:
		// a lower bound checked before anything is sized by the file's
		// word. A source whose size cannot be told passes.
		void require(std::uint64_t a_count);
		// Until this is called a file is read only as far as asked, so that
		// a loader that stops after the header reads nothing past it; from
		// then on a buffer at a time.
		void read_ahead() noexcept { _readAhead = true; }
		void close() noexcept;

		// Where the next byte read lies, from the stream's start; seek()
		// goes back there, or tells that the source cannot.
		[[nodiscard]] std::uint64_t position() const noexcept
		{
			return _source ? _taken - static_cast<std::uint64_t>(_end - _next) : static_cast<std::uint64_t>(_next - _begin);
		}
		[[nodiscard]] bool seek(std::uint64_t a_position);

		// The bytes buffered and not yet read, for a reader that takes
		// many at once; consume() then moves past those it used.
		[[nodiscard]] std::span<const std::byte> buffered() const noexcept { return { _next, _end }; }
		void consume(std::size_t a_count) noexcept { _next += a_count; }

		[[noreturn]] static void fail();

	private:
		// Small: each page of a fresh buffer faults on its first write (about
		// 5 µs under Wine here), and longer reads gain nothing.
		static constexpr std::size_t kBufferSize = std::size_t{ 1 } << 16;

		void read_slow(void* a_out, std::size_t a_count);
		// False at the end of the source.
		bool refill();

		std::unique_ptr<source_t> _source;
		std::unique_ptr<std::byte[]> _buffer;
		const std::byte* _begin{ nullptr };  // of the bytes in memory
		const std::byte* _next{ nullptr };
		const std::byte* _end{ nullptr };
		std::uint64_t _taken{ 0 };  // from the source, up to _end
		bool _readAhead{ false };
	};

	struct header_t
	{
		// Up to 19 name characters and a zero; a longer name is cut here
		// and its rest skipped in the stream.
		char name[20]{};
		Version version{};
		std::uint32_t pointerSize{ 0 };
		std::uint32_t addressCount{ 0 };

		void read(istream_t& a_in);
	};

	// Ends the process unless the file is for exactly this version.
	void check_version(const header_t& a_header, const Version& a_running);

	// Identifier and offset codes, 0 to 7: the operand's size, and the value
	// as (prior & keep) + ((operand & mask) ^ flip) + add, so that no code
	// takes a branch of its own (prior - x is prior + ~x + 1).
	struct code_step
	{
		std::uint64_t mask;
		std::uint64_t keep;
		std::uint64_t flip;
		std::uint64_t add;
	};
	inline constexpr std::uint64_t kAllBits = ~std::uint64_t{ 0 };
	inline constexpr std::uint8_t kOperandSize[8]{ 8, 0, 1, 1, 2, 2, 2, 4 };
	inline constexpr code_step kCodeSteps[8]{
		{ kAllBits, 0, 0, 0 },              // 0: the operand, 8 bytes
		{ 0, kAllBits, 0, 1 },              // 1: prior + 1
		{ 0xFF, kAllBits, 0, 0 },           // 2: prior + 1 byte
		{ 0xFF, kAllBits, kAllBits, 1 },    // 3: prior - 1 byte
		{ 0xFFFF, kAllBits, 0, 0 },         // 4: prior + 2 bytes
		{ 0xFFFF, kAllBits, kAllBits, 1 },  // 5: prior - 2 bytes
		{ 0xFFFF, 0, 0, 0 },                // 6: the operand, 2 bytes
		{ 0xFFFFFFFF, 0, 0, 0 },            // 7: the operand, 4 bytes
	};

	// Eight bytes a type, so that a type byte indexes the table by a shift.
	// What a type byte says: bits 0-2 the identifier's code, bit 3 clear,
	// bits 4-6 the offset's code, bit 7 the offset counted in pointer units.
	struct alignas(8) record_code
	{
		std::uint8_t length;    // of the whole record; 0 for a type with bit 3 set
		std::uint8_t offsetAt;  // where the offset operand starts, from the type byte
		std::uint8_t idCode;
		std::uint8_t offsetCode;
		bool scaled;
	};

	inline constexpr std::size_t kLongestRecord = 17;

	[[nodiscard]] constexpr std::array<record_code, 256> make_record_codes() noexcept
	{
		std::array<record_code, 256> codes{};
		for (unsigned type = 0; type < 256; ++type) {
			if (type & 0x08) {
				continue;
			}
			const auto id = static_cast<std::uint8_t>(type & 0x07);
			const auto offset = static_cast<std::uint8_t>((type >> 4) & 0x07);
			codes[type] = {
				.length = static_cast<std::uint8_t>(1 + kOperandSize[id] + kOperandSize[offset]),
				.offsetAt = static_cast<std::uint8_t>(1 + kOperandSize[id]),
				.idCode = id,
				.offsetCode = offset,
				.scaled = (type & 0x80) != 0,
			};
		}
		return codes;
	}
	inline constexpr std::array<record_code, 256> kRecordCodes = make_record_codes();

	// The length of the record that would start at each of a_count
	// positions (0 for a type with bit 3 set), sixteen at a time: a_count
	// rounded up to 16 bytes are read and written. Both give the same; the
	// decoder calls the SSSE3 one only where the processor has SSSE3.
	inline constexpr std::size_t kLengthGroup = 16;
	void fill_lengths_sse2(const std::byte* a_at, std::size_t a_count, std::uint8_t* a_lengths) noexcept;
	void fill_lengths_ssse3(const std::byte* a_at, std::size_t a_count, std::uint8_t* a_lengths) noexcept;

	// Decodes one record into each entry, in file order, and tells whether
	// the identifiers came in ascending order (then the table needs no sort).
	bool unpack(istream_t& a_in, const header_t& a_header, std::span<entry_t> a_entries);

	// The first entry for the identifier in a table sorted by identifier,
	// or null.
	[[nodiscard]] const entry_t* find(std::span<const entry_t> a_table, std::uint64_t a_id) noexcept;

	// Sorts by identifier unless already in order; entries with the same
	// identifier keep their file order, so the first of them is found.
	void sort(std::span<entry_t> a_table);

	// unpack(), and sort() where the records came out of order; the same
	// table. Where the stream can go back, the records are decoded a second
	// time instead, each straight into its group of the highest identifier
	// bits, and the groups are sorted one at a time: no second table of the
	// whole size, whose first writes cost as much as the table's own.
	void unpack_sorted(istream_t& a_in, const header_t& a_header, std::span<entry_t> a_entries);

	namespace detail
	{
		// The sort's first split: by the highest 8 of the bits in which any
		// two identifiers differ, the lower bits left to each group.
		struct radix_groups
		{
			std::uint64_t first{ 0 };  // an identifier of the table's
			unsigned shift{ 0 };       // of the 8 bits
			std::array<std::size_t, 257> bounds{};  // group g is [bounds[g], bounds[g + 1])
			std::size_t largest{ 0 };

			[[nodiscard]] unsigned group(std::uint64_t a_id) const noexcept { return static_cast<unsigned>((a_id >> shift) & 0xFF); }
		};
		[[nodiscard]] radix_groups group_table(std::span<const entry_t> a_table) noexcept;

		// Stable, by the identifier bits below a_below, which is all that
		// differs in the group: passes between a_from and a_other, ending in
		// a_home, one of the two.
		void sort_group(entry_t* a_from, entry_t* a_other, std::size_t a_size, unsigned a_below, entry_t* a_home) noexcept;
	}

	// What the address library reports when the game cannot go on, all made
	// in REL/ID.cpp, the file each box has always named.
	namespace report
	{
		[[noreturn]] void missing_file(std::string_view a_path);
		[[noreturn]] void cannot_check(std::string_view a_path, std::uint32_t a_error);
		[[noreturn]] void unsupported_format(std::uint32_t a_format);
		[[noreturn]] void version_mismatch(const Version& a_read);
		[[noreturn]] void unhandled_type();
		[[noreturn]] void zero_pointer_size(std::size_t a_record);
		[[noreturn]] void load_failure(std::string_view a_path, const Version& a_running, platform_t a_platform);
		[[noreturn]] void map_name();
		[[noreturn]] void shared_mapping();
		[[noreturn]] void id_not_found(std::uint64_t a_id);
	}
}
