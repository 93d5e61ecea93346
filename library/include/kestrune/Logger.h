// Logger: the one sink every part of the library reports through.
// Applications supply an implementation (or use PrintfLogger) as a shared pointer to the
// Server. log() may be called from more than one thread, so implementations must tolerate it.
#pragma once

namespace kestrune {

// The interface every log line goes through. The library holds it by shared pointer for the
// Server's life and calls it from the server thread, and from any thread that calls
// execute() or terminate() when those fail.
class Logger {
public:
    // How much a line matters, in increasing order. Access is one line per request or
    // WebSocket message; Severe is a misuse of the library by the application.
    enum class Level { Debug = 0, Access = 1, Info = 2, Warning = 3, Error = 4, Severe = 5 };

    virtual ~Logger() = default;

    // One complete message, without a trailing newline.
    virtual void log(Level level, const char* message) = 0;

    // Whether a message at this level would be kept. The library asks before composing
    // expensive messages; the default keeps everything, so loggers that only override
    // log() still see every message.
    virtual bool wants(Level level) const {
        (void)level;
        return true;
    }

    // Writes out whatever the logger holds back. The Server calls it at the end of every
    // event pass and when it stops, so a logger that gathers lines into larger writes keeps
    // the log live; the default holds nothing back and does nothing.
    virtual void flush() {}

    // printf-style conveniences for applications: formatted into a 1024-byte stack buffer
    // (longer output is cut to 1023 characters) and passed to log().
    void debug(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // log() at Access, printf-style.
    void access(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // log() at Info, printf-style.
    void info(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // log() at Warning, printf-style.
    void warning(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // log() at Error, printf-style.
    void error(const char* format, ...) __attribute__((format(printf, 2, 3)));
    // log() at Severe, printf-style.
    void severe(const char* format, ...) __attribute__((format(printf, 2, 3)));

    // "debug", "access", "info", "warning", "ERROR", "SEVERE"; "???" for anything else.
    static const char* levelToString(Level level);
};

// Writes "level: message" lines to standard output, dropping levels below the minimum.
// Takes no lock: the C library's stream lock keeps concurrent lines whole.
class PrintfLogger : public Logger {
public:
    // Keeps lines at `minLevelToLog` and above.
    explicit PrintfLogger(Level minLevelToLog = Level::Debug) : _minLevelToLog(minLevelToLog) {}

    void log(Level level, const char* message) override;
    bool wants(Level level) const override { return level >= _minLevelToLog; }
    // Flushes standard output, which the server asks for after every event pass and when it
    // stops: redirected to a file or a socket, stdio would otherwise hold the lines in blocks.
    void flush() override;

private:
    Level _minLevelToLog;
};

} // namespace kestrune
