#include "SFSE/Logger.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <windows.h>
#include <shlobj.h>

#include <spdlog/sinks/base_sink.h>
#include <spdlog/sinks/basic_file_sink.h>
#include <spdlog/sinks/wincolor_sink.h>
#include <spdlog/details/log_msg_buffer.h>

#include "SFSE/API.h"
#include "SFSE/Copies.h"
#include "SFSE/Fatal.h"
#include "SFSE/Mutex.h"
#include "SFSE/SystemDll.h"
#include "SFSE/Utf8.h"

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
			void operator()(wchar_t* a_ptr) const noexcept
			{
				if (auto* const free = SFSE::detail::system_function<decltype(::CoTaskMemFree)>(L"ole32.dll", "CoTaskMemFree")) {
					free(a_ptr);
				}
			}
		};

		// Keeps what is logged before the log's file exists, with its time
		// and thread, so that this start's log holds it in order.
		class pending_sink final : public spdlog::sinks::base_sink<std::mutex>
		{
		public:
			std::vector<spdlog::details::log_msg_buffer> take()
			{
				const std::scoped_lock lock{ this->mutex_ };
				return std::exchange(_records, {});
			}

		protected:
			void sink_it_(const spdlog::details::log_msg& a_msg) override { _records.emplace_back(a_msg); }
			void flush_() override {}

		private:
			std::vector<spdlog::details::log_msg_buffer> _records;
		};

		// A later copy's lines follow the first copy's in the same file, each
		// led by the copy's own file name.
		std::string line_pattern(bool a_laterCopy)
		{
			std::string pattern = "[%T.%e] [%=5t] [%L] ";
			if (a_laterCopy) {
				const auto file = SFSE::wide_to_utf8(std::filesystem::path(SFSE::detail::own_module_file_name()).filename().wstring());
				for (const char c : file.value_or("?")) {
					pattern += c;
					if (c == '%') {
						pattern += '%';
					}
				}
				pattern += ": ";
			}
			return pattern + "%v";
		}

		// Made at the first line logged while no logger is set, not when the
		// module is loaded: a load then runs none of the log's code.
		struct pending_log
		{
			pending_log() :
				sink(std::make_shared<pending_sink>()),
				logger(std::make_shared<spdlog::logger>("pending", sink))
			{
				logger->set_level(spdlog::level::info);
			}

			std::shared_ptr<pending_sink> sink;
			std::shared_ptr<spdlog::logger> logger;
		};

		// Whoever puts a logger in place holds this, so that a first line
		// cannot put the pending logger over set_up's. It needs no code run
		// at load to make it, nor at exit to end it.
		constinit SFSE::detail::Mutex g_install;
		constinit std::atomic<pending_log*> g_pending{ nullptr };
		std::atomic<bool> g_setUp{ false };

		pending_log& pending()
		{
			static pending_log log;
			g_pending.store(&log);
			return log;
		}

		void replay(spdlog::logger& a_logger)
		{
			const auto* log = g_pending.load();
			if (!log) {
				return;
			}
			for (const auto& record : log->sink->take()) {
				for (const auto& sink : a_logger.sinks()) {
					if (sink->should_log(record.level)) {
						sink->log(record);
					}
				}
			}
			a_logger.flush();
		}
	}

	namespace detail
	{
		spdlog::logger& first_logger()
		{
			const std::scoped_lock lock{ g_install };
			if (auto* current = spdlog::default_logger_raw()) {
				return *current;
			}
			auto& log = pending();
			spdlog::set_default_logger(log.logger);
			return *log.logger;
		}
	}

	std::optional<std::filesystem::path> log_directory()
	{
		auto* const known_folder_path
			= SFSE::detail::system_function<decltype(::SHGetKnownFolderPath)>(L"shell32.dll", "SHGetKnownFolderPath");
		wchar_t* raw = nullptr;
		const auto result = known_folder_path ? known_folder_path(FOLDERID_Documents, 0, nullptr, &raw) : E_NOTIMPL;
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
			// The console, as the library's own default logger writes it.
			auto console = std::make_shared<spdlog::logger>("", std::make_shared<spdlog::sinks::wincolor_stdout_sink_mt>());
			{
				const std::scoped_lock lock{ g_install };
				spdlog::set_default_logger(console);
			}
			replay(*console);
			g_setUp.store(true);
			return;
		}

		const auto name = SFSE::PluginName();
		*path /= std::filesystem::path(std::u8string(name.begin(), name.end()) + u8".log");

		// Wide file names, so that a Documents path outside the ANSI code page
		// still opens. A log that cannot be opened must not end the game.
		// Each start empties it, but a later copy in the same process adds
		// to the first copy's lines.
		const bool laterCopy = SFSE::later_copy();
		std::vector<spdlog::sink_ptr> sinks;
		std::string fileError;
		try {
			sinks.push_back(std::make_shared<spdlog::sinks::basic_file_sink_mt>(path->wstring(), !laterCopy));
		} catch (const spdlog::spdlog_ex& e) {
			fileError = e.what();
		}
		sinks.push_back(std::make_shared<debugger_sink<std::mutex>>());

		auto logger = std::make_shared<spdlog::logger>("global", sinks.begin(), sinks.end());
		logger->set_level(spdlog::level::info);
		logger->flush_on(spdlog::level::info);
		{
			const std::scoped_lock lock{ g_install };
			spdlog::set_default_logger(std::move(logger));
		}
		spdlog::set_pattern(line_pattern(laterCopy), spdlog::pattern_time_type::local);
		replay(*spdlog::default_logger_raw());
		g_setUp.store(true);

		if (!fileError.empty()) {
			error("{}; logging to the debugger output only", fileError);
		}
	}

	bool awaits_set_up() noexcept
	{
		if (g_setUp.load()) {
			return false;
		}
		const auto* current = spdlog::default_logger_raw();
		const auto* log = g_pending.load();
		return !current || (log && current == log->logger.get());
	}
}
