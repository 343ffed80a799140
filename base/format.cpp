/*
 * Formats printf-style into a std::string in two passes: one vsnprintf measures the text, a second
 * writes it, and an empty or failing format gives "".
 */
#include "base/format.h"

#include <cstdarg>
#include <cstdio>

std::string Format(const char* fmt, ...) {
    va_list args;
    va_start(args, fmt);
    va_list copy;
    // The measuring pass consumes its argument list, so it gets a copy and the writing pass keeps
    // the original.
    va_copy(copy, args);
    int n = std::vsnprintf(nullptr, 0, fmt, copy);
    va_end(copy);
    std::string out;
    if (n > 0) {
        // One extra byte holds the terminating NUL that vsnprintf writes; the next resize trims
        // it.
        out.resize(static_cast<std::size_t>(n) + 1);
        std::vsnprintf(out.data(), out.size(), fmt, args);
        out.resize(static_cast<std::size_t>(n));
    }
    va_end(args);
    return out;
}
