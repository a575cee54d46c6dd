// The sorted table: its shared name, the lookup and the sort.

#include <algorithm>
#include <array>
#include <bit>
#include <new>
#include <utility>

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

	namespace detail
	{
		radix_groups group_table(std::span<const entry_t> a_table) noexcept
		{
			radix_groups groups;
			if (a_table.empty()) {
				return groups;
			}
			groups.first = a_table.front().id;
			std::uint64_t differing = 0;
			for (const auto& entry : a_table) {
				differing |= entry.id ^ groups.first;
			}
			const auto width = static_cast<unsigned>(std::bit_width(differing));
			groups.shift = width > 8 ? width - 8 : 0;
			for (const auto& entry : a_table) {
				++groups.bounds[groups.group(entry.id) + 1];
			}
			for (std::size_t group = 1; group < groups.bounds.size(); ++group) {
				groups.largest = std::max(groups.largest, groups.bounds[group]);
				groups.bounds[group] += groups.bounds[group - 1];
			}
			return groups;
		}

		void sort_group(entry_t* a_from, entry_t* a_other, std::size_t a_size, unsigned a_below, entry_t* a_home) noexcept
		{
			// 8 bits a pass, the lowest first; a pass in which the whole group
			// shares its bits moves nothing.
			constexpr unsigned kMaxPasses = 8;
			const unsigned passes = (a_below + 7) / 8;
			std::array<std::array<std::size_t, 256>, kMaxPasses> counts;
			for (unsigned pass = 0; pass < passes; ++pass) {
				counts[pass].fill(0);
			}
			for (const entry_t* entry = a_from; entry != a_from + a_size; ++entry) {
				for (unsigned pass = 0; pass < passes; ++pass) {
					++counts[pass][(entry->id >> (8 * pass)) & 0xFF];
				}
			}
			entry_t* from = a_from;
			entry_t* to = a_other;
			for (unsigned pass = 0; pass < passes; ++pass) {
				auto& next = counts[pass];
				if (std::ranges::find(next, a_size) != next.end()) {
					continue;
				}
				std::size_t at = 0;
				for (auto& count : next) {
					at += std::exchange(count, at);
				}
				const unsigned shift = 8 * pass;
				for (const entry_t* entry = from; entry != from + a_size; ++entry) {
					to[next[(entry->id >> shift) & 0xFF]++] = *entry;
				}
				std::swap(from, to);
			}
			if (from != a_home) {
				std::memcpy(static_cast<void*>(a_home), from, a_size * sizeof(entry_t));
			}
		}
	}

	void sort(std::span<entry_t> a_table)
	{
		constexpr auto byId = [](const entry_t& a_left, const entry_t& a_right) { return a_left.id < a_right.id; };
		if (std::is_sorted(a_table.begin(), a_table.end(), byId)) {
			return;
		}

		// A stable radix sort: the order a stable comparison sort gives, in
		// a few linear passes instead of n log n comparisons. The highest
		// bits first, into the spare: each of their groups is then small
		// enough to stay in the cache while the lower bits sort it back.
		const std::unique_ptr<entry_t[]> spare(new (std::nothrow) entry_t[a_table.size()]);
		if (!spare) {
			std::stable_sort(a_table.begin(), a_table.end(), byId);
			return;
		}
		const auto groups = detail::group_table(a_table);
		{
			auto next = groups.bounds;
			for (const auto& entry : a_table) {
				spare[next[groups.group(entry.id)]++] = entry;
			}
		}
		for (std::size_t group = 0; group + 1 < groups.bounds.size(); ++group) {
			const std::size_t first = groups.bounds[group];
			detail::sort_group(
				spare.get() + first, a_table.data() + first, groups.bounds[group + 1] - first, groups.shift, a_table.data() + first);
		}
	}
}
