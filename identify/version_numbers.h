// The four version numbers of a binary, from the FileVersion text of its
// version resource.
#pragma once

#include <string>
#include <string_view>

// 1 when the four numbers were read, else 0 (logged: the size, the read and
// the query each have their line). The FileVersion text is taken in the
// language of the resource's translation table, or, without one, the user's
// language with code page 04B0; a text of 256 characters or more is cut to
// 250 before parsing; the dotted form is tried before the comma form.
int GetFileVersionNumbers(std::string_view path, int* a, int* b, int* c, int* d);

// "9.0.1.12": four tokens ended by '.' or the end. 1, or 0 for fewer.
// Like strtok, writes a NUL over each '.' it consumes, so `text` is cut
// short for whatever reads it next (ParseCommaVersion after a failure).
int ParseDottedVersion(std::string& text, int* a, int* b, int* c, int* d);

// "9, 0, 1, 12": three tokens ended by ',', a fourth by '.' or the end.
int ParseCommaVersion(std::string& text, int* a, int* b, int* c, int* d);

// The first three numbers of a binary's product version (its fixed file
// information). 1 when they were read, else 0 (nothing logged: callers
// treat an unreadable product version as "no bound known").
int GetProductVersionNumbers(std::string_view path, int* a, int* b, int* c);

// A number as the C library's atoi reads it: blanks, a sign, digits up to
// the first other character; no digits give 0. Saturates instead of
// overflowing on absurd input.
int ReadNumber(std::string_view token);
