#include "Config.h"

#include <algorithm>
#include <cstdint>
#include <fstream>
#include <functional>
#include <iterator>
#include <limits>
#include <locale>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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

		// Names of the text in open addressing, for the parse below: a name
		// costs no heap allocation of its own (under Wine one took most of a
		// line's time) and 16 bytes for a text under 4 GiB, and emptying the
		// table costs nothing, since each name carries the generation it was
		// added in and one of an earlier generation counts as a free slot. A
		// table that held far fewer names than its slots is given up at the
		// clear instead: a large section must make no later one dearer (a
		// clear of a node set costs its whole bucket array). Each name has
		// one flag beside it.
		template <class Offset>
		class NameTable
		{
		public:
			explicit NameTable(std::string_view a_text) noexcept :
				_text(a_text.data())
			{}

			// The name's slot, and whether the name was added now (its flag
			// clear). The slot holds until the next add.
			std::pair<std::size_t, bool> insert(std::string_view a_name)
			{
				// Up to seven eighths full: a slot is small, so a probe runs
				// along a cache line or two, and a smaller table misses the
				// cache less.
				if ((_count + 1) * 8 > _slots.size() * 7) {
					grow();
				}
				const auto hash = hash_of(a_name);
				const auto at = probe(a_name, hash);
				auto& slot = _slots[at];
				if (slot.generation == _generation) {
					return { at, false };
				}
				slot = { static_cast<Offset>(a_name.data() - _text), static_cast<Offset>(a_name.size()), hash, _generation };
				++_count;
				return { at, true };
			}

			[[nodiscard]] bool contains(std::string_view a_name) const
			{
				return _count != 0 && _slots[probe(a_name, hash_of(a_name))].generation == _generation;
			}

			[[nodiscard]] bool flag(std::size_t a_slot) const noexcept { return (_slots[a_slot].hash & kFlag) != 0; }
			void set_flag(std::size_t a_slot, bool a_flag) noexcept
			{
				auto& hash = _slots[a_slot].hash;
				hash = a_flag ? hash | kFlag : hash & ~kFlag;
			}

			// Fetches the name's first slot into the cache ahead of its use.
			void prefetch(std::string_view a_name) const noexcept
			{
				if (!_slots.empty()) {
					__builtin_prefetch(&_slots[hash_of(a_name) & (_slots.size() - 1)]);
				}
			}

			void clear() noexcept
			{
				if (_slots.size() > 4 * _count + 64 || ++_generation == 0) {
					_slots = std::vector<Slot>();
					_generation = 1;
				}
				_count = 0;
			}

		private:
			static constexpr std::uint32_t kFlag = 0x8000'0000u;

			struct Slot
			{
				Offset offset;
				Offset size;
				std::uint32_t hash;        // the flag in its top bit
				std::uint32_t generation;  // a fresh slot's 0 is free
			};

			static std::uint32_t hash_of(std::string_view a_name) noexcept
			{
				const auto hash = std::hash<std::string_view>{}(a_name);
				return static_cast<std::uint32_t>(hash ^ (hash >> 32)) & ~kFlag;
			}

			// The name's slot, or the free one where it belongs; the table
			// has slots, and free ones.
			[[nodiscard]] std::size_t probe(std::string_view a_name, std::uint32_t a_hash) const noexcept
			{
				const auto mask = _slots.size() - 1;
				for (auto at = a_hash & mask;; at = (at + 1) & mask) {
					const auto& slot = _slots[at];
					if (slot.generation != _generation
						|| ((slot.hash & ~kFlag) == a_hash && slot.size == a_name.size()
							&& std::string_view(_text + slot.offset, slot.size) == a_name)) {
						return at;
					}
				}
			}

			void grow()
			{
				auto old = std::move(_slots);
				_slots = std::vector<Slot>(std::max<std::size_t>(16, old.size() * 2));
				const auto mask = _slots.size() - 1;
				for (const auto& slot : old) {
					if (slot.generation == _generation) {
						auto at = (slot.hash & ~kFlag) & mask;
						while (_slots[at].generation == _generation) {
							at = (at + 1) & mask;
						}
						_slots[at] = slot;
					}
				}
			}

			const char* _text;
			std::vector<Slot> _slots;
			std::size_t _count{ 0 };
			std::uint32_t _generation{ 1 };
		};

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
		template <class Offset>
		Facts parse_names(std::string_view a_text)
		{
			Facts facts;
			// Every header's name, flagged once its section is dropped.
			NameTable<Offset> sections(a_text);
			NameTable<Offset> rootKeys(a_text);
			NameTable<Offset> sectionKeys(a_text);
			std::optional<std::string_view> section;
			std::size_t sectionSlot = 0;  // in sections, until the next header
			bool sectionEmpty = true;
			std::optional<std::size_t> repeatedHeader;

			std::size_t lineNo = 0;
			for (std::size_t position = 0;;) {
				++lineNo;
				const auto end = a_text.find('\n', position);
				const auto line = trim(a_text.substr(position, end == std::string_view::npos ? std::string_view::npos : end - position));
				if (end != std::string_view::npos) {
					// The next line's name, so that its slot is in the cache
					// by the time that line is read.
					const auto next = a_text.substr(end + 1, std::min<std::size_t>(a_text.size() - end - 1, 256));
					if (!next.empty() && next[0] == '[') {
						const auto close = next.find(']');
						if (close != std::string_view::npos) {
							sections.prefetch(trim(next.substr(1, close - 1)));
						}
					} else if (const auto equals = next.find('='); equals != std::string_view::npos) {
						(section ? sectionKeys : rootKeys).prefetch(trim(next.substr(0, equals)));
					}
				}
				if (line.empty() || line[0] == ';' || line[0] == '#') {
					// nothing
				} else if (line[0] == '[') {
					if (section && sectionEmpty) {
						sections.set_flag(sectionSlot, true);
					}
					const auto close = line.find(']');
					if (close == std::string_view::npos) {
						fail_at(lineNo, "unmatched '['");
					}
					const auto name = trim(line.substr(1, close - 1));
					const auto [slot, added] = sections.insert(name);
					if (!added) {
						if (!sections.flag(slot)) {
							fail_at(lineNo, "duplicate section name");
						}
						sections.set_flag(slot, false);
						if (!repeatedHeader) {
							repeatedHeader = lineNo;
						}
					}
					if (rootKeys.contains(name)) {
						fail_at(lineNo, "duplicate section name");
					}
					section = name;
					sectionSlot = slot;
					sectionEmpty = true;
					sectionKeys.clear();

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
					if (!(section ? sectionKeys : rootKeys).insert(key).second) {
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

		Facts parse(std::string_view a_text)
		{
			if (a_text.starts_with("\xEF\xBB\xBF")) {
				// Windows editors may write UTF-8 with a byte order mark.
				a_text.remove_prefix(3);
			}
			if (a_text.size() <= std::numeric_limits<std::uint32_t>::max()) {
				return parse_names<std::uint32_t>(a_text);
			}
			return parse_names<std::uint64_t>(a_text);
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
