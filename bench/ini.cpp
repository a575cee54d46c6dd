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

		double time_read_ms(const tools::ini::Shape& a_shape, int a_runs)
		{
			const auto text = tools::ini::make(a_shape, kIniSize);
			std::vector<double> times;
			for (int run = 0; run < a_runs; ++run) {
				std::string outcome = "no error";
				const double start = now_ns();
				try {
					static_cast<void>(Config::detail::read(text));
				} catch (const std::runtime_error& e) {
					outcome = e.what();
				}
				times.push_back((now_ns() - start) / 1e6);
				if (outcome != a_shape.error) {
					throw std::runtime_error(std::string("the INI shape ") + a_shape.name + " read as: " + outcome);
				}
			}
			return median(times);
		}
	}

	IniTimes time_ini(int a_runs)
	{
		IniTimes times{ 0, {}, time_read_ms(tools::ini::kPlain, a_runs) };
		for (const auto& shape : tools::ini::kShapes) {
			if (const double ms = time_read_ms(shape, a_runs); ms > times.worstMs) {
				times.worstMs = ms;
				times.worstShape = shape.name;
			}
		}
		return times;
	}
}
