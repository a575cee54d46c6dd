// The configuration reader on arbitrary text: INI parse and schema match.
// Each input must end in a value or in one of the reader's error texts.

#include <array>
#include <cctype>
#include <stdexcept>
#include <string>
#include <string_view>

#include "Config.h"
#include "support.h"

namespace
{
	// "[line:N] " or "[line:N, column:M] " in front; false when there is none.
	bool strip_place(std::string_view& a_text)
	{
		const auto digits = [](std::string_view& a_rest) {
			std::size_t n = 0;
			while (n < a_rest.size() && std::isdigit(static_cast<unsigned char>(a_rest[n]))) {
				++n;
			}
			a_rest.remove_prefix(n);
			return n > 0;
		};
		auto rest = a_text;
		if (!rest.starts_with("[line:")) {
			return false;
		}
		rest.remove_prefix(6);
		if (!digits(rest)) {
			return false;
		}
		if (rest.starts_with(", column:")) {
			rest.remove_prefix(9);
			if (!digits(rest)) {
				return false;
			}
		}
		if (!rest.starts_with("] ")) {
			return false;
		}
		rest.remove_prefix(2);
		a_text = rest;
		return true;
	}

	// The exception's text ends at the first zero byte, so a name or value
	// that holds one shows only up to it.
	bool quoted_after(std::string_view a_text, std::string_view a_lead, bool a_cut)
	{
		return a_text.starts_with(a_lead) && ((a_text.size() > a_lead.size() && a_text.ends_with('\'')) || a_cut);
	}

	bool documented(std::string_view a_text, bool a_cut)
	{
		// The INI parser's own texts, always placed.
		static constexpr std::array<std::string_view, 6> parser{
			"read error",
			"unmatched '['",
			"duplicate section name",
			"'=' character not found in line",
			"key expected",
			"duplicate key name",
		};
		if (strip_place(a_text)) {
			for (const auto text : parser) {
				if (a_text == text) {
					return true;
				}
			}
		}
		return quoted_after(a_text, "Unknown node '", a_cut) || quoted_after(a_text, "Unknown param '", a_cut)
			|| a_text == "Parameter 'bAutosaveMode': config parameter can't be a list."
			|| quoted_after(a_text, "Couldn't set parameter 'bAutosaveMode' value from '", a_cut)
			|| a_text == "Node 'General': Parameter 'bAutosaveMode' is missing." || a_text == "Root node: Node 'General' is missing.";
	}
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* a_data, std::size_t a_size)
{
	const std::string_view text(reinterpret_cast<const char*>(a_data), a_size);
	try {
		(void)Config::detail::read(text);
		// A value only comes from a General section that names the key.
		if (text.find("General") == std::string_view::npos || text.find("bAutosaveMode") == std::string_view::npos) {
			fuzz::fault("a value read from a text without the section or the key", text);
		}
	} catch (const std::runtime_error& e) {
		if (!documented(e.what(), text.find('\0') != std::string_view::npos)) {
			fuzz::fault("an error text the reader does not make", e.what());
		}
	}
	return 0;
}
