#include "kestrune/Logger.h"

#include <cstdarg>
#include <cstdio>

namespace kestrune {

namespace {

constexpr size_t FormatBufferSize = 1024;

void formatAndLog(Logger& logger, Logger::Level level, const char* format, va_list args) {
    char buffer[FormatBufferSize];
    // vsnprintf NUL-terminates within the size given, cutting longer output. When it fails
    // outright the buffer's contents are unspecified, so the unformatted text is logged
    // instead: the message is not lost and nothing past the buffer is read.
    if (vsnprintf(buffer, sizeof(buffer), format, args) < 0) {
        logger.log(level, format);
        return;
    }
    logger.log(level, buffer);
}

} // namespace

#define KESTRUNE_PRINTF_LOGGER(function, level)                                                    \
    void Logger::function(const char* format, ...) {                                               \
        va_list args;                                                                              \
        va_start(args, format);                                                                    \
        formatAndLog(*this, level, format, args);                                                  \
        va_end(args);                                                                              \
    }

KESTRUNE_PRINTF_LOGGER(debug, Level::Debug)
KESTRUNE_PRINTF_LOGGER(access, Level::Access)
KESTRUNE_PRINTF_LOGGER(info, Level::Info)
KESTRUNE_PRINTF_LOGGER(warning, Level::Warning)
KESTRUNE_PRINTF_LOGGER(error, Level::Error)
KESTRUNE_PRINTF_LOGGER(severe, Level::Severe)

#undef KESTRUNE_PRINTF_LOGGER

const char* Logger::levelToString(Level level) {
    switch (level) {
    case Level::Debug:
        return "debug";
    case Level::Access:
        return "access";
    case Level::Info:
        return "info";
    case Level::Warning:
        return "warning";
    case Level::Error:
        return "ERROR";
    case Level::Severe:
        return "SEVERE";
    }
    return "???";
}

void PrintfLogger::log(Level level, const char* message) {
    if (level < _minLevelToLog)
        return;
    printf("%s: %s\n", levelToString(level), message);
}

void PrintfLogger::flush() {
    fflush(stdout);
}

} // namespace kestrune
