// The benchmarks' output: one line per figure, "name: value unit", flushed at once so that a
// long run shows its progress and a script can pick lines with grep.
//
//   Figure("limit.libmodbus.reads_per_second", 41234.5, "reads/s");
//   Remark("many_connections", "skipped: the hard descriptor limit is 1024");
#pragma once

#include <string_view>
#include <vector>

namespace bench {

// Values of 100 and more are printed without decimals, smaller ones with three significant
// digits; whole numbers always without decimals.
void Figure(std::string_view name, double value, std::string_view unit);
// A line that is no figure: a skipped scenario, a failure, what a run is doing.
void Remark(std::string_view name, std::string_view text);

// The share a/b, 0 when b is 0.
double Share(double part, double whole);

// The value below which `fraction` (0 to 1) of `values` lie, interpolated between the two nearest
// ranks: 0.5 is the median (the mean of the middle two for an even count), 1 the largest. NaN
// for no values.
double Percentile(std::vector<double> values, double fraction);

}  // namespace bench
