// The command line: words into option bits and a revert label.
//
// Words are split at every blank, '-' and '/', and compared with the
// keywords without regard to case. "extract", "contents", "listfix" and
// "fixdetails" replace the whole option set; the other keywords add bits.
// Words after "revert" form the revert label until the next keyword.
// "extract" runs the extraction itself and ends the parse.
//
// Reads and writes gState.options and gState.revertLabel.
#pragma once

#include <string>
#include <string_view>
#include <vector>

// 1 when every word was understood, 0 otherwise (the unknown words are
// logged as "Not recognised string: %s", and kept for UnknownWords), or
// when the usage was asked for ("help", "-h", "--help" outside a label).
int ParseCommandLine(std::string_view commandLine);

// The same over the program's arguments, each split further at blanks, '-'
// and '/'; the directory after "extract" is a whole argument, blanks
// included. Sets gState.extractFailed when the extraction left a file out.
int ParseCommandLine(const std::vector<std::string>& arguments);

// Whether the last parse was asked for the usage.
bool HelpAsked();

// The words the last parse did not understand, in order.
const std::vector<std::string>& UnknownWords();

// The synopsis and every word, for `program` (the name it was run by).
std::string UsageText(std::string_view program);
