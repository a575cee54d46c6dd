#include "Config.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <unordered_map>
#include <unordered_set>

namespace Config::detail
{
	namespace
	{
		constexpr std::string_view kGeneral = "General";
		constexpr std::string_view kAutosaveMode = "bAutosaveMode";

		[[noreturn]] void fail(const std::string& a_text) { throw std::runtime_error(a_text); }

		[[noreturn]] void fail_at(std::size_t a_line, std::string_view a_text)
		{
			fail("[line:" + std::to_string(a_line) + "] " + std::string(a_text));
		}

		std::string utf8(const std::filesystem::path& a_path)
		{
			const auto text = a_path.u8string();
			return { reinterpret_cast<const char*>(text.data()), text.size() };
		}

		std::istringstream stream_of(std::string_view a_text)
		{
			std::istringstream in{ std::string(a_text) };
			in.imbue(std::locale::classic());
			return in;
		}

		// White space of the classic locale, which is what Boost's INI parser
		// trims.
		constexpr bool is_space(char a_c) noexcept
		{
			return a_c == ' ' || a_c == '\t' || a_c == '\n' || a_c == '\v' || a_c == '\f' || a_c == '\r';
		}

		constexpr std::string_view trim(std::string_view a_text) noexcept
		{
			while (!a_text.empty() && is_space(a_text.front())) {
				a_text.remove_prefix(1);
			}
			while (!a_text.empty() && is_space(a_text.back())) {
				a_text.remove_suffix(1);
			}
			return a_text;
		}

		void keep_least(std::optional<std::string_view>& a_least, std::string_view a_name)
		{
			if (!a_least || a_name < *a_least) {
				a_least = a_name;
			}
		}

		// What the match below needs of a file, gathered in one pass that
		// holds only views into the text: a file of millions of sections or
		// keys must not build a tree of them (tens of seconds and gigabytes).
		// The schema is one section with one key, so the least names decide
		// which error comes first.
		struct Facts
		{
			bool anySection{ false };
			std::optional<std::string_view> leastTop;  // first part of a dotted name
			std::optional<std::string_view> leastTopAfterGeneral;
			bool general{ false };
			std::optional<std::string_view> leastGeneralSub;  // second part after "General."
			std::optional<std::string_view> autosaveMode;     // its value in General
			std::optional<std::string_view> leastOtherGeneralKey;
			std::optional<std::string_view> leastRootKey;
		};

