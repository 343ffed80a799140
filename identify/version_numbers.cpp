/*
 * Reads a binary's version numbers through the platform's version-resource calls.
 * GetFileVersionNumbers fetches the FileVersion text and passes one copy to ParseDottedVersion and
 * then to ParseCommaVersion, while GetProductVersionNumbers reads the fixed binary block instead.
 * Both parsers split text with NextToken, which writes a NUL over each delimiter it consumes, and
 * turn each token into an int with ReadNumber. CStringLength sets each parse's end at the first
 * NUL.
 */
#include "identify/version_numbers.h"

#include <cstring>
#include <vector>

#include "base/format.h"
#include "log/upgrade_log.h"
#include "platform/version.h"

namespace {

// A text of kVersionTextCut characters or more is resized to kMaxVersionText; shorter ones stay
// whole, so a text of 255 characters keeps all 255.
constexpr std::size_t kMaxVersionText = 250;
constexpr std::size_t kVersionTextCut = 256;

}  // namespace

int ReadNumber(std::string_view token) {
    std::size_t i = 0;
    while (i < token.size() && (token[i] == ' ' || token[i] == '\t'))
        ++i;
    bool negative = false;
    if (i < token.size() && (token[i] == '+' || token[i] == '-'))
        negative = token[i++] == '-';
    long long value = 0;
    // Digits stop being added once the value reaches 10^12, so long long cannot overflow and the
    // clamps below give INT32_MAX or INT32_MIN. Example: " -7x" skips the blank, takes the sign,
    // stops at 'x' and gives -7; "abc" has no digit and gives 0.
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i)
        if (value < 1'000'000'000'000LL)
            value = value * 10 + (token[i] - '0');
    if (negative)
        value = -value;
    if (value > INT32_MAX)
        return INT32_MAX;
    if (value < INT32_MIN)
        return INT32_MIN;
    return static_cast<int>(value);
}

namespace {

// The text as a C string: up to its first NUL.
std::size_t CStringLength(const std::string& text) {
    std::size_t end = text.find('\0');
    return end == std::string::npos ? text.size() : end;
}

// As strtok: the next token from pos (leading delimiters skipped), ended by
// one of the delimiters or by limit, the end of the text as it was when the
// parse began; the delimiter found becomes NUL, which later parses see as
// the end. False when no token is left.
bool NextToken(std::string& text, std::size_t& pos, std::size_t limit, const char* delimiters,
               std::string_view& token) {
    while (pos < limit && std::strchr(delimiters, text[pos]))
        ++pos;
    if (pos >= limit)
        return false;
    std::size_t stop = pos;
    while (stop < limit && !std::strchr(delimiters, text[stop]))
        ++stop;
    token = std::string_view(text).substr(pos, stop - pos);
    // When the token ran to limit nothing is overwritten, and pos becomes limit + 1, so the next
    // call returns false at once.
    if (stop < limit)
        text[stop] = '\0';
    pos = stop + 1;
    return true;
}

}  // namespace

int ParseDottedVersion(std::string& text, int* a, int* b, int* c, int* d) {
    int* out[] = {a, b, c, d};
    std::size_t pos = 0, limit = CStringLength(text);
    for (int* n : out) {
        std::string_view token;
        if (!NextToken(text, pos, limit, ".", token))
            return 0;
        *n = ReadNumber(token);
    }
    return 1;
}

int ParseCommaVersion(std::string& text, int* a, int* b, int* c, int* d) {
    int* out[] = {a, b, c, d};
    std::size_t pos = 0, limit = CStringLength(text);
    for (int i = 0; i < 4; ++i) {
        std::string_view token;
        // Example: "9, 0, 1, 12.5" gives the tokens "9", " 0", " 1" and " 12"; ReadNumber skips
        // the leading blanks, so the result is 9, 0, 1, 12.
        if (!NextToken(text, pos, limit, i < 3 ? "," : ".", token))
            return 0;
        *out[i] = ReadNumber(token);
    }
    return 1;
}

int GetFileVersionNumbers(std::string_view path, int* a, int* b, int* c, int* d) {
    std::string file(path);
    std::uint32_t size = platform::GetFileVersionInfoSize(path);
    if (size == 0) {
        LogLine(Format("GetFileVersionInfoSize call failed for %s", file.c_str()), 1);
        return 0;
    }
    std::vector<std::uint8_t> block(static_cast<std::size_t>(size) + 1);
    if (!platform::GetFileVersionInfo(path, size, block.data())) {
        LogLine(Format("GetFileVersionInfo call failed for %s", file.c_str()), 1);
        return 0;
    }
    const void* value = nullptr;
    std::uint32_t length = 0;
    std::string query;
    // The table entry holds a language and a code page, each a little-endian 16-bit value, and
    // both are written as two-digit hex bytes. Language 0x0409 with code page 0x04B0 queries
    // \StringFileInfo\040904b0\FileVersion. A table of any other length falls back to the user's
    // language.
    if (platform::VerQueryValue(block.data(), "\\VarFileInfo\\Translation", &value, &length) && length == 4) {
        const auto* t = static_cast<const std::uint8_t*>(value);
        unsigned language = t[0] | t[1] << 8, codePage = t[2] | t[3] << 8;
        query = Format("\\StringFileInfo\\%02x%02x%02x%02x\\FileVersion", language >> 8, language & 0xFF,
                       codePage >> 8, codePage & 0xFF);
    } else {
        query = Format("\\StringFileInfo\\%04X04B0\\FileVersion", platform::GetUserDefaultLangID());
    }
    if (!platform::VerQueryValue(block.data(), query, &value, &length) || !value) {
        LogLine(Format("VerQueryValue call failed for %s", file.c_str()), 1);
        return 0;
    }
    std::string text(static_cast<const char*>(value), strnlen(static_cast<const char*>(value), length));
    if (text.size() >= kVersionTextCut)
        text.resize(kMaxVersionText);
    LogLine(Format("versionInfo is  %s for file %s", text.c_str(), file.c_str()), 1);
    std::string dotted = text;
    // A text with no '.' is one token to the dotted parse, so no NUL is written, and "9, 0, 1, 12"
    // then parses in the comma form.
    if (ParseDottedVersion(dotted, a, b, c, d))
        return 1;
    return ParseCommaVersion(dotted, a, b, c, d);
}

int GetProductVersionNumbers(std::string_view path, int* a, int* b, int* c) {
    std::uint32_t size = platform::GetFileVersionInfoSize(path);
    if (size == 0)
        return 0;
    std::vector<std::uint8_t> block(size);
    if (!platform::GetFileVersionInfo(path, size, block.data()))
        return 0;
    const void* value = nullptr;
    std::uint32_t length = 0;
    if (!platform::VerQueryValue(block.data(), "\\", &value, &length) || length < sizeof(platform::FixedFileInfo))
        return 0;
    platform::FixedFileInfo info;
    // Copied into a local struct instead of being read through the returned pointer. Each 32-bit
    // word holds two numbers in its high and low halves, so dwProductVersionMS 0x00090001 gives 9
    // and 1.
    std::memcpy(&info, value, sizeof info);
    *a = static_cast<int>(info.dwProductVersionMS >> 16);
    *b = static_cast<int>(info.dwProductVersionMS & 0xFFFF);
    *c = static_cast<int>(info.dwProductVersionLS >> 16);
    return 1;
}
