// Helpers for writing the Prometheus text exposition format (version 0.0.4), for an
// application that adds families of its own to the server's metrics page
// (Server::addMetricsWriter) or serves a page of its own. Pure functions over the string they
// append to; any thread.
#pragma once

#include <string>

namespace kestrune {

// Appends a family's "# HELP" and "# TYPE" lines; `type` is "counter", "gauge" or
// "histogram". The help text is escaped as the format asks (backslash and line feed).
void appendMetricFamily(std::string& page, const char* name, const char* type, const char* help);

// Appends one sample line: `name`, then `labels` as written (with their braces, e.g.
// `{room="lobby"}`, or empty), then the value (integers without a fraction).
void appendMetricSample(std::string& page, const char* name, const std::string& labels,
                        double value);

// A label value escaped for use between the quotes of a label (backslash, double quote and
// line feed).
std::string escapeMetricLabel(const std::string& value);

} // namespace kestrune
