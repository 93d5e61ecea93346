// ServerOptions and Server::configure(): all-or-nothing checks, one log line per changed field,
// standards mode as a preset over the current value, the setters as wrappers, and the README's
// settings table held against the server's option table.
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "kestrune/Server.h"
#include "kestrune/ServerOptions.h"
#include "server/OptionTable.h"
#include "support/CapturingLogger.h"

namespace kestrune::test {
namespace {

using Level = Logger::Level;

std::vector<std::string> messages(const CapturingLogger& logger, Level level) {
    std::vector<std::string> result;
    for (const auto& line : logger.lines()) {
        if (line.level == level)
            result.push_back(line.message);
    }
    return result;
}

// Whether two values agree in every field the option table names.
bool sameOptions(const ServerOptions& a, const ServerOptions& b) {
    // Goes through the option table and not the fields themselves, so a difference in a field
    // without a row there goes unnoticed.
    for (size_t i = 0; i < server::optionRowCount(); ++i) {
        if (server::optionRows()[i].differs(a, b))
            return false;
    }
    return true;
}

TEST(ServerOptionsConfigure, AppliesAndLogsOneLinePerChangedField) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    ServerOptions options;
    options.timeouts.sendSeconds = 7;
    options.http.allowOrigin = "https://app.example";
    options.webSocket.closeHandshake = true;
    ASSERT_TRUE(server.configure(options));
    // Compared as one exact list, so an extra line fails the test too. The order is not that of
    // the assignments above, where the send timeout comes first.
    EXPECT_EQ(messages(*logger, Level::Info),
              (std::vector<std::string>{"Setting Access-Control-Allow-Origin to "
                                        "'https://app.example'",
                                        "Setting WebSocket close handshake to enabled",
                                        "Setting send timeout to 7"}));
    EXPECT_TRUE(sameOptions(server.options(), options));
    EXPECT_EQ(server.options().http.allowOrigin, "https://app.example");
    // The same value again changes nothing, so nothing is logged.
    logger->clear();
    ASSERT_TRUE(server.configure(options));
    EXPECT_TRUE(logger->lines().empty());
}

// A new server for each case starts from the defaults, so comparing options() with a default
// ServerOptions shows that nothing was taken over. configure() does not correct a bad value: it
// returns false and logs one Error line and no Info line.
TEST(ServerOptionsConfigure, AnyProblemRefusesTheWholeValueWithOneErrorLine) {
    struct Case {
        const char* name;
        std::function<void(ServerOptions&)> spoil;
        std::string error;
    };
    const std::vector<Case> cases = {
        {"negative deadline", [](ServerOptions& o) { o.timeouts.requestBodySeconds = -1; },
         "Unable to configure the server: timeouts.requestBodySeconds is -1, 0 or more expected"},
        {"negative ping interval", [](ServerOptions& o) { o.webSocket.pingIntervalSeconds = -5; },
         "Unable to configure the server: webSocket.pingIntervalSeconds is -5, 0 or more "
         "expected"},
        {"no message size", [](ServerOptions& o) { o.webSocket.maxMessageSize = 0; },
         "Unable to configure the server: webSocket.maxMessageSize is 0, 1 or more expected"},
        {"header injection", [](ServerOptions& o) { o.http.allowOrigin = "*\r\nSet-Cookie: a=b"; },
         "Unable to configure the server: http.allowOrigin holds a line break or NUL"},
        {"TLS version", [](ServerOptions& o) { o.tls.minimumVersion = "1.1"; },
         "Unable to set the TLS minimum version to '1.1': 1.2 or 1.3 expected"},
        {"key without a chain", [](ServerOptions& o) { o.tls.privateKeyFile = "key.pem"; },
         "Unable to serve TLS: a certificate chain file and its private key file are both "
         "needed"},
    };
    for (const Case& c : cases) {
        auto logger = std::make_shared<CapturingLogger>();
        Server server(logger);
        // Valid changes beside the bad one are not applied either.
        ServerOptions options = ServerOptions::standards();
        options.http.staticPath = "/srv/www";
        c.spoil(options);
        EXPECT_FALSE(server.configure(options)) << c.name;
        EXPECT_TRUE(sameOptions(server.options(), ServerOptions())) << c.name;
        EXPECT_EQ(messages(*logger, Level::Error), std::vector<std::string>{c.error}) << c.name;
        EXPECT_TRUE(messages(*logger, Level::Info).empty()) << c.name;
    }
}

#ifdef KESTRUNE_HAVE_TLS
// Both files are named, so the check that they come as a pair passes and the refusal comes from
// loading them. The valid buffer size beside them must stay at its default as well.
TEST(ServerOptionsConfigure, AChainThatCannotBeLoadedRefusesTheWholeValue) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    ServerOptions options;
    options.limits.clientBufferSize = 1000;
    options.tls.certificateChainFile = "/nonexistent/chain.pem";
    options.tls.privateKeyFile = "/nonexistent/key.pem";
    EXPECT_FALSE(server.configure(options));
    EXPECT_EQ(server.options().limits.clientBufferSize, Server::DefaultClientBufferSize);
    const auto errors = messages(*logger, Level::Error);
    // Has to stop the test on a wrong count, since errors[0] does not exist in an empty list.
    // After that only the start of the message is compared, which leaves the reason after the
    // colon open.
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].rfind("Unable to load TLS certificate chain /nonexistent/chain.pem: ", 0),
              0u);
}
#endif

