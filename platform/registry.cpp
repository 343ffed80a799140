#include "platform/registry.h"

#include <algorithm>
#include <cerrno>
#include <map>
#include <memory>
#include <optional>
#include <sys/stat.h>
#include <vector>

#include "base/utf16.h"
#include "platform/errors.h"
#include "platform/files.h"
#include "platform/paths.h"
#include "platform/syscalls.h"
#include "platform/system.h"

namespace platform {
namespace {

constexpr std::string_view kDefaultRegistryFile = "/etc/upvelor/registry.reg";
constexpr std::string_view kHive = "HKEY_LOCAL_MACHINE";
constexpr std::int64_t kMaxFileSize = 64 << 20;
// The original's limits: 255 characters a key name, 512 levels of keys.
constexpr std::size_t kMaxKeyNameLength = 255;
constexpr std::size_t kMaxKeyDepth = 512;

struct NoCaseLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const { return CompareNoCase(a, b) < 0; }
};

struct Value {
    bool isString = false;
    std::string data;
    std::uint32_t Size() const { return static_cast<std::uint32_t>(data.size() + (isString ? 1 : 0)); }
};

struct Node {
    std::map<std::string, Value, NoCaseLess> values;
    std::map<std::string, std::unique_ptr<Node>, NoCaseLess> children;
};

struct FileIdentity {
    std::string path;
    bool exists = false;
    dev_t dev = 0;
    ino_t ino = 0;
    off_t size = 0;
    std::int64_t mtimeNs = 0, ctimeNs = 0;
    bool operator==(const FileIdentity&) const = default;
};

struct Registry {
    std::optional<FileIdentity> loadedFrom;
    Node root;
    std::string problem;
};

Registry& TheRegistry() {
    static Registry registry;
    return registry;
}

std::string_view TrimBlanks(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

bool StartsWithNoCase(std::string_view s, std::string_view prefix) {
    return s.size() >= prefix.size() && EqualsNoCase(s.substr(0, prefix.size()), prefix);
}

int HexDigit(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// "a\b\c" split at '\'; nullopt when a component is empty, too long, or
// there are too many of them.
std::optional<std::vector<std::string_view>> SplitKeyPath(std::string_view path) {
    std::vector<std::string_view> parts;
    if (path.empty())
        return parts;
    std::size_t pos = 0;
    for (;;) {
        std::size_t end = path.find('\\', pos);
        std::string_view part = path.substr(pos, end == std::string_view::npos ? end : end - pos);
        if (part.empty() || part.size() > kMaxKeyNameLength || parts.size() == kMaxKeyDepth)
            return std::nullopt;
        parts.push_back(part);
        if (end == std::string_view::npos)
            return parts;
        pos = end + 1;
    }
}

// A quoted text starting at s[pos] == '"', with \\ and \" escapes (any other
// backslash stands for itself). pos ends after the closing quote.
std::optional<std::string> ParseQuoted(std::string_view s, std::size_t& pos) {
    std::string out;
    for (++pos; pos < s.size(); ++pos) {
        char c = s[pos];
        if (c == '"') {
            ++pos;
            return out;
        }
        if (c == '\\' && pos + 1 < s.size() && (s[pos + 1] == '\\' || s[pos + 1] == '"'))
            c = s[++pos];
        out += c;
    }
    return std::nullopt;
}

std::optional<std::string> ParseDword(std::string_view digits) {
    if (digits.empty() || digits.size() > 8)
        return std::nullopt;
    std::uint32_t v = 0;
    for (char c : digits) {
        int d = HexDigit(c);
        if (d < 0)
            return std::nullopt;
        v = (v << 4) | static_cast<std::uint32_t>(d);
    }
    std::string bytes(4, '\0');
    for (int i = 0; i < 4; ++i)
        bytes[static_cast<std::size_t>(i)] = static_cast<char>((v >> (8 * i)) & 0xFF);
    return bytes;
}

// "01,ab, 3c" (blanks allowed around the commas; may be empty).
std::optional<std::string> ParseHexBytes(std::string_view list) {
    std::string out;
    list = TrimBlanks(list);
    if (list.empty())
        return out;
    std::size_t pos = 0;
    for (;;) {
        std::size_t comma = list.find(',', pos);
        std::string_view item = TrimBlanks(list.substr(pos, comma == std::string_view::npos ? comma : comma - pos));
        if (item.size() != 2 || HexDigit(item[0]) < 0 || HexDigit(item[1]) < 0)
            return std::nullopt;
        out += static_cast<char>(HexDigit(item[0]) * 16 + HexDigit(item[1]));
        if (comma == std::string_view::npos)
            return out;
        pos = comma + 1;
    }
}

class Parser {
public:
    Parser(Registry& registry, std::string_view fileName) : reg_(registry), fileName_(fileName) {}

    void Parse(const std::string& text) {
        SplitLines(text);
        if (lines_.empty() || (TrimBlanks(lines_[0]) != "Windows Registry Editor Version 5.00" &&
                               TrimBlanks(lines_[0]) != "REGEDIT4")) {
            Malformed(1, "not a registry export file (no \"Windows Registry Editor Version 5.00\" line)");
            return;
        }
        for (index_ = 1; index_ < lines_.size(); ++index_)
            ParseLine();
    }

    void Finish() {
        if (!firstProblem_.empty() && problems_ > 1)
            firstProblem_ += " (and " + std::to_string(problems_ - 1) + " more)";
        reg_.problem = firstProblem_;
    }

private:
    enum class Section { None, Ours, Ignored };

    void SplitLines(const std::string& text) {
        std::size_t pos = 0;
        while (pos < text.size()) {
            std::size_t nl = text.find('\n', pos);
            std::string_view line(text.data() + pos, (nl == std::string::npos ? text.size() : nl) - pos);
            if (!line.empty() && line.back() == '\r')
                line.remove_suffix(1);
            lines_.push_back(line);
            if (nl == std::string::npos)
                break;
            pos = nl + 1;
        }
    }

    void Malformed(std::size_t lineNumber, const std::string& why) {
        if (problems_++ == 0)
            firstProblem_ = std::string(fileName_) + ": line " + std::to_string(lineNumber) + ": " + why;
    }

    void ParseLine() {
        std::string_view line = TrimBlanks(lines_[index_]);
        if (line.empty() || line.front() == ';')
            return;
        if (line.front() == '[') {
            ParseSection(line);
            return;
        }
        if (line.front() == '"' || line.front() == '@') {
            ParseValue(line);
            return;
        }
        Malformed(index_ + 1, "not a key, a value or a comment");
    }

    void ParseSection(std::string_view line) {
        current_ = nullptr;
        section_ = Section::Ignored;
        if (line.back() != ']') {
            Malformed(index_ + 1, "key without its closing ']'");
            return;
        }
        std::string_view inner = line.substr(1, line.size() - 2);
        bool remove = !inner.empty() && inner.front() == '-';
        if (remove)
            inner.remove_prefix(1);
        std::size_t slash = inner.find('\\');
        std::string_view hive = inner.substr(0, slash);
        if (!EqualsNoCase(hive, kHive))
            return;  // another hive: not ours to keep
        auto parts = SplitKeyPath(slash == std::string_view::npos ? std::string_view() : inner.substr(slash + 1));
        if (!parts) {
            Malformed(index_ + 1, "empty, too long or too deep key name");
            return;
        }
        if (remove) {
            RemoveKey(*parts);
            return;
        }
        Node* node = &reg_.root;
        for (std::string_view part : *parts) {
            auto it = node->children.find(part);
            if (it == node->children.end())
                it = node->children.emplace(std::string(part), std::make_unique<Node>()).first;
            node = it->second.get();
        }
        current_ = node;
        section_ = Section::Ours;
    }

    void RemoveKey(const std::vector<std::string_view>& parts) {
        if (parts.empty()) {
            reg_.root = Node();
            return;
        }
        Node* node = &reg_.root;
        for (std::size_t i = 0; i + 1 < parts.size() && node; ++i) {
            auto it = node->children.find(parts[i]);
            node = it == node->children.end() ? nullptr : it->second.get();
        }
        if (node) {
            auto it = node->children.find(parts.back());
            if (it != node->children.end())
                node->children.erase(it);
        }
    }

    void ParseValue(std::string_view line) {
        std::size_t lineNumber = index_ + 1;
        std::string name;
        std::size_t pos = 1;
        if (line.front() == '"') {
            pos = 0;
            auto quoted = ParseQuoted(line, pos);
            if (!quoted) {
                Malformed(lineNumber, "value name without its closing quote");
                return;
            }
            name = std::move(*quoted);
        }
        std::string_view rest = TrimBlanks(line.substr(pos));
        if (rest.empty() || rest.front() != '=') {
            Malformed(lineNumber, "value without '='");
            return;
        }
        rest = TrimBlanks(rest.substr(1));
        std::string joined;
        if (StartsWithNoCase(rest, "hex")) {
            // Long binary data goes on over lines that end in '\'.
            joined = std::string(rest);
            while (!joined.empty() && joined.back() == '\\' && index_ + 1 < lines_.size()) {
                joined.pop_back();
                joined += TrimBlanks(lines_[++index_]);
            }
            rest = joined;
        }
        std::optional<Value> value = ParseData(rest, lineNumber);
        if (!value && rest != "-")
            return;
        if (section_ == Section::Ignored)
            return;
        if (section_ == Section::None) {
            Malformed(lineNumber, "value before any key");
            return;
        }
        if (!value) {
            auto it = current_->values.find(name);
            if (it != current_->values.end())
                current_->values.erase(it);
            return;
        }
        auto it = current_->values.find(name);
        if (it != current_->values.end())
            it->second = std::move(*value);
        else
            current_->values.emplace(std::move(name), std::move(*value));
    }

    // nullopt for "-" (remove) and for malformed data (reported).
    std::optional<Value> ParseData(std::string_view data, std::size_t lineNumber) {
        Value value;
        if (data == "-")
            return std::nullopt;
        if (!data.empty() && data.front() == '"') {
            std::size_t pos = 0;
            auto text = ParseQuoted(data, pos);
            if (!text || pos != data.size()) {
                Malformed(lineNumber, text ? "text after the closing quote" : "value without its closing quote");
                return std::nullopt;
            }
            value.isString = true;
            value.data = std::move(*text);
            return value;
        }
        if (StartsWithNoCase(data, "dword:")) {
            auto bytes = ParseDword(data.substr(6));
            if (!bytes) {
                Malformed(lineNumber, "dword that is not 1 to 8 hexadecimal digits");
                return std::nullopt;
            }
            value.data = std::move(*bytes);
            return value;
        }
        if (StartsWithNoCase(data, "hex")) {
            std::size_t colon = data.find(':');
            std::string_view type = data.substr(3, colon == std::string_view::npos ? 0 : colon - 3);
            bool typeOk = colon != std::string_view::npos &&
                          (type.empty() || (type.size() >= 3 && type.front() == '(' && type.back() == ')'));
            for (std::size_t i = 1; typeOk && i + 1 < type.size(); ++i)
                typeOk = HexDigit(type[i]) >= 0;
            std::optional<std::string> bytes;
            if (typeOk)
                bytes = ParseHexBytes(data.substr(colon + 1));
            if (!bytes) {
                Malformed(lineNumber, "malformed hex data");
                return std::nullopt;
            }
            value.data = std::move(*bytes);
            return value;
        }
        Malformed(lineNumber, "unknown value type");
        return std::nullopt;
    }

    Registry& reg_;
    std::string_view fileName_;
    std::vector<std::string_view> lines_;
    std::size_t index_ = 0;
    Node* current_ = nullptr;
    Section section_ = Section::None;
    std::size_t problems_ = 0;
    std::string firstProblem_;
};

std::string RegistryFileName() {
    auto env = GetEnvironmentVariable("UPVELOR_REGISTRY");
    return env && !env->empty() ? *env : std::string(kDefaultRegistryFile);
}

FileIdentity Identify(const std::string& name, std::uint32_t* error) {
    FileIdentity id;
    id.path = name;
    struct stat st;
    if (Sys().stat(HostPath(name).c_str(), &st) != 0) {
        *error = ErrorFromErrno(errno);
        return id;
    }
    id.exists = true;
    id.dev = st.st_dev;
    id.ino = st.st_ino;
    id.size = st.st_size;
    id.mtimeNs = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    id.ctimeNs = static_cast<std::int64_t>(st.st_ctim.tv_sec) * 1000000000 + st.st_ctim.tv_nsec;
    return id;
}

std::optional<std::string> ReadWholeFile(const std::string& name, std::uint32_t* error) {
    File file = File::Open(name, OpenMode::Read);
    if (!file) {
        *error = GetLastError();
        return std::nullopt;
    }
    std::int64_t size = file.Size();
    if (size < 0 || size > kMaxFileSize) {
        *error = size < 0 ? GetLastError() : ERR_NOT_ENOUGH_MEMORY;
        return std::nullopt;
    }
    std::string bytes(static_cast<std::size_t>(size), '\0');
    bytes.resize(file.Read(bytes.data(), bytes.size()));
    return bytes;
}

void Load(Registry& reg, const FileIdentity& id, std::uint32_t statError) {
    reg.root = Node();
    reg.problem.clear();
    reg.loadedFrom = id;
    std::uint32_t error = statError;
    std::optional<std::string> bytes;
    if (id.exists)
        bytes = ReadWholeFile(id.path, &error);
    if (!bytes) {
        reg.problem = id.path + ": cannot be read (" + std::to_string(error) + ")";
        return;
    }
    std::optional<std::string> text;
    if (bytes->size() >= 2 && static_cast<std::uint8_t>((*bytes)[0]) == 0xFF &&
        static_cast<std::uint8_t>((*bytes)[1]) == 0xFE)
        text = base::NarrowFromUtf16Le(std::string_view(*bytes).substr(2));
    else if (bytes->size() >= 3 && bytes->compare(0, 3, "\xEF\xBB\xBF") == 0)
        text = bytes->substr(3);
    else
        text = std::move(*bytes);
    if (!text) {
        reg.problem = id.path + ": line 1: UTF-16 text of an odd number of bytes";
        return;
    }
    Parser parser(reg, id.path);
    parser.Parse(*text);
    parser.Finish();
}

Registry& CurrentRegistry() {
    Registry& reg = TheRegistry();
    std::uint32_t statError = ERR_SUCCESS;
    FileIdentity id = Identify(RegistryFileName(), &statError);
    if (!reg.loadedFrom || !(*reg.loadedFrom == id))
        Load(reg, id, statError);
    return reg;
}

std::string_view WithoutTrailingSeparator(std::string_view path) {
    if (!path.empty() && path.back() == '\\')
        path.remove_suffix(1);
    return path;
}

const Node* FindKey(const Registry& reg, std::string_view path) {
    auto parts = SplitKeyPath(path);
    if (!parts)
        return nullptr;
    const Node* node = &reg.root;
    for (std::string_view part : *parts) {
        auto it = node->children.find(part);
        if (it == node->children.end())
            return nullptr;
        node = it->second.get();
    }
    return node;
}

}  // namespace

std::uint32_t RegOpenKey(std::string_view subKey, RegKey* key) {
    std::string_view path = WithoutTrailingSeparator(subKey);
    if (!FindKey(CurrentRegistry(), path))
        return ERR_FILE_NOT_FOUND;
    if (key)
        key->path = std::string(path);
    return ERR_SUCCESS;
}

std::uint32_t RegOpenSubKey(const RegKey& parent, std::string_view name, RegKey* key) {
    if (parent.path.empty())
        return RegOpenKey(name, key);
    if (WithoutTrailingSeparator(name).empty())
        return RegOpenKey(parent.path, key);
    return RegOpenKey(parent.path + "\\" + std::string(name), key);
}

std::uint32_t RegQueryString(const RegKey& key, std::string_view valueName, std::string* value, std::uint32_t* size) {
    if (!size)
        return ERR_INVALID_PARAMETER;
    const Node* node = FindKey(CurrentRegistry(), key.path);
    if (!node)
        return ERR_FILE_NOT_FOUND;
    auto it = node->values.find(valueName);
    if (it == node->values.end())
        return ERR_FILE_NOT_FOUND;
    std::uint32_t needed = it->second.Size();
    if (value && needed > *size) {
        *size = needed;
        return ERR_MORE_DATA;
    }
    *size = needed;
    if (value)
        *value = it->second.data;
    return ERR_SUCCESS;
}

std::uint32_t RegQueryInfoKey(const RegKey& key, std::uint32_t* subKeyCount, std::uint32_t* maxSubKeyLength,
                              std::uint32_t* maxValueLength) {
    const Node* node = FindKey(CurrentRegistry(), key.path);
    if (!node)
        return ERR_FILE_NOT_FOUND;
    std::uint32_t longestName = 0, longestValue = 0;
    for (const auto& [name, child] : node->children)
        longestName = std::max(longestName, static_cast<std::uint32_t>(name.size()));
    for (const auto& [name, v] : node->values)
        longestValue = std::max(longestValue, v.Size());
    if (subKeyCount)
        *subKeyCount = static_cast<std::uint32_t>(node->children.size());
    if (maxSubKeyLength)
        *maxSubKeyLength = longestName;
    if (maxValueLength)
        *maxValueLength = longestValue;
    return ERR_SUCCESS;
}

std::uint32_t RegEnumKey(const RegKey& key, std::uint32_t index, std::string* name) {
    const Node* node = FindKey(CurrentRegistry(), key.path);
    if (!node)
        return ERR_FILE_NOT_FOUND;
    if (index >= node->children.size())
        return ERR_NO_MORE_ITEMS;
    auto it = node->children.begin();
    std::advance(it, index);
    if (name)
        *name = it->first;
    return ERR_SUCCESS;
}

std::string RegistryFileProblem() { return CurrentRegistry().problem; }

}  // namespace platform
