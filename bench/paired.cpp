#include "paired.h"

#include <cstdio>

#include <fmt/format.h>

namespace bench
{
	std::function<double(const Report&)> key(std::string a_key)
	{
		return [k = std::move(a_key)](const Report& a_report) {
			const auto it = a_report.find(k);
			return it != a_report.end() ? it->second : std::numeric_limits<double>::quiet_NaN();
		};
	}

	Side in_child(std::wstring a_kind, std::filesystem::path a_directory, std::string a_key)
	{
		return { [kind = std::move(a_kind), dir = std::move(a_directory)] { return measure_in_child(kind, dir); }, key(std::move(a_key)) };
	}

	Side measured(std::function<Report()> a_measure, std::function<double(const Report&)> a_value)
	{
		return { std::move(a_measure), std::move(a_value) };
	}

	Side same_process(std::string a_key) { return { {}, key(std::move(a_key)) }; }
	Side same_process(std::function<double(const Report&)> a_value) { return { {}, std::move(a_value) }; }

	namespace
	{
		double median_or_nan(const std::vector<double>& a_values)
		{
			for (const auto value : a_values) {
				if (std::isnan(value)) {
					return value;
				}
			}
			return a_values.empty() ? std::numeric_limits<double>::quiet_NaN() : median(a_values);
		}

		std::vector<double> values_of(const std::vector<Report>& a_reports, const std::function<double(const Report&)>& a_value)
		{
			std::vector<double> out;
			out.reserve(a_reports.size());
			for (const auto& report : a_reports) {
				out.push_back(a_value(report));
			}
			return out;
		}
	}

	std::vector<double> Line::figures() const { return values_of(figureReports, figure.value); }
	std::vector<double> Line::baselines() const { return values_of(baseReports, base.value); }

	std::vector<double> Line::ratios() const
	{
		const auto top = figures();
		const auto bottom = baselines();
		std::vector<double> out;
		for (std::size_t i = 0; i < top.size() && i < bottom.size(); ++i) {
			out.push_back(top[i] / bottom[i]);
		}
		return out;
	}

	double Line::figure_median() const { return median_or_nan(figures()); }
	double Line::baseline_median() const { return median_or_nan(baselines()); }
	double Line::ratio() const { return median_or_nan(ratios()); }
	double Line::figure_median(const std::string& a_key) const { return median_or_nan(values_of(figureReports, key(a_key))); }
	double Line::baseline_median(const std::string& a_key) const { return median_or_nan(values_of(baseReports, key(a_key))); }

	std::string Line::text() const
	{
		const double value = (ratioOf.empty() ? figure_median() : baseline_median()) * scale;
		const double r = ratio();
		const auto shown = std::isnan(value) ? std::string("n/a") : fmt::format("{:.{}f}", value, decimals);
		const auto ratioText = std::isnan(r) ? std::string("n/a") : fmt::format("{:.{}f}", r, ratioDecimals);
		if (ratioOf.empty()) {
			return fmt::format("{}: {} {} (ratio {} to {})", name, shown, unit, ratioText, baseline);
		}
		return fmt::format("{}: {} {} (ratio {} of {} to {})", name, shown, unit, ratioText, ratioOf, baseline);
	}

	void take_rounds(std::vector<Line>& a_lines, int a_rounds, const char* a_what)
	{
		std::vector<int> taken(a_lines.size(), 0);
		for (int round = 0; round < a_rounds; ++round) {
			for (std::size_t i = 0; i < a_lines.size(); ++i) {
				auto& line = a_lines[i];
				for (int pair = 0; pair < line.pairsPerRound; ++pair) {
					if (!line.base.measure) {
						line.figureReports.push_back(line.figure.measure());
						line.baseReports.push_back(line.figureReports.back());
					} else if (taken[i] % 2 == 0) {
						line.baseReports.push_back(line.base.measure());
						line.figureReports.push_back(line.figure.measure());
					} else {
						line.figureReports.push_back(line.figure.measure());
						line.baseReports.push_back(line.base.measure());
					}
					++taken[i];
				}
			}
			std::fprintf(stderr, "%s: round %d of %d done\n", a_what, round + 1, a_rounds);
		}
	}
}