TEST(ServerOptionsStandards, SetsWhatItGovernsAndKeepsTheRest) {
    ServerOptions base;
    base.http.staticPath = "/srv/www";
    base.webSocket.pingIntervalSeconds = 30;
    base.tls.minimumVersion = "1.3";
    base.http.statisticsEnabled = true;
    // Governed fields are set whatever the base holds: statisticsEnabled goes from true to false.
    // The static path, ping interval and TLS version are not governed and come through unchanged.
    const ServerOptions standards = ServerOptions::standards(base);
    EXPECT_EQ(standards.http.staticPath, "/srv/www");
    EXPECT_EQ(standards.webSocket.pingIntervalSeconds, 30);
    EXPECT_EQ(standards.tls.minimumVersion, "1.3");
    EXPECT_FALSE(standards.http.statisticsEnabled);
    EXPECT_TRUE(standards.webSocket.fullFraming);
    EXPECT_EQ(standards.timeouts.keepAliveSeconds, 75);
    EXPECT_EQ(standards.limits.memoryBudget, ServerOptions::standardsMemoryBudget());
    EXPECT_TRUE(sameOptions(ServerOptions::standards(), ServerOptions::standards(ServerOptions())));
}

TEST(ServerOptionsStandards, StandardsModeLogsOnlyWhatItChangesWhateverCameBefore) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    server.setStaticPath("/srv/www");
    ServerOptions tuned = server.options();
    tuned.http.patch = true; // governed, already at its standards value
    tuned.webSocket.pingIntervalSeconds = 30;
    ASSERT_TRUE(server.configure(tuned));
    logger->clear();

    server.setStandardsMode(true);
    EXPECT_TRUE(server.standardsMode());
    const ServerOptions expected = ServerOptions::standards(tuned);
    EXPECT_TRUE(sameOptions(server.options(), expected));
    size_t changed = 0;
    // Counts the rows the switch has to change. PATCH was already on, so it is not among them and
    // gets no line. The log must then hold one line for the mode itself plus one for each counted
    // row.
    for (size_t i = 0; i < server::optionRowCount(); ++i)
        changed += server::optionRows()[i].differs(tuned, expected) ? 1 : 0;
    const auto lines = messages(*logger, Level::Info);
    ASSERT_EQ(lines.size(), 1 + changed);
    EXPECT_EQ(lines[0], "Setting standards mode to enabled");
    EXPECT_EQ(logger->count("Setting PATCH requests to enabled"), 0u);
    EXPECT_EQ(logger->count("Setting static file confinement to enabled"), 1u);

    logger->clear();
    // The governed fields already have their standards values, so the line for the mode is the
    // only one left.
    server.setStandardsMode(true);
    EXPECT_EQ(messages(*logger, Level::Info),
              std::vector<std::string>{"Setting standards mode to enabled"});

    // Off: what standards mode governs goes back to its default, the rest stays.
    server.setStandardsMode(false);
    // Switching off does not bring back what a field held before: PATCH was turned on by hand in
    // tuned and still ends at false. A caller who wants another value for a governed field has to
    // set it after the switch.
    ServerOptions classic = tuned;
    classic.http.patch = false;
    EXPECT_TRUE(sameOptions(server.options(), classic));
    EXPECT_EQ(server.options().http.staticPath, "/srv/www");
    EXPECT_EQ(server.options().webSocket.pingIntervalSeconds, 30);
}

