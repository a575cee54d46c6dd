#pragma once

// The default logger's lines, in process, as "{level letter} {message}".

#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <spdlog/spdlog.h>

namespace test
{
	// Swaps the default logger for one that keeps every line, from the
	// lowest level, while alive; the previous logger comes back after.
	class LogCapture
	{
	public:
		LogCapture();
		LogCapture(const LogCapture&) = delete;
		LogCapture& operator=(const LogCapture&) = delete;
		~LogCapture();

		[[nodiscard]] std::vector<std::string> lines() const;

	private:
		std::ostringstream _stream;
		std::shared_ptr<spdlog::logger> _previous;
	};
}
