// Formatting of figure lines.
#include "bench/figures.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace bench {

void Figure(std::string_view name, double value, std::string_view unit) {
  std::string text;
  // NaN and infinity come out as "n/a", which is how a Percentile of no values is shown.
  if (!std::isfinite(value)) {
    text = "n/a";
  } else if (value == std::trunc(value) || std::fabs(value) >= 100) {
    text = fmt::format("{:.0f}", value);
  } else {
    // 12.345 prints as 12.3 and 0.01234 as 0.0123.
    text = fmt::format("{:.3g}", value);
  }
  fmt::print("{}: {} {}\n", name, text, unit);
  std::fflush(stdout);
}

void Remark(std::string_view name, std::string_view text) {
  fmt::print("{}: {}\n", name, text);
  std::fflush(stdout);
}

double Share(double part, double whole) { return whole == 0 ? 0 : part / whole; }

// Taken by value, so that sorting leaves the caller's order alone.
double Percentile(std::vector<double> values, double fraction) {
  // Returning here also keeps size() - 1 below from wrapping around.
  if (values.empty()) return std::numeric_limits<double>::quiet_NaN();
  std::sort(values.begin(), values.end());
  // Ranks count from 0: the median of four values has rank 1.5, halfway between values[1] and
  // values[2]. A whole rank makes both indices equal and adds nothing.
  const double rank = std::clamp(fraction, 0.0, 1.0) * static_cast<double>(values.size() - 1);
  const auto below = static_cast<std::size_t>(std::floor(rank));
  const auto above = static_cast<std::size_t>(std::ceil(rank));
  return values[below] + (values[above] - values[below]) * (rank - static_cast<double>(below));
}

}  // namespace bench