// configure() is silent about an unchanged value, but a setter logs on each call: the same static
// path given twice makes two lines.
TEST(ServerOptionsSetters, TheSettersChangeOneFieldAndLogEvenWhenUnchanged) {
    auto logger = std::make_shared<CapturingLogger>();
    Server server(logger);
    server.setStaticPath("/srv/www");
    server.setStaticPath("/srv/www");
    server.setPerMessageDeflateEnabled(false);
    EXPECT_EQ(
        messages(*logger, Level::Info),
        (std::vector<std::string>{"Serving content from /srv/www", "Serving content from /srv/www",
                                  "Setting per-message deflate to disabled"}));
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
    // The deprecated ones go through the same path: checked, logged, one field each.
    server.setSendTimeoutSeconds(-3); // "0 or less" has always meant unbounded
    // These setters accept input that configure() refuses: -3 is stored as 0, and a message size
    // of 0 leaves the default in force. setTlsMinimumVersion() does refuse, returning false and
    // keeping 1.2.
    EXPECT_EQ(server.options().timeouts.sendSeconds, 0);
    EXPECT_TRUE(logger->contains(Level::Info, "Setting send timeout to 0"));
    server.setWebSocketMaxMessageSize(0);
    EXPECT_EQ(server.options().webSocket.maxMessageSize, WebSocketOptions().maxMessageSize);
    EXPECT_FALSE(server.setTlsMinimumVersion("1.1"));
    EXPECT_EQ(server.options().tls.minimumVersion, "1.2");
    server.setAccessControlAllowOrigin("");
    EXPECT_EQ(server.options().http.allowOrigin, "");
    EXPECT_EQ(server.httpOptions().allowOrigin, "");
#pragma GCC diagnostic pop
}

// ---- The README's settings table ----

std::string readme() {
    // Falls back to the working directory when the variable is unset, as a std::string must not be
    // built from a null pointer. A file that cannot be opened adds no text, so the table test then
    // stops at its check for rows.
    const char* source = std::getenv("KESTRUNE_SOURCE_DIR");
    std::ifstream file(std::string(source ? source : ".") + "/README.md");
    std::stringstream text;
    text << file.rdbuf();
    return text.str();
}

// Splits a table line at its unescaped pipes and trims spaces. Starting at 1 skips the leading
// pipe and keeps line[i - 1] in range. An escaped pipe stays in the cell with its backslash, and
// text after the last pipe is dropped: | a | b\|c | gives a and b\|c.
std::vector<std::string> cells(const std::string& line) {
    std::vector<std::string> result;
    std::string cell;
    for (size_t i = 1; i < line.size(); ++i) {
        if (line[i] == '|' && line[i - 1] != '\\') {
            // Both are npos for an empty or blank cell. substr() would throw for that start, so
            // such a cell becomes an empty string, which keeps the later columns in their places.
            const size_t first = cell.find_first_not_of(' ');
            const size_t last = cell.find_last_not_of(' ');
            result.push_back(first == std::string::npos ? ""
                                                        : cell.substr(first, last - first + 1));
            cell.clear();
        } else {
            cell += line[i];
        }
    }
    return result;
}

