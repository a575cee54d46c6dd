// The address library reader on arbitrary bytes: header, version check,
// the bound on the address count, the records into a table, the sort. Each
// input must end in a table or in one of the reader's reports.

#include <algorithm>
#include <cstring>
#include <ios>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "REL/AddressLibrary.h"
#include "support.h"
#include "tools/addrlib.h"

namespace
{
	namespace db = REL::database;

	// The game the seeds are written for (the simulator's version).
	constexpr REL::Version kRunning{ 1, 7, 23, 0 };

	enum class Stage
	{
		header,
		version,
		records,
		done,
	};

	std::uint32_t le32(std::span<const std::uint8_t> a_bytes, std::size_t a_at)
	{
		std::uint32_t value = 0;
		for (std::size_t i = 0; i < 4; ++i) {
			value |= static_cast<std::uint32_t>(a_bytes[a_at + i]) << (8 * i);
		}
		return value;
	}

	// Worked out from the bytes, not from what the reader kept of them.
	void expect_documented(std::span<const std::uint8_t> a_bytes, Stage a_stage, const db::header_t& a_header, const std::string& a_message)
	{
		switch (a_stage) {
		case Stage::header:
			if (a_bytes.size() >= 4 && le32(a_bytes, 0) != db::kSupportedFormat
				&& a_message
					== fmt::format(
						"Unsupported address library format: {}\nCompiled IDDatabase version: {}\nThis means this script extender plugin "
						"is incompatible with the address library available for this version of the game, and thus does not support it.",
						le32(a_bytes, 0), db::kSupportedFormat)) {
				return;
			}
			break;
		case Stage::version:
			if (a_bytes.size() >= 20) {
				const REL::Version read(static_cast<std::uint16_t>(le32(a_bytes, 4)), static_cast<std::uint16_t>(le32(a_bytes, 8)),
					static_cast<std::uint16_t>(le32(a_bytes, 12)), static_cast<std::uint16_t>(le32(a_bytes, 16)));
				if (read != kRunning && a_message == "Address library version mismatch.\nRead-in: " + read.to_string(".")) {
					return;
				}
			}
			break;
		case Stage::records:
			if (a_message == "unhandled type") {
				return;
			}
			if (a_header.pointerSize == 0 && a_message.starts_with("Address library record ")
				&& a_message.ends_with(" counts its offset in units of the pointer size, which the file gives as 0.")) {
				return;
			}
			break;
		case Stage::done: break;
		}
		fuzz::fault("a fatal report the reader does not make here", a_message);
	}

	bool same(std::span<const db::entry_t> a_left, std::span<const db::entry_t> a_right)
	{
		return std::ranges::equal(
			a_left, a_right, [](const db::entry_t& l, const db::entry_t& r) { return l.id == r.id && l.offset == r.offset; });
	}

	// The file the tools write for the decoded table must decode to it again:
	// encoder and reader agree on every code.
	void expect_round_trip(const db::header_t& a_header, std::span<const db::entry_t> a_decoded)
	{
		std::vector<tools::addrlib::Entry> entries;
		entries.reserve(a_decoded.size());
		for (const auto& entry : a_decoded) {
			entries.push_back({ entry.id, entry.offset });
		}
		const tools::addrlib::Header header{
			.version = { a_header.version[0], a_header.version[1], a_header.version[2], a_header.version[3] },
			.name = a_header.name,
			.pointerSize = a_header.pointerSize,
		};
		const auto bytes = tools::addrlib::encode(header, entries);
		db::istream_t in(std::as_bytes(std::span(bytes)));
		db::header_t again;
		again.read(in);
		std::vector<db::entry_t> table(again.addressCount);
		db::unpack(in, again, table);
		if (!same(table, a_decoded)) {
			fuzz::fault("the tools' encoding of a decoded table decodes to another table");
		}
	}

	void expect_sorted(std::span<const db::entry_t> a_fileOrder, std::span<const db::entry_t> a_sorted)
	{
		// Same identifiers keep their file order, so a lookup finds the first.
		std::vector<db::entry_t> expected(a_fileOrder.begin(), a_fileOrder.end());
		std::ranges::stable_sort(expected, {}, &db::entry_t::id);
		if (!same(expected, a_sorted)) {
			fuzz::fault("the sorted table is not the file's entries in stable identifier order");
		}
	}

	// A lookup gives the first entry of its identifier, or nothing when no
	// entry has it, never a neighbour; checked against a plain scan.
	void expect_lookups(std::span<const db::entry_t> a_fileOrder, std::span<const db::entry_t> a_sorted)
	{
		constexpr std::size_t kProbed = 16;
		for (const auto& entry : a_fileOrder.first(std::min(kProbed, a_fileOrder.size()))) {
			for (const auto id : { entry.id, entry.id + 1, entry.id - 1 }) {
				const auto it = std::ranges::find(a_sorted, id, &db::entry_t::id);
				const auto* expected = it == a_sorted.end() ? nullptr : &*it;
				if (db::find(a_sorted, id) != expected) {
					fuzz::fault("a lookup found another entry than the first of its identifier");
				}
			}
		}
	}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* a_data, std::size_t a_size)
{
	const std::span<const std::uint8_t> bytes(a_data, a_size);
	db::istream_t in(std::as_bytes(bytes));
	db::header_t header;
	auto stage = Stage::header;
	try {
		header.read(in);
		stage = Stage::version;
		db::check_version(header, kRunning);
		stage = Stage::records;
		// As the loader does before it sizes the shared table.
		in.require(header.addressCount);
		std::vector<db::entry_t> table(header.addressCount);
		const auto records = in.position();
		const bool inOrder = db::unpack(in, header, table);
		stage = Stage::done;
		// The loader skips the sort on the decoder's word.
		if (inOrder != std::ranges::is_sorted(table, {}, &db::entry_t::id)) {
			fuzz::fault("the decoder's order check disagrees with the decoded table");
		}

		const std::vector<db::entry_t> fileOrder(table);
		expect_round_trip(header, fileOrder);
		db::sort(table);
		expect_sorted(fileOrder, table);
		expect_lookups(fileOrder, table);

		// The loader's way: decoded again into the groups of the highest bits.
		db::istream_t again(std::as_bytes(bytes));
		if (!again.seek(records)) {
			fuzz::fault("the bytes cannot be read again from where the records start");
		}
		std::vector<db::entry_t> grouped(header.addressCount);
		db::unpack_sorted(again, header, grouped);
		expect_sorted(fileOrder, grouped);
	} catch (const fuzz::FatalReport& report) {
		expect_documented(bytes, stage, header, report.message);
	} catch (const std::ios_base::failure&) {
		// The load failure report: the file ends before its header or records.
		if (stage == Stage::version || stage == Stage::done) {
			fuzz::fault("a stream failure after the bytes were all read");
		}
	}
	return 0;
}