		// Boost.PropertyTree's INI rules, line by line, with its error texts:
		// comments start with ';' or '#'; a section that holds no key is
		// dropped when the next begins, and with it the check that its name
		// comes once; keys before any section belong to the top level, where
		// section names must not repeat them. The first error ends the read.
		// A second header of any section, empty or not, is an error of its
		// own, reported only when the parser finds none.
		Facts parse(std::string_view a_text)
		{
			if (a_text.starts_with("\xEF\xBB\xBF")) {
				// Windows editors may write UTF-8 with a byte order mark.
				a_text.remove_prefix(3);
			}

			Facts facts;
			// Every header's name, and whether its section is still kept.
			std::unordered_map<std::string_view, bool> sections;
			std::unordered_set<std::string_view> rootKeys;
			// Every key of a section, with the number of the header it last
			// came under: a key repeats only under the same header. Never
			// cleared, since a clear costs the whole bucket array, which does
			// not shrink: after one large section every later header paid
			// for it.
			std::unordered_map<std::string_view, std::size_t> sectionKeys;
			std::size_t header = 0;
			std::optional<std::string_view> section;
			bool* sectionKept = nullptr;  // its entry in sections, which stays put
			bool sectionEmpty = true;
			std::optional<std::size_t> repeatedHeader;

			std::size_t lineNo = 0;
			for (std::size_t position = 0;;) {
				++lineNo;
				const auto end = a_text.find('\n', position);
				const auto line = trim(a_text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
				if (line.empty() || line[0] == ';' || line[0] == '#') {
					// nothing
				} else if (line[0] == '[') {
					if (section && sectionEmpty) {
						*sectionKept = false;
					}
					const auto close = line.find(']');
					if (close == std::string_view::npos) {
						fail_at(lineNo, "unmatched '['");
					}
					const auto name = trim(line.substr(1, close - 1));
					const auto [it, added] = sections.try_emplace(name, true);
					if (!added) {
						if (it->second) {
							fail_at(lineNo, "duplicate section name");
						}
						it->second = true;
						if (!repeatedHeader) {
							repeatedHeader = lineNo;
						}
					}
					if (rootKeys.contains(name)) {
						fail_at(lineNo, "duplicate section name");
					}
					section = name;
					sectionKept = &it->second;
					sectionEmpty = true;
					++header;

					facts.anySection = true;
					const auto dot = name.find('.');
					const auto top = name.substr(0, dot);
					keep_least(facts.leastTop, top);
					if (top > kGeneral) {
						keep_least(facts.leastTopAfterGeneral, top);
					}
					if (top == kGeneral) {
						facts.general = true;
						if (dot != std::string_view::npos) {
							const auto rest = name.substr(dot + 1);
							keep_least(facts.leastGeneralSub, rest.substr(0, rest.find('.')));
						}
					}
				} else {
					const auto equals = line.find('=');
					if (equals == std::string_view::npos) {
						fail_at(lineNo, "'=' character not found in line");
					}
					if (equals == 0) {
						fail_at(lineNo, "key expected");
					}
					const auto key = trim(line.substr(0, equals));
					const auto value = trim(line.substr(equals + 1));
					if (section) {
						const auto [it, added] = sectionKeys.try_emplace(key, header);
						if (!added && it->second == header) {
							fail_at(lineNo, "duplicate key name");
						}
						it->second = header;
					} else if (!rootKeys.insert(key).second) {
						fail_at(lineNo, "duplicate key name");
					}
					if (!section) {
						keep_least(facts.leastRootKey, key);
					} else {
						sectionEmpty = false;
						if (*section == kGeneral) {
							if (key == kAutosaveMode) {
								facts.autosaveMode = value;
							} else {
								keep_least(facts.leastOtherGeneralKey, key);
							}
						}
					}
				}
				if (end == std::string_view::npos) {
					break;
				}
				position = end + 1;
			}
			if (repeatedHeader) {
				fail_at(*repeatedHeader, "duplicate section name");
			}
			return facts;
		}

		// Formatted stream input of a bool in numeric mode, the whole text
		// consumed: 0 or 1, a sign and leading zeros allowed.
		std::optional<bool> to_bool(std::string_view a_text)
		{
			auto in = stream_of(a_text);
			bool value = false;
			in >> std::noboolalpha >> value;
			if (in.fail() || in.peek() != std::istringstream::traits_type::eof()) {
				return std::nullopt;
			}
			return value;
		}

		bool is_list(std::string_view a_value) { return a_value.size() >= 2 && a_value.front() == '[' && a_value.back() == ']'; }

		// Sections before keys, each in sorted order, missing entries last;
		// the first error ends the read. "A.B" is the sub-section B of A.
		SectionGeneral match(const Facts& a_facts)
		{
			std::optional<SectionGeneral> general;
			if (a_facts.anySection) {
				if (*a_facts.leastTop != kGeneral) {
					fail("Unknown node '" + std::string(*a_facts.leastTop) + "'");
				}
				if (a_facts.leastGeneralSub) {
					fail("Unknown node '" + std::string(*a_facts.leastGeneralSub) + "'");
				}
				const auto& other = a_facts.leastOtherGeneralKey;
				if (other && *other < kAutosaveMode) {
					fail("Unknown param '" + std::string(*other) + "'");
				}
				if (a_facts.autosaveMode) {
					const auto text = *a_facts.autosaveMode;
					if (is_list(text)) {
						fail("Parameter 'bAutosaveMode': config parameter can't be a list.");
					}
					const auto value = to_bool(text);
					if (!value) {
						fail("Couldn't set parameter 'bAutosaveMode' value from '" + std::string(text) + "'");
					}
					general = SectionGeneral{ .bAutosaveMode = *value };
				}
				if (other) {
					fail("Unknown param '" + std::string(*other) + "'");
				}
				if (!general) {
					fail("Node 'General': Parameter 'bAutosaveMode' is missing.");
				}
				if (a_facts.leastTopAfterGeneral) {
					fail("Unknown node '" + std::string(*a_facts.leastTopAfterGeneral) + "'");
				}
			}
			if (a_facts.leastRootKey) {
				fail("Unknown param '" + std::string(*a_facts.leastRootKey) + "'");
			}
			if (!general) {
				fail("Root node: Node 'General' is missing.");
			}
			return *general;
		}
	}

	std::filesystem::path file_path(const std::filesystem::path& a_cwd, std::string_view a_name)
	{
		std::u8string relative = u8"Data/SFSE/plugins/";
		relative.append(a_name.begin(), a_name.end());
		relative += u8".ini";
		auto text = (a_cwd / std::filesystem::path(relative)).native();
		using Char = std::filesystem::path::value_type;
		std::replace(text.begin(), text.end(), Char('/'), Char('\\'));
		return text;
	}

	SectionGeneral read_file(const std::filesystem::path& a_path)
	{
		// The throwing form: a status that cannot be read is the standard error.
		const auto status = std::filesystem::status(a_path);
		if (!std::filesystem::exists(status)) {
			fail("Config file " + utf8(a_path) + " doesn't exist");
		}
		if (!std::filesystem::is_regular_file(status)) {
			fail("Can't open config file " + utf8(a_path) + " which is not a regular file");
		}
		// Binary: text mode would end the file at a Ctrl-Z; the parser trims
		// the carriage returns. A failed read throws the stream's own error.
		std::ifstream file(a_path, std::ios::binary);
		if (!file.is_open()) {
			fail("Can't open config file " + utf8(a_path) + " for reading");
		}
		const std::string text{ std::istreambuf_iterator<char>(file), std::istreambuf_iterator<char>() };
		return read(text);
	}

	SectionGeneral read(std::string_view a_text) { return match(parse(a_text)); }
}
