#pragma once

// A figure and its baseline measured in pairs taken back to back, so that
// the host's drift over a whole run moves both sides of each pair alike:
// the ratio is the median of the pairs' ratios, not the ratio of two medians
// taken from separate sets of processes.
//
// A line names its figure and its baseline, each a measurement (a fresh
// process of the benchmark, or a call in this one) and the number it reads
// from that measurement's report:
//
//   lines.push_back({ .name = "ini-worst", .baseline = "ini-plain", .bar = 1.2,
//       .figure = in_child(L"ini-worst", dir), .base = in_child(L"ini-plain", dir) });
//
// A baseline measured in the figure's own process names no measurement of
// its own, only the key it reads (`same_process("floor_ns")`).

#include <cmath>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "measure.h"

namespace bench
{
	// One side of a pair: what to run, and which number of its report counts.
	struct Side
	{
		std::function<Report()> measure{};  // empty: read from the figure's report
		std::function<double(const Report&)> value{};
	};

	// The report's entry under a_key (NaN when it has none).
	[[nodiscard]] std::function<double(const Report&)> key(std::string a_key);

	// A fresh process of the benchmark as `--child=KIND` in a_directory; the
	// value read is a_key of its report.
	[[nodiscard]] Side in_child(std::wstring a_kind, std::filesystem::path a_directory, std::string a_key = "load_ns");
	// Any other measurement.
	[[nodiscard]] Side measured(std::function<Report()> a_measure, std::function<double(const Report&)> a_value);
	// A baseline taken in the figure's process, reported under a_key.
	[[nodiscard]] Side same_process(std::string a_key);
	[[nodiscard]] Side same_process(std::function<double(const Report&)> a_value);

	struct Line
	{
		std::string name{};  // what the printed value is
		std::string unit{ "ms" };
		int decimals{ 3 };
		int ratioDecimals{ 3 };
		std::string baseline{};  // what the ratio is to
		double bar{};          // the ratio it must not exceed
		Side figure{};
		Side base{};
		// Pairs a round: more for a figure of a millisecond or less.
		int pairsPerRound{ 1 };
		// From the measured unit (ns) to the printed one.
		double scale{ 1e-6 };
		// Set where the printed value is the baseline's and the ratio is
		// another figure's to it: the line then names both.
		std::string ratioOf{};

		// Filled by take_rounds: every pair's reports, in order.
		std::vector<Report> figureReports{};
		std::vector<Report> baseReports{};

		[[nodiscard]] std::vector<double> figures() const;
		[[nodiscard]] std::vector<double> baselines() const;
		[[nodiscard]] std::vector<double> ratios() const;
		// Medians; NaN when a pair was not measured (a value came back NaN).
		[[nodiscard]] double figure_median() const;
		[[nodiscard]] double baseline_median() const;
		[[nodiscard]] double ratio() const;
		// The median of a_key over the figure's (or the baseline's) reports.
		[[nodiscard]] double figure_median(const std::string& a_key) const;
		[[nodiscard]] double baseline_median(const std::string& a_key) const;

		// "NAME: VALUE UNIT (ratio R to BASELINE)", or with ratioOf
		// "NAME: VALUE UNIT (ratio R of OTHER to NAME)".
		[[nodiscard]] std::string text() const;
	};

	// a_rounds rounds; in each, every line in turn takes its pairs. The two
	// sides of a pair run back to back, the baseline first in one pair and
	// the figure first in the next, so that neither always comes first.
	void take_rounds(std::vector<Line>& a_lines, int a_rounds, const char* a_what);
}
