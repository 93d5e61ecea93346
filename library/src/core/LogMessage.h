// Composing library log messages: the text is built only when the logger wants the level,
// so dropped messages (every header line at Debug) cost one virtual call.
//
// A kept message is composed in a stream that belongs to the thread and is reused: building a
// std::ostringstream for each message (its locale set-up) costs more than most messages, and a
// server that logs every request or WebSocket message composes millions. A message composed
// while another is being composed on the same thread (an operator<< that logs) gets a stream
// of its own.
#pragma once

#include <memory>
#include <ostream>
#include <streambuf>
#include <string>

#include "kestrune/Logger.h"

namespace kestrune::core {

// Appends everything written to it to a string it owns; the string keeps its capacity.
class TextBuffer : public std::streambuf {
public:
    std::string text;

protected:
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof()))
            text.push_back(traits_type::to_char_type(c));
        return traits_type::not_eof(c);
    }
    std::streamsize xsputn(const char* data, std::streamsize count) override {
        text.append(data, static_cast<size_t>(count));
        return count;
    }
};

class LogComposer {
public:
    LogComposer() : _composer(acquire()) {}
    ~LogComposer() {
        if (_composer == threadComposer())
            _composer->busy = false;
    }
    LogComposer(const LogComposer&) = delete;
    LogComposer& operator=(const LogComposer&) = delete;

    std::ostream& stream() { return _composer->stream; }
    const char* text() const { return _composer->buffer.text.c_str(); }

private:
    struct Composer {
        Composer() : stream(&buffer) {}
        TextBuffer buffer;
        std::ostream stream;
        bool busy = false;
    };

    // Null once the thread's composer has been destroyed: objects destroyed at exit (a static
    // server) may still log after the main thread's thread-locals are gone.
    static Composer* threadComposer() {
        thread_local bool gone = false; // trivially destructible: readable to the very end
        struct Holder {
            Composer composer;
            ~Holder() { gone = true; }
        };
        if (gone)
            return nullptr;
        thread_local Holder holder;
        return &holder.composer;
    }

    Composer* acquire() {
        Composer* thread = threadComposer();
        if (thread == nullptr || thread->busy) {
            _nested = std::make_unique<Composer>();
            return _nested.get();
        }
        Composer& mine = *thread;
        mine.busy = true;
        mine.buffer.text.clear();
        // Formatting left behind by the last message (std::hex, a width) must not leak:
        // back to what a fresh stream starts with.
        mine.stream.flags(std::ios_base::skipws | std::ios_base::dec);
        mine.stream.precision(6);
        mine.stream.width(0);
        mine.stream.fill(' ');
        mine.stream.clear();
        return &mine;
    }

    std::unique_ptr<Composer> _nested;
    Composer* _composer;
};

} // namespace kestrune::core

#define KESTRUNE_LOG(logger, level, expression)                                                    \
    do {                                                                                           \
        if ((logger).wants(level)) {                                                               \
            ::kestrune::core::LogComposer kestruneLogComposer_;                                    \
            kestruneLogComposer_.stream() << expression;                                           \
            (logger).log(level, kestruneLogComposer_.text());                                      \
        }                                                                                          \
    } while (false)
