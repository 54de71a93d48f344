// Formatting of figure lines.
#include "bench/figures.h"

#include <fmt/format.h>

#include <cmath>
#include <cstdio>

namespace bench {

void Figure(std::string_view name, double value, std::string_view unit) {
  std::string text;
  if (!std::isfinite(value)) {
    text = "n/a";
  } else if (value == std::trunc(value) || std::fabs(value) >= 100) {
    text = fmt::format("{:.0f}", value);
  } else {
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

}  // namespace bench
