// The release text inside the release-strings library: the text value
// "ReleaseText" of the library's version resource (the first one under
// \StringFileInfo, in file order), as mkfix pe writes it.
//
// It is rewritten in place: the new text goes into the value as it is
// declared (mkfix pe makes it 260 characters with the NUL), padded with
// blanks up to the value's last character, the NUL; no length and no other
// byte of the file changes, so the file stays a valid PE whose version
// resource reads as before, also for readers that want a string node to
// end at its NUL. Reading drops the trailing blanks again: a label in its
// trimmed form never ends in one. A text that does not fit is refused.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace update_version {

// The file's bytes; nullopt with *error set when it cannot be read or is
// larger than a release-strings library can sensibly be.
std::optional<std::vector<std::uint8_t>> ReadLibrary(const std::string& path, std::string* error);

// The stored release text as narrow (UTF-8) text, up to its first NUL,
// without trailing blanks.
std::optional<std::string> ReadReleaseText(const std::vector<std::uint8_t>& image, std::string* error);

// Stores text into image (in memory). *first and *count receive the range
// of bytes changed. False with *error set when the image has no
// ReleaseText value, the text is not UTF-8 or does not fit the room.
bool StoreReleaseText(std::vector<std::uint8_t>& image, const std::string& text, std::size_t* first,
                      std::size_t* count, std::string* error);

}  // namespace update_version
