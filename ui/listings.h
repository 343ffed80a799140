// The listing modes' boxes: the package contents and the installed-fix
// report files.
#pragma once

#include <optional>
#include <string>

// "This fix contains:\n" and the package's file names joined by ", ",
// every one of them however many there are, shown captioned "Info". False
// when the release record is missing (after its box) or damaged (told on
// standard error).
bool ListContents();

// The whole text of a report file; nothing when it cannot be opened (after
// a "Can't open %s" box) or is empty; "No patches installed.\n %s" with the
// installed release when its first byte is NUL.
std::optional<std::string> ReadReportFile(const std::string& name);
