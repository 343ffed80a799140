// Zip archives (the HTTP server component and the Java runtime's
// stand-alone backup), read with minizip through the platform's files.
#pragma once

#include <string_view>

#include <minizip/unzip.h>

// Opens the archive at a path of either form; null when it cannot be
// opened or is no zip archive (the last error then says why, where the
// platform knew it).
unzFile OpenZipArchive(std::string_view path);

// True for a zip archive of no entries (its end record alone), which
// minizip does not open.
bool IsEmptyZipArchive(std::string_view path);

// Extracts every entry of the open archive below the working directory,
// in archive order. Callers pass: with paths (withoutPath 0), overwriting
// (overwrite 1), no password.
// - Names are decoded (UTF-8 when the entry says so, else code page 437)
//   and refused when they would lead outside the working directory
//   (package/archive_names.h); files are written through
//   platform::ExtractionRoot, so no link on the way is followed. Each
//   refused entry is logged and skipped.
// - An entry whose data is damaged, longer or shorter than the size it
//   declares, or fails its CRC ends the extraction there; the entries
//   already written stay.
// - Files get the time of their extraction; a file the archive marks as
//   executable (a Unix mode with an execute bit) is made executable.
// 0 when every entry was written; otherwise the minizip error of the entry
// that ended it, or -1 when entries were refused or could not be written.
int ExtractZipArchive(unzFile zip, int withoutPath, int overwrite, const char* password);
