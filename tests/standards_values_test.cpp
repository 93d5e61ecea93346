// What standards mode sets for the settings without a setter of their own, next to their
// defaults, and that leaving standards mode restores the defaults.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>

#include "kestrune/Server.h"
#include "support/CapturingLogger.h"

namespace kestrune {
namespace {

// Runs one table of settings against a single server three times: as constructed, after standards
// mode is switched on, and after it is switched off again. The last pass expects the first column
// once more, so a setting that standards mode changes but does not put back fails here.
TEST(StandardsValues, EachSettingHasItsDefaultAndItsStandardsValue) {
    struct Case {
        const char* name;
        // Converts a flag or a number to long, so that one table can compare both kinds.
        std::function<long(const ServerOptions&)> read;
        long classic;
        long standards;
    };
    const Case cases[] = {
        {"listen backlog", [](const ServerOptions& s) { return long(s.limits.listenBacklog); }, 5,
         511},
        {"Host required", [](const ServerOptions& s) { return long(s.http.requireHost); }, 0, 1},
        {"absolute-form targets", [](const ServerOptions& s) { return long(s.http.absoluteForm); },
         0, 1},
        {"416 for unsatisfiable ranges",
         [](const ServerOptions& s) { return long(s.http.rangeNotSatisfiable); }, 0, 1},
        {"modern error pages", [](const ServerOptions& s) { return long(s.http.modernErrorPages); },
         0, 1},
        {"400 for malformed targets",
         [](const ServerOptions& s) { return long(s.http.malformedUriBadRequest); }, 0, 1},
        {"strict upgrades", [](const ServerOptions& s) { return long(s.http.strictUpgrade); }, 0,
         1},
    };
    Server server(std::make_shared<test::CapturingLogger>());
    // Held as a reference across both switches: the later passes see the new values only because
    // options() gives access to the server's live settings and not to a copy.
    const ServerOptions& settings = server.options();
    for (const auto& c : cases)
        EXPECT_EQ(c.read(settings), c.classic) << c.name;
    server.setStandardsMode(true);
    for (const auto& c : cases)
        EXPECT_EQ(c.read(settings), c.standards) << c.name;
    server.setStandardsMode(false);
    for (const auto& c : cases)
        EXPECT_EQ(c.read(settings), c.classic) << c.name;
}

} // namespace
} // namespace kestrune
