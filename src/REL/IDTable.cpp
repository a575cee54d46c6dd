// The sorted table: its shared name, the lookup and the sort.

#include <algorithm>
#include <array>
#include <new>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "REL/AddressLibrary.h"

namespace REL::database
{
	std::string shared_table_name(std::string_view a_prefix, const Version& a_version, platform_t a_platform)
	{
		return fmt::format(
			"{}-Offsets-v{}-{}-{}", a_prefix, kSupportedFormat, a_version.to_string("-"), static_cast<std::int32_t>(a_platform));
	}

	const entry_t* find(std::span<const entry_t> a_table, std::uint64_t a_id) noexcept
	{
		if (a_table.empty()) {
			return nullptr;
		}
		// The first entry not less than the identifier, by halving without
		// a branch on the comparison. The first places are the same for
		// every lookup and stay cached: they are read as they are. Below
		// them every step waits on memory and, the view having small pages,
		// often on a page walk too; so the places the next step may look at
		// are fetched a step ahead, below 1024 entries those of the step
		// after as well, and once 64 entries are left every line holding
		// them. It stays a halving: every distribution of identifiers takes
		// the same log n steps.
		constexpr std::size_t kCached = std::size_t{ 1 } << 16;
		constexpr std::size_t kOneAhead = std::size_t{ 1 } << 10;
		constexpr std::size_t kLastLines = 64;
		const entry_t* first = a_table.data();
		std::size_t length = a_table.size();
		while (length > kCached) {
			const std::size_t half = length / 2;
			first = first[half].id < a_id ? first + half : first;
			length -= half;
		}
		while (length > kOneAhead) {
			const std::size_t half = length / 2;
			const std::size_t next = (length - half) / 2;
			__builtin_prefetch(first + next);
			__builtin_prefetch(first + half + next);
			first = first[half].id < a_id ? first + half : first;
			length -= half;
		}
		while (length > kLastLines) {
			const std::size_t half = length / 2;
			const std::size_t left = length - half;
			const std::size_t next = left / 2;
			const std::size_t after = (left - next) / 2;
			__builtin_prefetch(first + after);
			__builtin_prefetch(first + next + after);
			__builtin_prefetch(first + half + after);
			__builtin_prefetch(first + half + next + after);
			first = first[half].id < a_id ? first + half : first;
			length -= half;
		}
		// A fixed count, so the loop unrolls: up to 17 lines hold what is
		// left. A prefetch faults on nothing, past the table's end too.
		const auto lines = reinterpret_cast<std::uintptr_t>(first);
		for (std::size_t byte = 0; byte <= kLastLines * sizeof(entry_t); byte += 64) {
			__builtin_prefetch(reinterpret_cast<const void*>(lines + byte));
		}
		while (length > 1) {
			const std::size_t half = length / 2;
			first = first[half].id < a_id ? first + half : first;
			length -= half;
		}
		first += first->id < a_id;
		return first != a_table.data() + a_table.size() && first->id == a_id ? first : nullptr;
	}

	void sort(std::span<entry_t> a_table)
	{
		constexpr auto byId = [](const entry_t& a_left, const entry_t& a_right) { return a_left.id < a_right.id; };
		if (std::is_sorted(a_table.begin(), a_table.end(), byId)) {
			return;
		}

		// A stable radix sort over the bytes in which the identifiers
		// differ: the order a stable comparison sort gives, in a few linear
		// passes instead of n log n comparisons. The highest byte first, into
		// the spare: each of its groups is then small enough to stay in
		// the cache while the lower bytes sort it back, a byte per pass.
		const std::unique_ptr<entry_t[]> spare(new (std::nothrow) entry_t[a_table.size()]);
		if (!spare) {
			std::stable_sort(a_table.begin(), a_table.end(), byId);
			return;
		}
		std::uint64_t differing = 0;
		for (const auto& entry : a_table) {
			differing |= entry.id ^ a_table.front().id;
		}
		std::vector<unsigned> shifts;  // lowest first
		for (unsigned byte = 0; byte < 8; ++byte) {
			if ((differing >> (8 * byte)) & 0xFF) {
				shifts.push_back(8 * byte);
			}
		}
		const unsigned highest = shifts.back();
		shifts.pop_back();

		std::array<std::size_t, 257> groups{};
		for (const auto& entry : a_table) {
			++groups[((entry.id >> highest) & 0xFF) + 1];
		}
		for (std::size_t group = 1; group < groups.size(); ++group) {
			groups[group] += groups[group - 1];
		}
		{
			auto next = groups;
			for (const auto& entry : a_table) {
				spare[next[(entry.id >> highest) & 0xFF]++] = entry;
			}
		}

		std::vector<std::array<std::size_t, 256>> counts(shifts.size());
		for (std::size_t group = 0; group + 1 < groups.size(); ++group) {
			const std::size_t first = groups[group];
			const std::size_t size = groups[group + 1] - first;
			if (size == 0) {
				continue;
			}
			entry_t* from = spare.get() + first;
			entry_t* to = a_table.data() + first;
			for (auto& count : counts) {
				count.fill(0);
			}
			for (const entry_t* entry = from; entry != from + size; ++entry) {
				for (std::size_t pass = 0; pass < shifts.size(); ++pass) {
					++counts[pass][(entry->id >> shifts[pass]) & 0xFF];
				}
			}
			for (std::size_t pass = 0; pass < shifts.size(); ++pass) {
				std::size_t at = 0;
				for (auto& count : counts[pass]) {
					at += std::exchange(count, at);
				}
				const unsigned shift = shifts[pass];
				auto* const next = counts[pass].data();
				for (const entry_t* entry = from; entry != from + size; ++entry) {
					to[next[(entry->id >> shift) & 0xFF]++] = *entry;
				}
				std::swap(from, to);
			}
			if (from != a_table.data() + first) {
				std::memcpy(static_cast<void*>(a_table.data() + first), from, size * sizeof(entry_t));
			}
		}
	}
}
