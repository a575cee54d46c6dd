#include "SFSE/Fatal.h"

#include <cstdlib>
#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include <windows.h>

#include "SFSE/API.h"
#include "SFSE/Logger.h"
#include "SFSE/Utf8.h"

extern "C" IMAGE_DOS_HEADER __ImageBase;

namespace SFSE
{
	namespace detail
	{
		std::string located_text(std::string_view a_file, std::uint32_t a_line, std::string_view a_message)
		{
			const std::u8string file(a_file.begin(), a_file.end());
			const auto normal = std::filesystem::path(file).lexically_normal().generic_u8string();
			std::string path(normal.begin(), normal.end());

			static const std::regex shorten(R"((?:^|[\\\/])(?:include|src)[\\\/](.*)$)", std::regex::ECMAScript);
			if (std::smatch match; std::regex_search(path, match, shorten)) {
				path = match[1].str();
			}
			return fmt::format("{}({}): {}", path, a_line, a_message);
		}

		std::wstring own_module_file_name()
		{
			std::vector<wchar_t> buffer(260);
			for (;;) {
				const auto size = static_cast<DWORD>(buffer.size());
				const DWORD length = ::GetModuleFileNameW(reinterpret_cast<HMODULE>(&__ImageBase), buffer.data(), size);
				if (length == 0) {
					return {};
				}
				if (length < size) {
					return std::wstring(buffer.data(), length);
				}
				if (buffer.size() > 0x7FFFFFFF) {
					return {};
				}
				buffer.resize(buffer.size() * 2);
			}
		}
	}

	void fatal_exit(std::string_view a_message, std::source_location a_loc)
	{
		// A report from before the log's set-up still leaves this start's
		// log, named from the plugin's own record as start-up names it. Such
		// a report comes from start-up's own thread, ahead of its lock.
		try {
			if (log::awaits_set_up()) {
				detail::read_own_plugin_record();
				log::set_up();
			}
		} catch (...) {
			// The box and the end of the process matter more than the log.
		}

		try {
			auto text = utf8_to_wide(detail::located_text(a_loc.file_name(), a_loc.line(), a_message)).value_or(std::wstring{});
			if (text.empty()) {
				text = L"<character encoding error>";
			}
			const auto caption = std::filesystem::path(detail::own_module_file_name()).filename().wstring();

			log::detail::logger().log(log::detail::to_spdlog(a_loc), spdlog::level::critical, "{}", a_message);
			::MessageBoxW(nullptr, text.c_str(), caption.empty() ? nullptr : caption.c_str(), 0);
		} catch (...) {
			// The report itself failed; the process still ends.
		}
		::TerminateProcess(::GetCurrentProcess(), 1);
		std::_Exit(1);
	}
}
