// Composing library log messages: the text is built only when the logger wants the level,
// so dropped messages (every header line at Debug) cost one virtual call.
#pragma once

#include <sstream>

#include "kestrune/Logger.h"

#define KESTRUNE_LOG(logger, level, expression)                                                    \
    do {                                                                                           \
        if ((logger).wants(level)) {                                                               \
            std::ostringstream kestruneLogStream_;                                                 \
            kestruneLogStream_ << expression;                                                      \
            (logger).log(level, kestruneLogStream_.str().c_str());                                 \
        }                                                                                          \
    } while (false)
