#pragma once

// INI texts in the shapes that cost the INI reader the most per byte, each
// with the error it ends in: the large-input tests read them at 64 MiB, the
// benchmark at 8 MiB.

#include <charconv>
#include <cstddef>
#include <iterator>
#include <string>
#include <string_view>

namespace tools::ini
{
	struct Shape
	{
		const char* name;
		const char* head;
		const char* entry;  // with %u for a number of its own
		const char* error;
		const char* later = nullptr;  // the second half's entry, if any
		const char* foot = "";
	};

	inline constexpr Shape kShapes[] = {
		{ "sections", "", "[s%u]\nk=1\n", "Unknown node 's0'" },
		{ "empty_sections", "", "[s%u]\n", "Unknown node 's0'" },
		{ "keys_in_General", "[General]\n", "k%u=1\n", "Unknown param 'k0'" },
		{ "dotted_sections", "[General]\nbAutosaveMode=1\n", "[General.%u.%u]\n", "Unknown node '0'" },
		// A section's key set once cost its whole bucket array at every
		// later header: these took hours.
		{ "headers_after_a_large_section", "[big]\n", "k%u=1\n", "Unknown node 'big'", "[e%u]\n" },
		{ "sections_of_one_key_after_a_large_one", "[big]\n", "k%u=1\n", "Unknown node 'big'", "[s%u]\nk%u=1\n" },
		{ "sections_of_one_key_each", "", "[s%u]\nk%u=1\n", "Unknown node 's0'" },
		{ "one_huge_key_list", "[General]\nbAutosaveMode=[", "%u,", "Parameter 'bAutosaveMode': config parameter can't be a list.", nullptr,
			"0]\n" },
	};

	// The benchmark's baseline: plain lines in one section.
	inline constexpr Shape kPlain{ "plain", "[General]\n", "key%u=value%u\n", "Unknown param 'key0'" };

	// The head, the entry (then the later one from half the size on) until
	// the text holds a_size bytes, and the foot.
	inline std::string make(const Shape& a_shape, std::size_t a_size)
	{
		std::string text = a_shape.head;
		text.reserve(a_size + 64);
		unsigned i = 0;
		// By hand: the runtime's snprintf is slow under Wine.
		const auto append_until = [&](std::string_view a_entry, std::size_t a_until) {
			for (; text.size() < a_until; ++i) {
				for (std::size_t at = 0; at < a_entry.size(); ++at) {
					if (a_entry.compare(at, 2, "%u") == 0) {
						char digits[16];
						text.append(digits, std::to_chars(digits, std::end(digits), i).ptr);
						++at;
					} else {
						text.push_back(a_entry[at]);
					}
				}
			}
		};
		append_until(a_shape.entry, a_shape.later ? a_size / 2 : a_size);
		if (a_shape.later) {
			append_until(a_shape.later, a_size);
		}
		text += a_shape.foot;
		return text;
	}
}
