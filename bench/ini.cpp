#include "ini.h"

#include <stdexcept>
#include <vector>

#include "Config.h"
#include "measure.h"
#include "tools/ini_shapes.h"

namespace bench
{
	namespace
	{
		constexpr std::size_t kIniSize = 8u << 20;

		// One read, in ms; throws when it does not end in the shape's error.
		double time_read_ms(const tools::ini::Shape& a_shape, const std::string& a_text)
		{
			std::string outcome = "no error";
			const double start = now_ns();
			try {
				static_cast<void>(Config::detail::read(a_text));
			} catch (const std::runtime_error& e) {
				outcome = e.what();
			}
			const double ms = (now_ns() - start) / 1e6;
			if (outcome != a_shape.error) {
				throw std::runtime_error(std::string("the INI shape ") + a_shape.name + " read as: " + outcome);
			}
			return ms;
		}
	}

	IniTimes time_ini(int a_runs)
	{
		std::vector<const tools::ini::Shape*> shapes{ &tools::ini::kPlain };
		for (const auto& shape : tools::ini::kShapes) {
			shapes.push_back(&shape);
		}
		std::vector<std::string> texts;
		for (const auto* shape : shapes) {
			texts.push_back(tools::ini::make(*shape, kIniSize));
		}
		// In turns, so that a change of the machine's load falls on every
		// shape alike.
		std::vector<std::vector<double>> times(shapes.size());
		for (int run = 0; run < a_runs; ++run) {
			for (std::size_t i = 0; i < shapes.size(); ++i) {
				times[i].push_back(time_read_ms(*shapes[i], texts[i]));
			}
		}
		IniTimes result{ 0, {}, median(times[0]) };
		for (std::size_t i = 1; i < shapes.size(); ++i) {
			if (const double ms = median(times[i]); ms > result.worstMs) {
				result.worstMs = ms;
				result.worstShape = shapes[i]->name;
			}
		}
		return result;
	}
}