// The README rows that name option fields: "`a.b`" or "`a.b`, `a.c`" in the first cell.
std::map<std::string, std::vector<std::string>> readmeRows() {
    // Keyed by the field names joined with one space, which has to equal OptionRow::fields,
    // because the table test looks rows up by it.
    std::map<std::string, std::vector<std::string>> rows;
    std::istringstream lines(readme());
    std::string line;
    bool inTable = false;
    while (std::getline(lines, line)) {
        if (line.rfind("| Field | ", 0) == 0) {
            inTable = true;
            continue;
        }
        if (!inTable)
            continue;
        if (line.empty() || line[0] != '|')
            break;
        const auto row = cells(line);
        // The size check comes first, as row[0] needs a cell to exist and the table test reads up
        // to row[4]. The backtick check drops the dashed line under the header.
        if (row.size() < 5 || row[0].empty() || row[0][0] != '`')
            continue;
        std::string fields;
        // Collects the text between pairs of backticks. With a.b and a.c in one cell, the pairs
        // stand at 0 and 4 and at 7 and 11, which gives the key "a.b a.c"; the next search starts
        // at 12 and finds nothing.
        for (size_t at = 0; (at = row[0].find('`', at)) != std::string::npos;) {
            const size_t end = row[0].find('`', at + 1);
            fields += (fields.empty() ? "" : " ") + row[0].substr(at + 1, end - at - 1);
            at = end + 1;
        }
        rows[fields] = row;
    }
    return rows;
}

// Holds the README and the option table against each other in both directions: each option needs a
// README row that agrees with it, and each README row needs a known option.
TEST(ServerOptionsReadme, TheSettingsTableGivesEveryFieldItsDefaultStandardsValueAndEffect) {
    const auto rows = readmeRows();
    ASSERT_FALSE(rows.empty()) << "no \"| Field | ...\" table in README.md";
    const ServerOptions defaults;
    const ServerOptions standards = ServerOptions::standards();
    for (size_t i = 0; i < server::optionRowCount(); ++i) {
        const server::OptionRow& option = server::optionRows()[i];
        const auto found = rows.find(option.fields);
        // An ASSERT, because found->second is read next and end() refers to no row.
        ASSERT_NE(found, rows.end()) << option.fields << " is missing from the README";
        const std::vector<std::string>& row = found->second;
        // Columns: field, what it does, default, standards mode, takes effect.
        const std::string defaultText = option.value(defaults);
        // Compares just the start of the cell, so the README can add a remark after the value; a
        // cell shorter than the value fails.
        EXPECT_EQ(row[2].compare(0, defaultText.size(), defaultText), 0)
            << option.fields << ": README says '" << row[2] << "', the server " << defaultText;
        const std::string computed = "`standardsMemoryBudget()`";
        // A cell that names the function holds no number to compare, so the option's standards
        // value is checked against the function's result instead.
        if (row[3].rfind(computed, 0) == 0) {
            EXPECT_EQ(option.value(standards),
                      std::to_string(ServerOptions::standardsMemoryBudget()))
                << option.fields;
        } else {
            const std::string standardsText = option.value(standards);
            EXPECT_EQ(row[3].compare(0, standardsText.size(), standardsText), 0)
                << option.fields << ": README says '" << row[3] << "' in standards mode, the "
                << "server " << standardsText;
        }
        EXPECT_EQ(row[4], server::effectText(option.effect)) << option.fields;
    }
    for (const auto& [fields, row] : rows)
        EXPECT_NE(server::findOptionRow(fields), nullptr) << fields << " is in the README only";
}

} // namespace
} // namespace kestrune::test
