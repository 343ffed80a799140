// printf-style formatting into a std::string, so that the documented texts
// ("%s", "%d", "%#lx", "%04d") stay recognisable where they are used.
#pragma once

#include <string>

std::string Format(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
