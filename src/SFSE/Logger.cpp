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
#include <spdlog/details/log_msg_buffer.h>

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

		// Made when the module is loaded, so that nothing is logged before it
		// takes the place of the library's console logger; that one is kept
		// for a process without a Documents folder.
		struct early_log
		{
			early_log() :
				console(spdlog::default_logger()),
				pending(std::make_shared<pending_sink>())
			{
				logger = std::make_shared<spdlog::logger>("pending", pending);
				logger->set_level(spdlog::level::info);
				spdlog::set_default_logger(logger);
			}

			std::shared_ptr<spdlog::logger> console;
			std::shared_ptr<pending_sink> pending;
			std::shared_ptr<spdlog::logger> logger;
		};

		early_log g_early;
		std::atomic<bool> g_setUp{ false };

		void replay(spdlog::logger& a_logger)
		{
			for (const auto& record : g_early.pending->take()) {
				for (const auto& sink : a_logger.sinks()) {
					if (sink->should_log(record.level)) {
						sink->log(record);
					}
				}
			}
			a_logger.flush();
		}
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
			spdlog::set_default_logger(g_early.console);
			replay(*g_early.console);
			g_setUp.store(true);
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
		replay(*spdlog::default_logger_raw());
		g_setUp.store(true);

		if (!fileError.empty()) {
			error("{}; logging to the debugger output only", fileError);
		}
	}

	bool awaits_set_up() noexcept { return !g_setUp.load() && spdlog::default_logger_raw() == g_early.logger.get(); }
}
