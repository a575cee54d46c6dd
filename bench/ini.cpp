/*
 * Times the configuration reader on large generated texts. Each shape's text is made once and
 * kept, every read is checked against the outcome the shape names, and the shape with the highest
 * median can then be handed to ini_read for single timed reads.
 */
#include "ini.h"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "Config.h"

namespace bench
{
	namespace
	{
		constexpr std::size_t kIniSize = 8u << 20;

		const std::string& text_of(const tools::ini::Shape& a_shape)
		{
			// Keyed by the shape's address, so callers must pass the same object each time. Map
			// nodes do not move, so references returned earlier survive later insertions.
			static std::map<const tools::ini::Shape*, std::string> texts;
			auto [it, made] = texts.try_emplace(&a_shape);
			if (made) {
				it->second = tools::ini::make(a_shape, kIniSize);
			}
			return it->second;
		}

		double time_read_ns(const tools::ini::Shape& a_shape)
		{
			const auto& text = text_of(a_shape);
			std::string outcome = "no error";
			const double start = now_ns();
			try {
				static_cast<void>(Config::detail::read(text));
			} catch (const std::runtime_error& e) {
				outcome = e.what();
			}
			const double ns = now_ns() - start;
			// A shape whose text reads without an exception must therefore name "no error".
			if (outcome != a_shape.error) {
				throw std::runtime_error(std::string("the INI shape ") + a_shape.name + " read as: " + outcome);
			}
			return ns;
		}
	}

	const tools::ini::Shape& slowest_ini_shape(int a_runs)
	{
		// In turns, so that a change of the machine's load falls on every
		// shape alike.
		std::vector<std::vector<double>> times(std::size(tools::ini::kShapes));
		for (int run = 0; run < a_runs; ++run) {
			for (std::size_t i = 0; i < times.size(); ++i) {
				times[i].push_back(time_read_ns(tools::ini::kShapes[i]));
			}
		}
		std::size_t slowest = 0;
		for (std::size_t i = 1; i < times.size(); ++i) {
			// The strict comparison keeps the earlier shape on a tie.
			if (median(times[i]) > median(times[slowest])) {
				slowest = i;
			}
		}
		return tools::ini::kShapes[slowest];
	}

	std::function<Report()> ini_read(const tools::ini::Shape& a_shape)
	{
		return [&a_shape] { return Report{ { "load_ns", time_read_ns(a_shape) } }; };
	}
}
