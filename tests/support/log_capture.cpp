/*
 * Swaps spdlog's process-wide default logger for one that writes to a string stream and restores
 * the old one on destruction, so nested captures must end in reverse order.
 */
#include "support/log_capture.h"

#include <spdlog/sinks/ostream_sink.h>

namespace test
{
	LogCapture::LogCapture() :
		_previous(spdlog::default_logger())
	{
		// The _st sink takes no lock, so log and read on one thread.
		auto sink = std::make_shared<spdlog::sinks::ostream_sink_st>(_stream);
		sink->set_pattern("%L %v");
		auto logger = std::make_shared<spdlog::logger>("capture", std::move(sink));
		logger->set_level(spdlog::level::trace);
		spdlog::set_default_logger(std::move(logger));
	}

	LogCapture::~LogCapture() { spdlog::set_default_logger(_previous); }

	std::vector<std::string> LogCapture::lines() const
	{
		std::vector<std::string> result;
		std::istringstream in(_stream.str());
		for (std::string line; std::getline(in, line);) {
			if (!line.empty() && line.back() == '\r') {
				line.pop_back();
			}
			result.push_back(line);
		}
		return result;
	}
}
