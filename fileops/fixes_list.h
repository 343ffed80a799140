// The fixes list (the file table of the release record, by slot) and the
// extract mode.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct FixSlot {
    std::string name;  // relative to its directory, backslash-separated
    std::uint32_t dirKind = 0;
    std::uint32_t baseChecksum = 0;
    std::uint32_t resourceId = 0;
};

// Slot 0 is allocated and left empty; slots 1..F hold the entries.
using FixesList = std::vector<FixSlot>;

// Fills the list from the VERSION record and returns the number of entries
// (F) it claims, storing every entry the record holds (the record's size
// bounds them; there is no other limit); stores the count of
// release entries and the total payload files in gState. A missing record
// shows string 32 in an error box and gives 0; a record whose counts claim
// more than it holds is logged and gives 0. *unusable, when asked, tells
// these two apart from a record with no entries; *damage, when asked, gets
// what is wrong with a damaged record (empty otherwise).
int LoadFixesList(FixesList& list, bool* unusable = nullptr, std::string* damage = nullptr);

// Tells the user who asked for `mode` ("contents", "extract") on standard
// error, in one line, that the release record is damaged and why; the log
// has the same reason.
void TellDamagedRecord(const char* mode, const std::string& damage);

// Writes every payload file, decompressed, below dir under its own name,
// its directories kept (made below dir through platform::ExtractionRoot:
// never outside it, never through a link; a name that could lead outside is
// refused). A patch entry's payload is its block list, not the file: it is
// written as NAME.delta. Each payload is capped and checked by its
// FILEENTRY; entries without a payload (remove, old fix) are passed over;
// when two directory kinds carry the same name, the first is written and
// the second refused. A bad entry is logged, told on standard error and
// does not stop the others. There is no limit on the number of entries.
// Returns the number of entries not written (0: all written); non-zero as
// well when the release record is missing or damaged (told on standard
// error too), or dir cannot be opened.
int ExtractPayload(const std::string& dir);
