#include "Config.h"

#include <algorithm>
#include <fstream>
#include <iterator>
#include <locale>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include <boost/property_tree/ini_parser.hpp>
#include <boost/property_tree/ptree.hpp>

namespace Config::detail
{
	namespace
	{
		namespace pt = boost::property_tree;

		constexpr std::string_view kGeneral = "General";
		constexpr std::string_view kAutosaveMode = "bAutosaveMode";

		// Sections and keys by name; std::map gives the sorted order in which
		// they are matched.
		struct Node
		{
			std::map<std::string, Node, std::less<>> sections;
			std::map<std::string, std::string, std::less<>> keys;
		};

		[[noreturn]] void fail(const std::string& a_text)
		{
			throw std::runtime_error(a_text);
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

		// Every section header, in file order, found by the INI parser's own
		// rules. The parser drops sections that hold no key, and with them
		// the check for a second header of the same name; the schema must
		// still see them, since an empty General or an empty extra section
		// is an error of its own.
		std::vector<std::string> section_names(std::string_view a_text)
		{
			const auto& loc = std::locale::classic();
			auto in = stream_of(a_text);
			std::vector<std::string> names;
			std::set<std::string, std::less<>> seen;
			unsigned long lineNo = 0;
			for (std::string line; in.good();) {
				++lineNo;
				std::getline(in, line);
				line = pt::detail::trim(line, loc);
				if (line.empty() || line[0] != '[') {
					continue;
				}
				// The parser has accepted the text, so the "]" is there.
				auto name = pt::detail::trim(line.substr(1, line.find(']') - 1), loc);
				if (!seen.insert(name).second) {
					fail("[line:" + std::to_string(lineNo) + "] duplicate section name");
				}
				names.push_back(std::move(name));
			}
			return names;
		}

		// "A.B" is the sub-section B of A.
		Node& node_at(Node& a_root, std::string_view a_dotted)
		{
			Node* node = &a_root;
			for (;;) {
				const auto dot = a_dotted.find('.');
				node = &node->sections[std::string(a_dotted.substr(0, dot))];
				if (dot == std::string_view::npos) {
					return *node;
				}
				a_dotted.remove_prefix(dot + 1);
			}
		}

		Node parse(std::string_view a_text)
		{
			if (a_text.starts_with("\xEF\xBB\xBF")) {
				// Windows editors may write UTF-8 with a byte order mark.
				a_text.remove_prefix(3);
			}

			pt::ptree tree;
			try {
				auto in = stream_of(a_text);
				pt::ini_parser::read_ini(in, tree);
			} catch (const pt::ini_parser_error& e) {
				fail("[line:" + std::to_string(e.line()) + "] " + e.message());
			}

			Node root;
			const auto names = section_names(a_text);
			for (const auto& name : names) {
				auto& node = node_at(root, name);
				// find, not get_child: a tree path would split the name at dots.
				if (const auto it = tree.find(name); it != tree.not_found()) {
					for (const auto& [key, value] : it->second) {
						node.keys.emplace(key, value.data());
					}
				}
			}
			// The rest of the top level: keys written before any section.
			for (const auto& [key, value] : tree) {
				if (std::find(names.begin(), names.end(), key) == names.end()) {
					root.keys.emplace(key, value.data());
				}
			}
			return root;
		}

		// Formatted stream input of a bool in numeric mode, the whole text
		// consumed: 0 or 1, a sign and leading zeros allowed.
		std::optional<bool> to_bool(const std::string& a_text)
		{
			auto in = stream_of(a_text);
			bool value = false;
			in >> std::noboolalpha >> value;
			if (in.fail() || in.peek() != std::istringstream::traits_type::eof()) {
				return std::nullopt;
			}
			return value;
		}

		bool is_list(std::string_view a_value)
		{
			return a_value.size() >= 2 && a_value.front() == '[' && a_value.back() == ']';
		}

		// Sections before keys, each in sorted order, missing entries last;
		// the first error ends the read.
		SectionGeneral match_general(const Node& a_node)
		{
			for (const auto& [name, node] : a_node.sections) {
				fail("Unknown node '" + name + "'");
			}
			std::optional<bool> value;
			for (const auto& [name, text] : a_node.keys) {
				if (name != kAutosaveMode) {
					fail("Unknown param '" + name + "'");
				}
				if (is_list(text)) {
					fail("Parameter 'bAutosaveMode': config parameter can't be a list.");
				}
				value = to_bool(text);
				if (!value) {
					fail("Couldn't set parameter 'bAutosaveMode' value from '" + text + "'");
				}
			}
			if (!value) {
				fail("Node 'General': Parameter 'bAutosaveMode' is missing.");
			}
			return { .bAutosaveMode = *value };
		}

		SectionGeneral match(const Node& a_root)
		{
			std::optional<SectionGeneral> general;
			for (const auto& [name, node] : a_root.sections) {
				if (name != kGeneral) {
					fail("Unknown node '" + name + "'");
				}
				general = match_general(node);
			}
			for (const auto& [name, text] : a_root.keys) {
				fail("Unknown param '" + name + "'");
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

	SectionGeneral read(std::string_view a_text)
	{
		return match(parse(a_text));
	}
}
