/*
 * Decodes an address library file one byte at a time into a table of identifiers and offsets, in
 * file order. The header comes first, then one type byte a record, whose codes tell how each value
 * follows from the record before it. A short file throws from the reader, so the decoder never
 * checks for the end itself.
 */
#include "stream_reader.h"

#include <fstream>
#include <stdexcept>

namespace bench
{
	namespace
	{
		class StreamReader
		{
		public:
			explicit StreamReader(const std::filesystem::path& a_path) :
				_in(a_path, std::ios::binary)
			{
				if (!_in) {
					throw std::runtime_error("cannot open " + a_path.string());
				}
			}

			std::uint64_t read(std::size_t a_bytes)
			{
				std::uint64_t value = 0;
				for (std::size_t i = 0; i < a_bytes; ++i) {
					char byte;
					if (!_in.read(&byte, 1)) {
						throw std::runtime_error("file ends early");
					}
					// Little-endian: byte i lands at bit 8 * i, so 0x34 then 0x12 gives 0x1234.
					value |= std::uint64_t{ static_cast<unsigned char>(byte) } << (8 * i);
				}
				return value;
			}

		private:
			std::ifstream _in;
		};

		// Codes 1 to 5 step from a_prior, the others replace it; a step below 0 wraps, as the type
		// is unsigned.
		std::uint64_t apply(StreamReader& a_in, std::uint64_t a_code, std::uint64_t a_prior)
		{
			switch (a_code) {
			case 0: return a_in.read(8);
			case 1: return a_prior + 1;
			case 2: return a_prior + a_in.read(1);
			case 3: return a_prior - a_in.read(1);
			case 4: return a_prior + a_in.read(2);
			case 5: return a_prior - a_in.read(2);
			case 6: return a_in.read(2);
			default: return a_in.read(4);
			}
		}
	}

	std::vector<REL::database::entry_t> stream_reader_decode(const std::filesystem::path& a_path)
	{
		StreamReader in(a_path);
		if (in.read(4) != 2) {
			throw std::runtime_error("unsupported format");
		}
		for (int part = 0; part < 4; ++part) {
			static_cast<void>(in.read(4));  // the version
		}
		for (auto nameLength = in.read(4); nameLength > 0; --nameLength) {
			static_cast<void>(in.read(1));
		}
		const auto pointerSize = in.read(4);
		const auto count = in.read(4);

		std::vector<REL::database::entry_t> entries(count);
		std::uint64_t id = 0;
		std::uint64_t offset = 0;
		for (auto& entry : entries) {
			const auto type = in.read(1);
			if (type & 0x08) {
				throw std::runtime_error("unhandled type");
			}
			// Must run before the offset's call: the identifier's operand lies first in the
			// stream.
			id = apply(in, type & 7, id);
			if (type & 0x80) {
				if (pointerSize == 0) {
					throw std::runtime_error("scaled offset with pointer size 0");
				}
				// Steps in pointer units: with pointer size 8, a prior offset of 0x40 and code 1
				// give (8 + 1) * 8 = 0x48.
				offset = apply(in, (type >> 4) & 7, offset / pointerSize) * pointerSize;
			} else {
				offset = apply(in, (type >> 4) & 7, offset);
			}
			entry = { id, offset };
		}
		return entries;
	}
}
