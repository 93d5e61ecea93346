// Reading the metrics page (Prometheus text format) in tests: the value of one sample, by its
// series name with labels exactly as rendered.
#pragma once

#include <sstream>
#include <string>

namespace kestrune::test {

// The value of the sample line that starts with `series` followed by a space; -1 if none.
inline double sample(const std::string& page, const std::string& series) {
    std::istringstream lines(page);
    std::string line;
    while (std::getline(lines, line)) {
        if (line.compare(0, series.size() + 1, series + " ") == 0)
            return std::stod(line.substr(series.size() + 1));
    }
    return -1;
}

} // namespace kestrune::test
