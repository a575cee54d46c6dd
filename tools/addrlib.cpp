/*
 * Encodes identifier and offset pairs as the bytes of an address library file. A record is a type
 * byte, then the identifier's operand, then the offset's, and most codes count from the previous
 * record's values, so the order of records matters. The type byte is either forced by the entry or
 * built from the shortest operands found. RecordWriter carries the previous values from one record
 * to the next, and encode() sets the header in front.
 */
#include "tools/addrlib.h"

#include <stdexcept>

#include <fmt/format.h>

namespace tools::addrlib
{
	namespace
	{
		// Appends the value's low sizeof(T) bytes, lowest first, whatever the host's byte order.
		template <class T>
		void put(std::string& a_out, T a_value)
		{
			for (std::size_t i = 0; i < sizeof(T); ++i) {
				a_out.push_back(static_cast<char>(static_cast<std::uint64_t>(a_value) >> (8 * i) & 0xFF));
			}
		}

		// Operand bytes of a code, or nothing when the code cannot give the value.
		std::optional<std::string> operand(std::uint32_t a_code, std::uint64_t a_prior, std::uint64_t a_value)
		{
			std::string bytes;
			// Both differences wrap modulo 2^64, so a step the wrong way turns huge and fails the
			// range checks: from 5 to 3, up is 2^64 - 2 and down is 2.
			const std::uint64_t up = a_value - a_prior;
			const std::uint64_t down = a_prior - a_value;
			switch (a_code) {
			case 0: put<std::uint64_t>(bytes, a_value); return bytes;
			// The code itself says "one more", so the operand is present but empty, which differs
			// from nullopt.
			case 1: return up == 1 ? std::optional<std::string>(bytes) : std::nullopt;
			case 2:
				if (up > 0xFF)
					return std::nullopt;
				put<std::uint8_t>(bytes, up);
				return bytes;
			case 3:
				if (down > 0xFF)
					return std::nullopt;
				put<std::uint8_t>(bytes, down);
				return bytes;
			case 4:
				if (up > 0xFFFF)
					return std::nullopt;
				put<std::uint16_t>(bytes, up);
				return bytes;
			case 5:
				if (down > 0xFFFF)
					return std::nullopt;
				put<std::uint16_t>(bytes, down);
				return bytes;
			case 6:
				if (a_value > 0xFFFF)
					return std::nullopt;
				put<std::uint16_t>(bytes, a_value);
				return bytes;
			case 7:
				if (a_value > 0xFFFFFFFF)
					return std::nullopt;
				put<std::uint32_t>(bytes, a_value);
				return bytes;
			default: return std::nullopt;
			}
		}

		struct Choice
		{
			std::uint32_t code;
			std::string bytes;
		};

		Choice shortest(std::uint64_t a_prior, std::uint64_t a_value)
		{
			std::optional<Choice> best;
			for (std::uint32_t code = 0; code < 8; ++code) {
				// Strictly shorter, so the lowest code wins a tie: 5000 after 120 fits two bytes
				// as code 4 (+4880) and as code 6 (the value itself), and gets 4. A repeated value
				// gets code 2 with a zero byte.
				if (auto bytes = operand(code, a_prior, a_value); bytes && (!best || bytes->size() < best->bytes.size())) {
					best = Choice{ code, std::move(*bytes) };
				}
			}
			return *best;  // code 0 always fits
		}

		// The offset's operand, unscaled or in pointer-size units.
		std::optional<std::string> offset_operand(
			std::uint8_t a_type, std::uint64_t a_prior, std::uint64_t a_value, std::uint32_t a_pointerSize)
		{
			const std::uint32_t code = (a_type >> 4) & 7;
			if (!(a_type & 0x80)) {
				return operand(code, a_prior, a_value);
			}
			// Only a multiple of the pointer size survives the division without loss. The prior
			// may be unaligned and is rounded down.
			if (a_pointerSize == 0 || a_value % a_pointerSize != 0) {
				return std::nullopt;
			}
			return operand(code, a_prior / a_pointerSize, a_value / a_pointerSize);
		}
	}

