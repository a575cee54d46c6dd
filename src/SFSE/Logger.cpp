#include "SFSE/Logger.h"

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>
#include <shlobj.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>

#include "SFSE/API.h"

namespace SFSE::log
{
	namespace
	{
		// Debugger output only while a debugger is attached: asked at every
		// record, so one that attaches later sees the records from then on.
		template <class Mutex>
		class debugger_sink final : public spdlog::sinks::base_sink<Mutex>
		{
		protected:
			void sink_it_(const spdlog::details::log_msg& a_msg) override
			{
				if (!::IsDebuggerPresent()) {
					return;
				}
				spdlog::memory_buf_t formatted;
				this->formatter_->format(a_msg, formatted);
				formatted.push_back('\0');
				::OutputDebugStringA(formatted.data());
			}

			void flush_() override {}
		};

		struct co_task_free
		{
			void operator()(wchar_t* a_ptr) const noexcept { ::CoTaskMemFree(a_ptr); }
		};
	}

	std::optional<std::filesystem::path> log_directory()
	{
		wchar_t* raw = nullptr;
		const auto result = ::SHGetKnownFolderPath(FOLDERID_Documents, 0, nullptr, &raw);
		const std::unique_ptr<wchar_t, co_task_free> guard{ raw };
		if (FAILED(result) || !raw) {
			error("failed to get known folder path");
			return std::nullopt;
		}

		std::filesystem::path path = raw;
		path /= L"My Games\\Starfield\\SFSE\\Logs";
		return path;
	}

	void set_up()
	{
		auto path = log_directory();
		if (!path) {
			return;
		}

		const auto name = SFSE::PluginName();
		*path /= std::filesystem::path(std::u8string(name.begin(), name.end()) + u8".log");

		// Wide file names, so that a Documents path outside the ANSI code page
		// still opens. A log that cannot be opened must not end the game.
		std::vector<spdlog::sink_ptr> sinks;
		std::string fileError;
		try {
			sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path->wstring(), true));
		} catch (const spdlog::spdlog_ex& e) {
			fileError = e.what();
		}
		sinks.push_back(std::make_shared<debugger_sink<std::mutex>>());

		auto logger = std::make_shared<spdlog::logger>("global", sinks.begin(), sinks.end());
		logger->set_level(spdlog::level::info);
		logger->flush_on(spdlog::level::info);
		spdlog::set_default_logger(std::move(logger));
		spdlog::set_pattern("[%T.%e] [%=5t] [%L] %v", spdlog::pattern_time_type::local);

		if (!fileError.empty()) {
			error("{}; logging to the debugger output only", fileError);
		}
	}
}
