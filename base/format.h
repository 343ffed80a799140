// printf-style formatting into a std::string, so that each log and message
// text is written once, whole, with its formats ("%s", "%d", "%#lx", "%04d"),
// and can be found by grep where it is used.
#pragma once

#include <string>

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
