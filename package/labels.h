// The text forms of a release label ("Release 11.0.1FP9 HF17|December 18,
// 2024" padded with blanks and '|' into a 100-byte field).
#pragma once

#include <string>
#include <string_view>

// In place: "name|date" without the padding. At a '|' followed by another
// '|' the text ends there; at a '|' followed by other text it ends at the
// next '|'; then trailing blanks go. A label without '|' is left alone.
void TrimLabel(std::string& label);

// The part before the first '|'.
std::string LabelName(std::string_view label);

// The backup directory name of a release: the part before the first '|'
// without blanks and dots, at most 259 characters, with "_CWA" appended
// when the package tag is exactly "CWA" and the name lacks "CWA".
std::string LabelToDirName(std::string_view label, std::string_view packageTag);

// Name of a, "+", then b, the whole cut at its first '|'.
std::string JoinLabels(std::string_view a, std::string_view b);