	std::string encode_header(const Header& a_header, std::size_t a_entryCount)
	{
		std::string out;
		put<std::uint32_t>(out, a_header.format);
		for (const auto part : a_header.version) {
			put<std::uint32_t>(out, part);
		}
		put<std::uint32_t>(out, static_cast<std::uint32_t>(a_header.name.size()));
		out += a_header.name;
		put<std::uint32_t>(out, a_header.pointerSize);
		put<std::uint32_t>(out, a_header.addressCount.value_or(static_cast<std::uint32_t>(a_entryCount)));
		return out;
	}

	std::string encode_record(
		std::uint64_t a_priorId, std::uint64_t a_priorOffset, const Entry& a_entry, std::uint32_t a_pointerSize, bool a_scaledOnTies)
	{
		std::string out;
		if (a_entry.type) {
			const auto type = *a_entry.type;
			const auto id = operand(type & 7, a_priorId, a_entry.id);
			const auto offset = offset_operand(type, a_priorOffset, a_entry.offset, a_pointerSize);
			// Bit 3 belongs to neither code, so a forced type that sets it is refused along with
			// one whose operands do not fit.
			if ((type & 0x08) || !id || !offset) {
				throw std::invalid_argument(fmt::format("type 0x{:02X} cannot give id {} offset 0x{:X} after id {} offset 0x{:X}", type,
					a_entry.id, a_entry.offset, a_priorId, a_priorOffset));
			}
			out.push_back(static_cast<char>(type));
			return out + *id + *offset;
		}

		const auto id = shortest(a_priorId, a_entry.id);
		auto offset = shortest(a_priorOffset, a_entry.offset);
		bool scaled = false;
		if (a_pointerSize != 0 && a_entry.offset % a_pointerSize == 0) {
			// With pointer size 8, 0x1018 after 0x1001 is +0x17 in bytes, or 0x203 - 0x200 = 3 in
			// units. Both take one byte, so a_scaledOnTies decides.
			if (auto units = shortest(a_priorOffset / a_pointerSize, a_entry.offset / a_pointerSize);
				units.bytes.size() < offset.bytes.size() || (a_scaledOnTies && units.bytes.size() == offset.bytes.size())) {
				offset = std::move(units);
				scaled = true;
			}
		}
		// Identifier 106 after 101 has code 2, and a scaled offset step of 3 also has code 2: 2 |
		// 0x20 | 0x80 = 0xA2.
		out.push_back(static_cast<char>(id.code | offset.code << 4 | (scaled ? 0x80 : 0)));
		return out + id.bytes + offset.bytes;
	}

	RecordWriter::RecordWriter(std::uint32_t a_pointerSize, bool a_scaledOnTies, std::uint64_t a_priorId, std::uint64_t a_priorOffset) :
		_pointerSize(a_pointerSize),
		_scaledOnTies(a_scaledOnTies),
		_priorId(a_priorId),
		_priorOffset(a_priorOffset)
	{}

	std::uint8_t RecordWriter::append(std::string& a_out, const Entry& a_entry)
	{
		const auto record = encode_record(_priorId, _priorOffset, a_entry, _pointerSize, _scaledOnTies);
		a_out += record;
		// Updated only once the record is encoded and appended, so when a forced type throws, the
		// output and the priors stay as they were.
		_priorId = a_entry.id;
		_priorOffset = a_entry.offset;
		return static_cast<std::uint8_t>(record.front());
	}

	std::string encode(const Header& a_header, std::span<const Entry> a_entries)
	{
		std::string out = encode_header(a_header, a_entries.size());
		// Four bytes a record is only a starting capacity; longer records make the string grow.
		out.reserve(out.size() + a_entries.size() * 4);
		RecordWriter writer(a_header.pointerSize);
		for (const auto& entry : a_entries) {
			static_cast<void>(writer.append(out, entry));
		}
		return out;
	}

	std::string file_name(const std::array<std::uint32_t, 4>& a_version, bool a_steam)
	{
		return fmt::format("versionlib-{}-{}-{}-{}{}.bin", a_version[0], a_version[1], a_version[2], a_version[3], a_steam ? "" : "-1");
	}
}
