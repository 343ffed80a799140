/*
 * Builds an installer package from a JSON manifest and returns an exit status and message.
 * BuildPackage reads the manifest, checks its nesting depth, parses it and runs a Builder through
 * Load, AddDefaultTools, Probe and MakeResources in that order, stopping at the first step that
 * returns false and reporting that step's status and message. Load checks every key, name and path
 * and records the releases, file entries, strings and carried files. Probe reads each entry's
 * sides from the base, new and release trees and makes its payload, and MakeResources turns that
 * state into resources that are written after a stub executable. Notes gathered on the way reach
 * the caller only when the whole build succeeds.
 */
#include "tools/mkfix/mkfix.h"

#include <algorithm>
#include <array>
#include <climits>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <span>
#include <vector>

#include "package/records.h"
#include "package/resources.h"
#include "package/zstd_frame.h"
#include "platform/resource_format.h"
#include "tools/mkfix/component_payload.h"
#include "tools/mkfix/delta_builder.h"
#include "tools/mkfix/implode.h"
#include "tools/mkfix/records_writer.h"
#include "tools/mkfix/resource_writer.h"
#include "tools/mkfix/string_table.h"
#include "tools/mkfix/tree_checks.h"
#include "tools/mkfix/zstd_compress.h"

namespace mkfix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;

// Optional carried files: manifest key, resource kind, compressed or plain.
// Type names come from the installer's own catalogue so the two cannot drift.
struct CarriedFile {
    // The key under the manifest's "tools" object, also used in messages such as "tools.cabarc".
    const char* key;
    // A resource type number, turned into a type name by ResourceTypeName when MakeResources
    // writes the file.
    int kind;
    // When true, MakeResources wraps the bytes with Compress; when false, they are stored exactly
    // as read.
    bool compressed;
};
// tools_ is indexed in parallel with this table, and AddDefaultTools pins the first three
// positions with a static_assert, so reordering the entries moves both.
constexpr CarriedFile kTools[] = {
    {"UpdateVersion", RES_UPDATE64ENTRY, true},
    {"cabarc", RES_UPDATECABENTRY, true},
    {"PatchTool", RES_TOOLENTRY, false},  // a zip archive the installer writes byte for byte
    {"vcredist", RES_MSPATCHENTRY, true},
};

// How a payload is carried, smallest first where the builder chooses.
enum class PayloadKind { Blocks, ZstdDelta, WholeDcl, WholeZstd };

// Ties a manifest "payload" value to its enum value and to the wording used in the notes.
struct PayloadKindName {
    const char* key;   // the manifest's "payload" value
    const char* told;  // what the builder's notes call it
    PayloadKind kind;
};
// The order of these entries is the order in which TellPayloadKinds lists counts in its
// "payloads:" note.
constexpr PayloadKindName kPayloadKinds[] = {
    {"blocks", "block list", PayloadKind::Blocks},
    {"zstd-delta", "zstd delta", PayloadKind::ZstdDelta},
    {"dcl", "whole file (DCL)", PayloadKind::WholeDcl},
    {"zstd", "whole file (zstd)", PayloadKind::WholeZstd},
};

// A linear search of kPayloadKinds.
const char* Told(PayloadKind kind) {
    for (const PayloadKindName& k : kPayloadKinds)
        if (k.kind == kind)
            return k.told;
    // Reached only for a kind the table lacks; SizesMade and the notes then show an empty name.
    return "";
}

// The two whole-file kinds: a patch entry that ends up with one of them is rewritten as a replace
// entry by StorePatch.
bool IsWhole(PayloadKind kind) { return kind == PayloadKind::WholeDcl || kind == PayloadKind::WholeZstd; }

// What one tree holds for one file.
struct Side {
    // False means the name is absent from that tree; every other field then keeps its zero or
    // empty default.
    bool present = false;
    // Comes from the bytes actually read, not from the directory's size query.
    std::uint32_t size = 0;
    // Stays 0 for an absent side, and MakeResources writes that 0 into the release list and the
    // file table as it stands.
    std::uint32_t crc = 0;
    // Set by ReadSide from the last write time; component payloads set it to 0.
    std::uint32_t time = 0;
    std::vector<std::uint8_t> bytes;  // kept only where a resource needs them
    // A file's permission bits; for a symbolic link in a release tree, the
    // link itself: its size, checksum and bytes are those of its target text.
    unsigned mode = 0;
    // Set only by ReadTreeSide, which reads a link without following it.
    bool isLink = false;
    // The link's target text; the checks in CheckLinkEntry apply to it.
    std::string linkTarget;
};

// The trees a component payload is built from; base is an empty path for every kind but Jvm.
struct ComponentSource {
    ComponentKind kind;
    fs::path tree, base;
};

// One manifest "files" entry, filled by LoadFile and completed by Probe.
struct FileItem {
    std::string key;   // "files[i]", for messages
    std::optional<ComponentSource> component;
    std::string name;  // backslash-separated
    // A package::DIR_* value from LoadFile's map; MakeResources uses it to index bytesByDir.
    std::uint32_t dir = 0;
    // StorePatch may change a patch entry into a replace entry when the whole file is no larger
    // than the best delta.
    std::uint32_t action = 0;
    Side base, next;
    // Left nonzero only when the block list is the payload that is kept.
    std::uint32_t blockCount = 0;       // patch only
    std::uint64_t unpackedSize = 0;     // a component's tree: what its step writes
    std::vector<std::uint8_t> payload;  // the UPDATE resource, for patch and replace
    std::optional<PayloadKind> forced;  // the manifest's "payload"
    // Describes payload only when payload is not empty; remove and oldfix entries keep the
    // default.
    PayloadKind kind = PayloadKind::WholeDcl;
    // Every candidate made, in the order it was made, including those not kept.
    std::vector<std::pair<PayloadKind, std::size_t>> sizes;  // every payload made, for the notes
};

// label has passed CheckLabel, and tree has passed Resolve and is an existing directory.
struct Release {
    std::string label;
    fs::path tree;
};

// A JSON string literal with its escapes; bytes that are not valid UTF-8 are replaced instead of
// making dump throw.
std::string Quote(const std::string& text) { return json(text).dump(-1, ' ', false, json::error_handler_t::replace); }

// A bad value as a message shows it: a scalar as written, a string quoted
// and cut short, an array or object by its kind and size. A container is
// never dumped: it may be as large and as deep as the manifest.
std::string Describe(const json& value) {
    // For example, a 200-character string is shown as its first 80 characters, quoted, followed by
    // "...".
    constexpr std::size_t kShown = 80;
    switch (value.type()) {
    case json::value_t::object:
        return "an object of " + std::to_string(value.size()) + " members";
    case json::value_t::array:
        return "an array of " + std::to_string(value.size()) + " elements";
    case json::value_t::string: {
        const std::string& text = value.get_ref<const std::string&>();
        return text.size() > kShown ? Quote(text.substr(0, kShown)) + "..." : Quote(text);
    }
    default:
        // Numbers, booleans and null are short enough to show whole.
        return value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
}

// Whether the arrays and objects of a JSON text nest no deeper than limit,
// counted before parsing, so that a hostile manifest cannot exhaust the
// stack of the parser or of anything that walks the value.
bool NestsAtMost(std::span<const std::uint8_t> text, std::size_t limit) {
    // The current count of open arrays and objects outside strings.
    std::size_t depth = 0;
    bool inString = false, escaped = false;
    for (std::uint8_t c : text) {
        // Brackets inside a string do not count; a backslash escapes the next byte, so \" does not
        // end the string.
        if (inString) {
            if (escaped)
                escaped = false;
            else if (c == '\\')
                escaped = true;
            else if (c == '"')
                inString = false;
        } else if (c == '"') {
            inString = true;
        } else if (c == '[' || c == '{') {
            // With a limit of 64, the 65th unclosed opening bracket fails at once, before the rest
            // of the text is scanned.
            if (++depth > limit)
                return false;
        } else if ((c == ']' || c == '}') && depth > 0) {
            --depth;
        }
    }
    // Only the depth is checked here; whether the text is valid JSON is left to json::parse.
    return true;
}

// Far deeper than any manifest's own layout (four levels).
constexpr std::size_t kMaxManifestDepth = 64;

// Folds only ASCII A to Z, leaving every other byte, including those of multi-byte UTF-8, as it
// is.
std::string Lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    return s;
}

std::vector<std::uint8_t> Compress(std::span<const std::uint8_t> bytes) {
    // The container begins with a 4-byte size word (see ContainerAllowed), followed by the
    // compressed stream.
    std::vector<std::uint8_t> container = MakeContainer(bytes);
    // An empty file's stream is 4 bytes, which the decoder refuses as bad
    // data; zero bytes after the end code are never read.
    constexpr std::size_t kMinStream = 5;
    // For example, an empty file gives a 4-byte stream and an 8-byte container, which is padded
    // with one zero byte to 9.
    if (container.size() < 4 + kMinStream)
        container.resize(4 + kMinStream, 0);
    return container;
}

// Holds everything a build learns, step by step; each public step returns false on its first
// problem, leaving status and message set by Fail.
class Builder {
  public:
    Builder(fs::path manifestDir, std::vector<fs::path> allowedDirs)
        : dir_(std::move(manifestDir)), allowedDirs_(std::move(allowedDirs)) {}

    // Stays kExitOk until Fail sets it; BuildPackage returns it when a step fails.
    int status = kExitOk;
    std::string message;
    std::vector<std::string> notes;  // what the builder should know of a package that was built

    bool Load(const json& m);
    bool AddDefaultTools(const fs::path& toolsDir);
    bool Probe();
    std::optional<std::vector<Resource>> MakeResources();

  private:
    // Always returns false so that callers can write return Fail(...).
    bool Fail(int s, std::string text) {
        status = s;
        message = std::move(text);
        return false;
    }
    // The message reads "key: problem", with key naming the manifest spot, such as "files[3].dir".
    bool Bad(const std::string& key, const std::string& problem) { return Fail(kExitBadManifest, key + ": " + problem); }

    // A path the manifest names, relative to its directory; it must stay
    // below that directory or one given on the command line (--allow-dir),
    // so that a manifest from elsewhere cannot pull in any file the
    // builder may read. Both sides are compared with their links resolved:
    // a link inside the directory that leads out of it leads out.
    std::optional<fs::path> Resolve(const std::string& key, const std::string& p) {
        // A relative path is taken from the manifest's directory, not from the working directory.
        fs::path q(p);
        q = q.is_absolute() ? q : dir_ / q;
        const fs::path real = Real(q);
        // Each allowed root is resolved as well, so a root that is itself a link is compared by
        // where it leads.
        for (const fs::path& root : allowedDirs_)
            if (IsBelow(real, Real(root)))
                return q;
        Bad(key, "path " + Quote(p) + " leads outside the manifest's directory " + dir_.string() +
                     " (mkfix --allow-dir DIR lets it name paths below DIR)");
        return std::nullopt;
    }
    // The path with every link resolved as far as it exists; lexical
    // where even that cannot be had.
    static fs::path Real(const fs::path& p) {
        std::error_code ec;
        fs::path real = fs::weakly_canonical(fs::absolute(p, ec), ec);
        // On any error the path is only made absolute and normalized lexically, so links along it
        // are not resolved.
        return ec ? fs::absolute(p, ec).lexically_normal() : real;
    }
    // A component-wise prefix test: "/a/bc" is not below "/a/b", since "bc" differs from "b"; a
    // path equal to root counts as below.
    static bool IsBelow(const fs::path& path, const fs::path& root) {
        auto p = path.begin();
        for (auto r = root.begin(); r != root.end(); ++r, ++p) {
            // A trailing separator gives root an empty last component, which must not be matched
            // against the path.
            if (r->empty() && std::next(r) == root.end())
                break;  // a root written with a trailing separator
            if (p == path.end() || *p != *r)
                return false;
        }
        return true;
    }
    bool OnlyKeys(const json& obj, const std::string& key, std::initializer_list<std::string_view> allowed);
    const json* Find(const json& obj, const std::string& key, const char* name, bool required);
    bool GetString(const json& obj, const std::string& key, const char* name, std::string& out);
    bool CheckLabel(const std::string& key, const std::string& label);
    bool CheckName(const std::string& key, const std::string& raw, std::string& name);
    bool LoadRelease(const json& obj, const std::string& key, Release& out);
    bool LoadFile(const json& obj, const std::string& key, FileItem& out);
    bool LoadComponent(const json& obj, const std::string& key, FileItem& out);
    bool BuildComponent(FileItem& f, const std::string& key);
    bool ReadSide(const fs::path& path, const std::string& key, bool keepBytes, Side& out);
    bool ReadTreeSide(const fs::path& tree, const fs::path& path, const std::string& key, bool keepBytes, Side& out);
    bool ReadTreeFile(const fs::path& tree, const fs::path& path, const std::string& key, Side& out);
    bool RefuseLinkOnTheWay(const fs::path& tree, const fs::path& path, const std::string& key);
    bool CheckLinkEntry(const FileItem& f, const fs::path& newPath, const std::string& key);
    bool ReadGiven(const std::string& key, const std::string& path, std::vector<std::uint8_t>& out);
    bool StorePatch(FileItem& f, const std::string& key);
    bool StoreWhole(FileItem& f, std::span<const std::uint8_t> bytes, const std::string& key);
    bool LoadPayloadKind(const json& obj, const std::string& key, FileItem& out);
    void TellPayloadKinds();
    bool CheckCaseTwins();

    // The manifest's directory, used to resolve relative paths and named in messages.
    fs::path dir_;
    std::vector<fs::path> allowedDirs_;  // dir_ and the --allow-dir directories
    // A package::KIND_* value; 0 until Load reads "kind", which it does before the files that
    // LoadPayloadKind checks against it.
    std::uint32_t kind_ = 0;
    Release base_, new_;
    std::vector<Release> releases_;
    std::vector<FileItem> files_;
    // Indexed by string id; an empty slot means MakeResources uses the default or derived text.
    std::array<std::optional<std::string>, kStringCount> strings_;
    // The release file's name in backslash form, from string 1 or its default.
    std::string releaseFile_;
    std::optional<std::vector<std::uint8_t>> license_;
    // Indexed like kTools; filled from the manifest in Load and from the tools directory in
    // AddDefaultTools.
    std::array<std::optional<std::vector<std::uint8_t>>, std::size(kTools)> tools_;
    std::optional<std::uint32_t> programKB_, dataKB_;
    // Stays kUnfilledChecksum for a hotfix, or when the base tree lacks the release file.
    std::uint32_t baseReleaseCrc_ = package::kUnfilledChecksum;
    std::uint32_t newReleaseCrc_ = package::kUnfilledChecksum;
    // releaseSides_[r][i] belongs to releases_[r] and files_[i]; Probe fills it in that order.
    std::vector<std::vector<Side>> releaseSides_;  // [release][file]
};

// The first key that is not in allowed fails, naming that key.
bool Builder::OnlyKeys(const json& obj, const std::string& key, std::initializer_list<std::string_view> allowed) {
    for (const auto& [name, value] : obj.items()) {
        bool known = false;
        for (std::string_view a : allowed)
            known = known || a == name;
        if (!known)
            return Bad(key, "unknown key " + Quote(name));
    }
    return true;
}

// The pointer refers into obj and is valid only as long as obj is; a missing key that is not
// required returns nullptr without setting a message.
const json* Builder::Find(const json& obj, const std::string& key, const char* name, bool required) {
    auto it = obj.find(name);
    if (it == obj.end()) {
        if (required)
            Bad(key, std::string("missing key \"") + name + "\"");
        return nullptr;
    }
    return &*it;
}

// A value of the wrong type is reported under the joined key, such as "files[2].name".
bool Builder::GetString(const json& obj, const std::string& key, const char* name, std::string& out) {
    const json* v = Find(obj, key, name, true);
    if (!v)
        return false;
    if (!v->is_string())
        return Bad(key + "." + name, "must be a string, not " + Describe(*v));
    out = v->get<std::string>();
    return true;
}

bool Builder::CheckLabel(const std::string& key, const std::string& label) {
    // The longest label is one character fewer than package::kLabelSize.
    constexpr std::size_t kMax = package::kLabelSize - 1;
    if (label.size() > kMax)
        return Bad(key, "label " + Quote(label) + " has " + std::to_string(label.size()) + " characters, more than " +
                            std::to_string(kMax));
    auto bar = label.find('|');
    // For example "abc|x" passes, while "|x", "abc|", "a|b|c" and "abc|x " fail.
    if (bar == std::string::npos || bar == 0 || bar + 1 == label.size() || label.find('|', bar + 1) != std::string::npos ||
        label.back() == ' ' || label.find('\0') != std::string::npos)
        return Bad(key, "label " + Quote(label) +
                            " must have the form name|date: one \"|\" with text on both sides and no blank at the end");
    return true;
}

// Turns forward slashes into backslashes, then refuses empty names, NUL bytes, absolute names,
// drive-letter names and empty, "." or ".." components.
bool Builder::CheckName(const std::string& key, const std::string& raw, std::string& name) {
    name = raw;
    for (char& c : name)
        if (c == '/')
            c = '\\';
    if (name.empty())
        return Bad(key, "file name is empty");
    if (name.find('\0') != std::string::npos)
        return Bad(key, "file name " + Quote(raw) + " contains a NUL character");
    // A leading letter followed by a colon counts as a drive, so "c:x" is refused as absolute.
    const bool drive = name.size() >= 2 && name[1] == ':' &&
                       ((name[0] >= 'A' && name[0] <= 'Z') || (name[0] >= 'a' && name[0] <= 'z'));
    if (name[0] == '\\' || drive)
        return Bad(key, "file name " + Quote(raw) + " is absolute; it must be relative to its directory");
    std::size_t start = 0;
    // Walks the components between backslashes: "dir/file.txt" becomes "dir\file.txt" and passes,
    // while "a//b" or "a/" leaves an empty component and fails.
    for (;;) {
        std::size_t end = name.find('\\', start);
        std::string_view part(name.data() + start, (end == std::string::npos ? name.size() : end) - start);
        if (part.empty() || part == "." || part == "..")
            return Bad(key, "file name " + Quote(raw) + " has an empty, \".\" or \"..\" component");
        if (end == std::string::npos)
            break;
        start = end + 1;
    }
    return true;
}

// Checks in order: only the allowed keys, the label and its form, the tree string, its resolution
// and finally that it is a directory.
bool Builder::LoadRelease(const json& obj, const std::string& key, Release& out) {
    if (!obj.is_object())
        return Bad(key, "must be an object with \"label\" and \"tree\", not " + Describe(obj));
    std::string tree;
    if (!OnlyKeys(obj, key, {"label", "tree"}) || !GetString(obj, key, "label", out.label) ||
        !CheckLabel(key + ".label", out.label) || !GetString(obj, key, "tree", tree))
        return false;
    auto resolved = Resolve(key + ".tree", tree);
    if (!resolved)
        return false;
    out.tree = *resolved;
    std::error_code ec;
    // is_directory follows links, and an error here is reported as a directory that does not
    // exist.
    if (!fs::is_directory(out.tree, ec))
        return Bad(key + ".tree", "directory " + out.tree.string() + " does not exist");
    return true;
}

// The payload kind is loaded after the action because LoadPayloadKind checks out.action, and the
// component last because LoadComponent checks both the action and the name.
bool Builder::LoadFile(const json& obj, const std::string& key, FileItem& out) {
    out.key = key;
    if (!obj.is_object())
        return Bad(key, "must be an object with \"name\", \"dir\" and \"action\", not " + Describe(obj));
    std::string raw, dir, action;
    if (!OnlyKeys(obj, key, {"name", "dir", "action", "component", "payload"}) || !GetString(obj, key, "name", raw) ||
        !CheckName(key + ".name", raw, out.name) || !GetString(obj, key, "dir", dir) ||
        !GetString(obj, key, "action", action))
        return false;
    // Only these exact lower-case words are accepted; any other spelling is an unknown value.
    static const std::map<std::string, std::uint32_t> kDirs = {
        {"program", package::DIR_PROGRAM}, {"data", package::DIR_DATA}, {"system", package::DIR_SYSTEM}};
    static const std::map<std::string, std::uint32_t> kActions = {{"patch", package::ACTION_PATCH},
                                                                  {"replace", package::ACTION_REPLACE},
                                                                  {"remove", package::ACTION_NOPAYLOAD},
                                                                  {"oldfix", package::ACTION_OLDFIX}};
    auto d = kDirs.find(dir);
    if (d == kDirs.end())
        return Bad(key + ".dir", "unknown value " + Quote(dir) + " (expected program, data or system)");
    auto a = kActions.find(action);
    if (a == kActions.end())
        return Bad(key + ".action", "unknown value " + Quote(action) + " (expected patch, replace, remove or oldfix)");
    out.dir = d->second;
    out.action = a->second;
    // Read only when the key is present; otherwise forced stays empty and the builder picks the
    // smallest payload.
    if (obj.contains("payload") && !LoadPayloadKind(obj, key, out))
        return false;
    if (const json* c = Find(obj, key, "component", false))
        return LoadComponent(*c, key + ".component", out);
    return true;
}

// A payload kind the entry must take, for tests and for installers that
// must read the old format: any for a patch (a whole one makes it a replace
// entry), a whole one for a replace; none for the others.
bool Builder::LoadPayloadKind(const json& obj, const std::string& key, FileItem& out) {
    // A patch may take any kind, a replace only dcl or zstd, and remove or oldfix none; for
    // example, "blocks" on a replace entry is refused.
    std::string name;
    if (!GetString(obj, key, "payload", name))
        return false;
    const auto k = std::find_if(std::begin(kPayloadKinds), std::end(kPayloadKinds),
                                [&](const PayloadKindName& p) { return name == p.key; });
    if (k == std::end(kPayloadKinds))
        return Bad(key + ".payload", "unknown value " + Quote(name) + " (expected blocks, zstd-delta, dcl or zstd)");
    if (out.action != package::ACTION_PATCH && !(out.action == package::ACTION_REPLACE && IsWhole(k->kind)))
        return Bad(key + ".payload", Quote(name) + " is no payload of a " +
                                         (out.action == package::ACTION_REPLACE ? "replace entry (dcl or zstd)"
                                                                                 : "remove or oldfix entry"));
    // Depends on kind_, which Load has set before it reads any file entry.
    if (k->kind == PayloadKind::ZstdDelta && kind_ == package::KIND_PLAIN)
        return Bad(key + ".payload", "a plain package keeps no backup of a patched file, which the revert of a "
                                     "zstd delta needs");
    out.forced = k->kind;
    return true;
}

// A component is a replace entry whose payload is built from a tree instead of one file of the new
// tree.
bool Builder::LoadComponent(const json& obj, const std::string& key, FileItem& out) {
    std::string kindName, tree, base;
    if (!obj.is_object())
        return Bad(key, "must be an object with \"kind\" and \"tree\", not " + Describe(obj));
    if (!OnlyKeys(obj, key, {"kind", "tree", "base"}) || !GetString(obj, key, "kind", kindName) ||
        !GetString(obj, key, "tree", tree))
        return false;
    const std::optional<ComponentKind> kind = ComponentKindNamed(kindName);
    if (!kind)
        return Bad(key + ".kind", "unknown value " + Quote(kindName) + " (expected hts, dojo, osgi, ckeditor or jvm)");
    if (out.action != package::ACTION_REPLACE)
        return Bad(key, "a component entry's action must be replace");
    // The installer knows a component by its archive's name in the target.
    if (Lower(out.name).find(ComponentArchiveName(*kind)) == std::string::npos)
        return Bad(key, "the name " + Quote(out.name) + " must hold " + Quote(ComponentArchiveName(*kind)));
    if (*kind == ComponentKind::Dojo && Lower(out.name).find("dojo-") == std::string::npos)
        return Bad(key, "the name " + Quote(out.name) + " must hold the dojo version directory (dojo-X\\)");
    // Only a Jvm component requires "base", and any other kind is refused if it carries one.
    const bool needsBase = *kind == ComponentKind::Jvm;
    if (needsBase && !GetString(obj, key, "base", base))
        return false;
    if (!needsBase && obj.contains("base"))
        return Bad(key + ".base", "only a jvm component is made from a base tree");
    const auto treePath = Resolve(key + ".tree", tree);
    if (!treePath)
        return false;
    // Starts as an empty path, so components other than Jvm record an empty base.
    std::optional<fs::path> basePath = fs::path();
    // The assignment inside the condition stores the resolved base, or fails when Resolve has
    // already reported the problem.
    if (needsBase && !(basePath = Resolve(key + ".base", base)))
        return false;
    out.component = ComponentSource{*kind, *treePath, *basePath};
    return true;
}

// The order matters: "kind" before "files" (payload checks read kind_), "strings" before the
// release file check, and the base and new releases before anything that names their trees.
bool Builder::Load(const json& m) {
    if (!m.is_object())
        return Bad("manifest", "must be a JSON object");
    if (!OnlyKeys(m, "manifest",
                  {"kind", "base", "new", "files", "strings", "releases", "license", "tools", "diskSpaceKB"}))
        return false;

    std::string kind;
    if (!GetString(m, "manifest", "kind", kind))
        return false;
    static const std::map<std::string, std::uint32_t> kKinds = {
        {"plain", package::KIND_PLAIN}, {"hotfix", package::KIND_HOTFIX}, {"fixpack", package::KIND_FIXPACK}};
    auto k = kKinds.find(kind);
    if (k == kKinds.end())
        return Bad("kind", "unknown value " + Quote(kind) + " (expected plain, hotfix or fixpack)");
    kind_ = k->second;

    const json* v = Find(m, "manifest", "base", true);
    if (!v || !LoadRelease(*v, "base", base_))
        return false;
    if (!(v = Find(m, "manifest", "new", true)) || !LoadRelease(*v, "new", new_))
        return false;

    if (const json* s = Find(m, "manifest", "strings", false)) {
        if (!s->is_object())
            return Bad("strings", "must be an object of string ids and texts, not " + Describe(*s));
        for (const auto& [id, text] : s->items()) {
            const std::string key = "strings." + id;
            // Plain decimal only, so that "5" and "05" cannot both name id 5.
            const bool digits = !id.empty() && id.size() <= 2 && id.find_first_not_of("0123456789") == std::string::npos &&
                                (id.size() == 1 || id[0] != '0');
            // std::stoul cannot throw here: the text is one or two plain digits.
            if (!digits || std::stoul(id) >= kStringCount)
                return Bad(key, "string id " + Quote(id) + " is not a number from 0 to " +
                                    std::to_string(kStringCount - 1));
            if (!text.is_string())
                return Bad(key, "must be a string, not " + Describe(text));
            std::string t = text.get<std::string>();
            if (t.empty())
                return Bad(key, "empty text: the installer stops loading strings at the first empty one");
            if (t.find('\0') != std::string::npos)
                return Bad(key, "text contains a NUL character");
            strings_[std::stoul(id)] = std::move(t);
        }
    }
    // The manifest's string, if given, replaces the default release file name, and it must be a
    // valid relative name like any file entry.
    const std::string releaseFile =
        strings_[kStrReleaseFile].value_or(std::string(DefaultStrings()[kStrReleaseFile]));
    if (!CheckName("strings.1", releaseFile, releaseFile_))
        return false;

    if (!(v = Find(m, "manifest", "files", true)))
        return false;
    if (!v->is_array())
        return Bad("files", "must be an array, not " + Describe(*v));
    // Keyed on the exact name per directory kind, so "A.txt" and "a.txt" may both appear.
    std::set<std::pair<std::uint32_t, std::string>> seen;
    for (std::size_t i = 0; i < v->size(); ++i) {
        FileItem item;
        if (!LoadFile((*v)[i], "files[" + std::to_string(i) + "]", item))
            return false;
        // Names that differ only in case are distinct files (tree_checks.h).
        if (!seen.emplace(item.dir, item.name).second)
            return Bad(item.key + ".name",
                       "duplicate file name " + Quote(item.name) + " in the same directory kind");
        files_.push_back(std::move(item));
    }

    // Each earlier release tree is read by Probe for the checksums of the same file names.
    if (const json* r = Find(m, "manifest", "releases", false)) {
        if (!r->is_array())
            return Bad("releases", "must be an array, not " + Describe(*r));
        for (std::size_t i = 0; i < r->size(); ++i) {
            Release rel;
            if (!LoadRelease((*r)[i], "releases[" + std::to_string(i) + "]", rel))
                return false;
            releases_.push_back(std::move(rel));
        }
    }

    if (const json* l = Find(m, "manifest", "license", false)) {
        if (!l->is_string())
            return Bad("license", "must be a file name, not " + Describe(*l));
        // Filled by ReadGiven, which resolves the path through Resolve, so the license must lie
        // below an allowed directory.
        license_.emplace();
        if (!ReadGiven("license", l->get<std::string>(), *license_))
            return false;
    }

    if (const json* t = Find(m, "manifest", "tools", false)) {
        if (!t->is_object())
            return Bad("tools", "must be an object, not " + Describe(*t));
        if (!OnlyKeys(*t, "tools", {"UpdateVersion", "cabarc", "PatchTool", "vcredist"}))
            return false;
        // tools_[i] is filled only for tools the manifest names; AddDefaultTools fills the first
        // three that remain empty.
        for (std::size_t i = 0; i < std::size(kTools); ++i) {
            const json* p = Find(*t, "tools", kTools[i].key, false);
            if (!p)
                continue;
            const std::string key = std::string("tools.") + kTools[i].key;
            if (!p->is_string())
                return Bad(key, "must be a file name, not " + Describe(*p));
            tools_[i].emplace();
            if (!ReadGiven(key, p->get<std::string>(), *tools_[i]))
                return false;
        }
    }

    if (const json* d = Find(m, "manifest", "diskSpaceKB", false)) {
        if (!d->is_object())
            return Bad("diskSpaceKB", "must be an object, not " + Describe(*d));
        if (!OnlyKeys(*d, "diskSpaceKB", {"program", "data"}))
            return false;
        for (const char* name : {"program", "data"}) {
            const json* n = Find(*d, "diskSpaceKB", name, false);
            if (!n)
                continue;
            // Only non-negative integers pass: negative numbers and fractions are not
            // number_unsigned, and values above UINT32_MAX are refused.
            if (!n->is_number_unsigned() || n->get<std::uint64_t>() > UINT32_MAX)
                return Bad(std::string("diskSpaceKB.") + name,
                           "must be a whole number from 0 to 4294967295, not " + Describe(*n));
            (std::string(name) == "program" ? programKB_ : dataKB_) = static_cast<std::uint32_t>(n->get<std::uint64_t>());
        }
    }
    return true;
}

// The release-string tool, the cabinet archiver and the tree-diff tool are
// carried by every package (a component entry may need them, and a later
// revert too), even when the manifest does not name them.
bool Builder::AddDefaultTools(const fs::path& toolsDir) {
    // Pairs a tools_ index with the file name looked for in the tools directory.
    struct Default {
        std::size_t index;
        const char* file;
    };
    static_assert(std::string_view(kTools[0].key) == "UpdateVersion" && std::string_view(kTools[1].key) == "cabarc" &&
                  std::string_view(kTools[2].key) == "PatchTool");
    // The PatchTool default is read from a file named TreeFilePatch.jar.
    constexpr Default kDefaults[] = {{0, "UpdateVersion"}, {1, "cabarc"}, {2, "TreeFilePatch.jar"}};
    for (const Default& d : kDefaults) {
        // A tool the manifest already named is left as read.
        if (tools_[d.index])
            continue;
        const fs::path path = toolsDir / d.file;
        const std::string key = std::string("tools.") + kTools[d.index].key;
        Side side;
        // Read through StrippedCopy, which prefers a copy in a "stripped" subdirectory; the tools
        // directory is not passed through Resolve.
        if (!ReadSide(StrippedCopy(path.string()), key, true, side))
            return false;
        if (!side.present)
            return Fail(kExitIoError, "the default " + std::string(kTools[d.index].key) + " " + path.string() +
                                          " does not exist");
        // Only the bytes are kept; size, checksum and time of a tool are not recorded.
        tools_[d.index] = std::move(side.bytes);
    }
    return true;
}

bool Builder::ReadGiven(const std::string& key, const std::string& path, std::vector<std::uint8_t>& out) {
    // Unlike a tree read, ReadSide follows a link here, and the target's contents are read.
    Side side;
    const auto resolved = Resolve(key, path);
    if (!resolved)
        return false;
    const fs::path full = *resolved;
    if (!ReadSide(full, key, true, side))
        return false;
    // A missing file is an error here, while ReadSide itself reports absence only through present.
    if (!side.present)
        return Bad(key, "file " + full.string() + " does not exist");
    out = std::move(side.bytes);
    return true;
}

bool Builder::ReadSide(const fs::path& path, const std::string& key, bool keepBytes, Side& out) {
    // Resetting first means an early return leaves an absent side, never stale fields from an
    // earlier read.
    out = Side();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Checked before ec so that a missing file is an absence, not an I/O failure; fs::status
    // follows links.
    if (status.type() == fs::file_type::not_found)
        return true;
    if (ec)
        return Fail(kExitIoError, "cannot examine " + path.string() + ": " + ec.message());
    if (!fs::is_regular_file(status))
        return Bad(key, path.string() + " is not a regular file");
    // A failure of file_size alone is not reported; the size recorded later comes from the bytes
    // actually read.
    const std::uintmax_t size = fs::file_size(path, ec);
    if (!ec && size > UINT32_MAX)
        return Bad(key, path.string() + " is larger than the 4294967295 bytes a record can describe");
    const fs::file_time_type written = fs::last_write_time(path, ec);
    if (ec)
        return Fail(kExitIoError, "cannot examine " + path.string() + ": " + ec.message());
    std::string error;
    auto bytes = ReadWholeFile(path.string(), &error);
    if (!bytes)
        return Fail(kExitIoError, error);
    out.present = true;
    // Keeps the permission bits together with the set-user, set-group and sticky bits.
    out.mode = static_cast<unsigned>(status.permissions()) & 07777;
    out.size = static_cast<std::uint32_t>(bytes->size());
    out.crc = Crc32(*bytes);
    // The record's time word is unsigned seconds since 1970.
    const std::int64_t seconds =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(written).time_since_epoch())
            .count();
    // Clamped into the word: a time before 1970, such as -5 seconds, becomes 0, and one past the
    // word's range becomes UINT32_MAX.
    out.time = seconds < 0 ? 0 : static_cast<std::uint32_t>(std::min<std::int64_t>(seconds, UINT32_MAX));
    if (keepBytes)
        out.bytes = std::move(*bytes);
    return true;
}

// The directories between a release tree and a name in it are read as they
// are: one that is a symbolic link would take the name from outside the
// tree, and the package carries no link there.
bool Builder::RefuseLinkOnTheWay(const fs::path& tree, const fs::path& path, const std::string& key) {
    // For example, with name "a\b\c.txt" in tree T, T/a and T/a/b are checked; the tree itself and
    // the last part are not.
    const fs::path rel = path.lexically_relative(tree);
    fs::path at = tree;
    std::error_code ec;
    // The std::next test stops before the last component, which ReadTreeSide or ReadTreeFile
    // checks themselves.
    for (auto part = rel.begin(); part != rel.end() && std::next(part) != rel.end(); ++part) {
        at /= *part;
        const fs::file_status status = fs::symlink_status(at, ec);
        if (status.type() == fs::file_type::symlink)
            return Bad(key, at.string() + " is a symbolic link; a directory of a release tree is never read through one");
        // Below a missing directory nothing more exists, so the name reads as absent.
        if (status.type() == fs::file_type::not_found)
            break;
    }
    return true;
}

// A file of a release tree read for its checksum only (the release file): a
// symbolic link there is refused, never followed.
bool Builder::ReadTreeFile(const fs::path& tree, const fs::path& path, const std::string& key, Side& out) {
    // Used for the release file, whose checksum goes into the version record.
    out = Side();
    if (!RefuseLinkOnTheWay(tree, path, key))
        return false;
    std::error_code ec;
    // The release file itself may not be a link either, unlike a file entry.
    if (fs::symlink_status(path, ec).type() == fs::file_type::symlink)
        return Bad(key, path.string() + " is a symbolic link; the release file is read as a file, never through one");
    return ReadSide(path, key, false, out);
}

// A name in a release tree: a symbolic link there is read as a link (its
// target text), never followed, so that the package installs the link.
bool Builder::ReadTreeSide(const fs::path& tree, const fs::path& path, const std::string& key, bool keepBytes,
                           Side& out) {
    // Reads one name of a release tree with symlink_status, so a link at the name itself is
    // recorded instead of followed.
    out = Side();
    if (!RefuseLinkOnTheWay(tree, path, key))
        return false;
    std::error_code ec;
    const fs::file_status status = fs::symlink_status(path, ec);
    // A lookup error other than the name being absent is an I/O failure.
    if (ec && status.type() != fs::file_type::not_found)
        return Fail(kExitIoError, "cannot examine " + path.string() + ": " + ec.message());
    // A name that is not a link goes through ReadSide, which also records an absent file as not
    // present.
    if (status.type() != fs::file_type::symlink)
        return ReadSide(path, key, keepBytes, out);
    const fs::path target = fs::read_symlink(path, ec);
    if (ec)
        return Fail(kExitIoError, "cannot read the link " + path.string() + ": " + ec.message());
    // Resets the side so that a link carries no permission bits and no time.
    out = Side();
    out.present = true;
    out.isLink = true;
    out.linkTarget = target.string();
    // The size of a target longer than the 32-bit word is capped at UINT32_MAX.
    out.size = static_cast<std::uint32_t>(std::min<std::size_t>(out.linkTarget.size(), UINT32_MAX));
    out.bytes.assign(out.linkTarget.begin(), out.linkTarget.end());
    // The checksum is of the target text, so a link and a file with that text as content share it.
    out.crc = Crc32(out.bytes);
    // Dropped after the checksum when only checksums are needed.
    if (!keepBytes)
        out.bytes = {};
    return true;
}

// A link goes into the package as a link only when the installer can make
// it as it is: relative, and leading to a name inside the tree.
bool Builder::CheckLinkEntry(const FileItem& f, const fs::path& newPath, const std::string& key) {
    if (!f.next.isLink)
        return true;
    // Target length is checked before LinkTargetStaysInside, which is given the entry's name and
    // target.
    if (f.next.linkTarget.size() > package::kMaxLinkTarget)
        return Bad(key, newPath.string() + " is a symbolic link whose target has more than " +
                            std::to_string(package::kMaxLinkTarget) + " characters");
    if (!package::LinkTargetStaysInside(f.name, f.next.linkTarget))
        return Bad(key, newPath.string() + " is a symbolic link to " + Quote(f.next.linkTarget) +
                            ", which leads outside the tree; a link entry must name a file inside it");
    return true;
}

// Gives a file's bytes back once its payload is made (clearing would keep
// the memory, and a tree's files would add up).
void FreeBytes(std::vector<std::uint8_t>& bytes) { std::vector<std::uint8_t>().swap(bytes); }

// The size word of a container that holds this many bytes reads as the
// zstd frame magic: such a container is never written.
bool ContainerAllowed(std::size_t size) { return size != package::kZstdMagic; }

// A whole file as the smaller of the container and a zstd frame (or as the
// manifest says); the container on a tie, which older installers read.
bool Builder::StoreWhole(FileItem& f, std::span<const std::uint8_t> bytes, const std::string& key) {
    // The container is made unless the manifest forces zstd or the size is the one
    // ContainerAllowed refuses.
    const bool dcl = ContainerAllowed(bytes.size()) && f.forced != PayloadKind::WholeZstd;
    // A forced dcl still falls back to a zstd frame when the container is refused, so one payload
    // is always made.
    const bool zstd = f.forced != PayloadKind::WholeDcl || !ContainerAllowed(bytes.size());
    std::vector<std::uint8_t> container = dcl ? Compress(bytes) : std::vector<std::uint8_t>();
    std::optional<std::vector<std::uint8_t>> frame;
    std::string error;
    // Both candidates are made unless forced; for example, container 100 and frame 98 bytes keeps
    // the frame, and 100 and 100 keeps the container.
    if (zstd && !(frame = CompressZstd(bytes, {}, &error)))
        return Fail(kExitIoError, key + ": " + error);
    if (dcl)
        f.sizes.push_back({PayloadKind::WholeDcl, container.size()});
    if (frame)
        f.sizes.push_back({PayloadKind::WholeZstd, frame->size()});
    // The container wins on a tie or when no frame was made.
    if (dcl && (!frame || container.size() <= frame->size())) {
        f.payload = std::move(container);
        f.kind = PayloadKind::WholeDcl;
    } else {
        f.payload = std::move(*frame);
        f.kind = PayloadKind::WholeZstd;
    }
    return true;
}

// "; sizes: KIND N, ..." for every payload made of the entry.
std::string SizesMade(const FileItem& f) {
    std::string line;
    for (const auto& [kind, size] : f.sizes)
        line += (line.empty() ? "; sizes: " : ", ") + std::string(Told(kind)) + " " + std::to_string(size);
    return line;
}

// A patch carries the smallest of the block list, the zstd delta and the
// whole file (or what the manifest says). A whole file is written as a
// replace entry: it installs over any installed version of the file. The
// zstd delta needs the backup of the base for its revert, which only a
// hotfix or fixpack keeps of a patched file.
bool Builder::StorePatch(FileItem& f, const std::string& key) {
    // Reads both sides' bytes, which Probe kept for patch entries only, and frees them when done.
    const bool any = !f.forced;
    // A zstd delta needs a package other than plain and a base of at most
    // package::kZstdDeltaBaseMax bytes.
    const bool zstdDeltaAllowed = kind_ != package::KIND_PLAIN && f.base.bytes.size() <= package::kZstdDeltaBaseMax;
    // Only a forced zstd delta turns this into an error; without a force the candidate is just not
    // made.
    if (f.forced == PayloadKind::ZstdDelta && !zstdDeltaAllowed)
        return Fail(kExitBadManifest, key + ".payload: a zstd delta is made against a base of at most " +
                                          std::to_string(package::kZstdDeltaBaseMax) + " bytes; " +
                                          std::to_string(f.base.bytes.size()) + " is more");
    std::string error;
    struct Candidate {
        PayloadKind kind;
        std::vector<std::uint8_t> bytes;
    };
    std::vector<Candidate> deltas;
    if (any || f.forced == PayloadKind::Blocks) {
        auto delta = BuildDelta(f.base.bytes, f.next.bytes, &error);
        if (!delta)
            return Fail(kExitIoError, key + ": " + error);
        // A block list whose payload size would make the refused container size word is dropped,
        // and blockCount is left alone.
        if (ContainerAllowed(delta->payload.size())) {
            f.blockCount = delta->blockCount;
            deltas.push_back({PayloadKind::Blocks, Compress(delta->payload)});
            f.sizes.push_back({PayloadKind::Blocks, deltas.back().bytes.size()});
        }
    }
    if ((any && zstdDeltaAllowed) || f.forced == PayloadKind::ZstdDelta) {
        auto frame = BuildZstdDelta(f.base.bytes, f.next.bytes, &error);
        if (!frame)
            return Fail(kExitIoError, key + ": " + error);
        deltas.push_back({PayloadKind::ZstdDelta, std::move(*frame)});
        f.sizes.push_back({PayloadKind::ZstdDelta, deltas.back().bytes.size()});
    }
    // The first of the smallest: a block list on a tie, which older
    // installers read.
    auto best = std::min_element(deltas.begin(), deltas.end(),
                                 [](const Candidate& a, const Candidate& b) { return a.bytes.size() < b.bytes.size(); });
    // The whole file is a candidate when nothing is forced or a whole kind is forced.
    if (any || (f.forced && IsWhole(*f.forced))) {
        if (!StoreWhole(f, f.next.bytes, key))
            return false;
        // The whole file wins on a tie: for example, a 480-byte delta against a 480-byte whole
        // file makes the entry a replace.
        if (best == deltas.end() || best->bytes.size() >= f.payload.size()) {
            f.action = package::ACTION_REPLACE;
            f.blockCount = 0;
            notes.push_back(key + ": " +
                            (best == deltas.end()
                                 ? std::string(Told(f.kind)) + ", " + std::to_string(f.payload.size()) + " bytes"
                                 : "stored whole, the delta (" + std::to_string(best->bytes.size()) +
                                       " bytes compressed) is not smaller than the file (" +
                                       std::to_string(f.payload.size()) + " bytes compressed)") +
                            SizesMade(f));
            // Clearing best keeps the delta branch below from overwriting the whole-file payload.
            best = deltas.end();
        }
    }
    if (best != deltas.end()) {
        notes.push_back(key + ": " + Told(best->kind) + ", " + std::to_string(best->bytes.size()) + " bytes" +
                        SizesMade(f));
        // blockCount describes only a block list, so any other delta sets it to 0.
        if (best->kind != PayloadKind::Blocks)
            f.blockCount = 0;
        f.kind = best->kind;
        f.payload = std::move(best->bytes);
    }
    // Both sides' bytes are released once the payload is made, so a large tree does not keep every
    // file in memory.
    FreeBytes(f.base.bytes);
    FreeBytes(f.next.bytes);
    return true;
}

// One line for the builder: how many entries carry each kind of payload,
// when any is more than a whole file in a container (what every installer
// reads), so that a package of those alone builds without a word.
void Builder::TellPayloadKinds() {
    // Nothing is said when every entry with a payload carries a whole file in a container.
    if (std::all_of(files_.begin(), files_.end(),
                    [](const FileItem& f) { return f.payload.empty() || f.kind == PayloadKind::WholeDcl; }))
        return;
    std::string line;
    for (const PayloadKindName& k : kPayloadKinds) {
        // Entries without a payload (remove and oldfix) are not counted.
        const auto n = std::count_if(files_.begin(), files_.end(), [&](const FileItem& f) {
            return !f.payload.empty() && f.kind == k.kind;
        });
        if (n > 0)
            line += (line.empty() ? "" : ", ") + std::string(k.told) + " " + std::to_string(n);
    }
    if (!line.empty())
        notes.push_back("payloads: " + line);
}

// The bytes of the files in a tree (a component's new content).
std::uint64_t TreeSize(const fs::path& tree) {
    // Counts regular files only; iteration stops quietly at the first error, and linked
    // directories are not descended into.
    std::uint64_t total = 0;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(tree, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec))
        if (it->is_regular_file(ec))
            total += it->file_size(ec);
    return total;
}

// Builds a replace entry's payload from a component tree and stores it whole, like any replace
// payload.
bool Builder::BuildComponent(FileItem& f, const std::string& key) {
    std::vector<std::uint8_t> bytes;
    std::string error;
    // A tree that is not there is the payload's I/O error, below.
    std::error_code ec;
    const ComponentSource& c = *f.component;
    // The check for missing pieces runs only when the trees exist; a missing tree is reported by
    // BuildComponentPayload as an I/O error.
    if (fs::is_directory(c.tree, ec) && (c.kind != ComponentKind::Jvm || fs::is_directory(c.base, ec)))
        if (auto missing = MissingForComponent(c.kind, f.name, c.tree, c.base))
            return Bad(key, *missing);
    if (!BuildComponentPayload(f.component->kind, f.component->tree, f.component->base, &bytes, &error))
        return Fail(kExitIoError, key + ": " + error);
    // The size must fit the record's 32-bit size field.
    if (bytes.size() > UINT32_MAX)
        return Bad(key, "the component's payload is larger than the 4294967295 bytes a record can describe");
    f.next.present = true;
    f.next.size = static_cast<std::uint32_t>(bytes.size());
    f.next.crc = Crc32(bytes);
    // A component payload carries time 0, not the time of any file in its tree.
    f.next.time = 0;
    // Counted with the base and new sizes in MakeResources's disk-space estimate.
    f.unpackedSize = TreeSize(f.component->tree);
    return StoreWhole(f, bytes, key);
}

// Turns the entry's backslash name into the platform's path below tree.
fs::path InTree(const fs::path& tree, const std::string& name) {
    std::string rel = name;
    for (char& c : rel)
        if (c == '\\')
            c = '/';
    return tree / rel;
}

// How many directories at the end of name's path the tree lacks: those a
// fix adding the file makes.
std::uint32_t MissingTrailingDirs(const fs::path& tree, const std::string& name) {
    std::uint32_t missing = 0;
    std::error_code ec;
    for (fs::path dir = InTree(tree, name).parent_path(); dir != tree && dir.has_relative_path();
         dir = dir.parent_path()) {
        // symlink_status counts a link as existing, even one whose target is missing.
        if (fs::exists(fs::symlink_status(dir, ec)))
            break;
        ++missing;
    }
    return missing;
}

// Refuses an entry the installer would take for its case twin in the
// installed tree, and tells the builder of twins in the release trees. The
// directory kinds share one tree: a twin that is another kind's entry lies
// in another directory of the target.
bool Builder::CheckCaseTwins() {
    // The base tree and the earlier release trees stand for what may be installed.
    std::vector<const Release*> installed{&base_};
    for (const Release& r : releases_)
        installed.push_back(&r);
    // A twin named exactly by an entry of another directory kind lies elsewhere in the target, so
    // it is no conflict.
    auto inOtherDirectory = [&](const FileItem& f, const std::string& twin) {
        return std::any_of(files_.begin(), files_.end(),
                           [&](const FileItem& g) { return g.name == twin && g.dir != f.dir; });
    };
    for (const FileItem& f : files_)
        for (const Release* r : installed)
            if (auto twin = ShadowedTwin(r->tree, f.name); twin && !inOtherDirectory(f, *twin))
                return Bad(f.key + " " + Quote(f.name),
                           "the name differs only in case from " + Quote(*twin) + " in the tree of " +
                               Quote(r->label) + ", which the installer would take for it (and replace): spell the "
                               "entry as the tree does");
    // The new tree is checked only for warnings, not for conflicts with entries.
    std::vector<std::pair<std::string, const Release*>> trees{{"the base tree", &base_}, {"the new tree", &new_}};
    for (std::size_t r = 0; r < releases_.size(); ++r)
        trees.push_back({"the tree of releases[" + std::to_string(r) + "]", &releases_[r]});
    // Twins within a tree only add a warning note; they never fail the build.
    for (const auto& [what, release] : trees)
        if (auto twins = DescribeCaseTwins(what, release->tree))
            notes.push_back("warning: " + *twins);
    return true;
}

// Runs after Load and AddDefaultTools: case twins first, then each entry by its action, then the
// release trees, then the release file checksums.
bool Builder::Probe() {
    if (!CheckCaseTwins())
        return false;
    for (FileItem& f : files_) {
        const std::string key = f.key + " " + Quote(f.name);
        const fs::path basePath = InTree(base_.tree, f.name), newPath = InTree(new_.tree, f.name);
        // The base side keeps its bytes only for a patch, the one action whose payload needs the
        // base.
        if (!ReadTreeSide(base_.tree, basePath, key, f.action == package::ACTION_PATCH, f.base))
            return false;
        switch (f.action) {
        case package::ACTION_PATCH: {
            if (!ReadTreeSide(new_.tree, newPath, key, true, f.next))
                return false;
            // A missing side is reported before a link, naming whichever path is absent.
            if (!f.base.present || !f.next.present)
                return Bad(key, "patch needs the file in both trees: " +
                                    (f.base.present ? newPath : basePath).string() + " does not exist");
            if (f.base.isLink || f.next.isLink)
                return Bad(key, (f.base.isLink ? basePath : newPath).string() +
                                    " is a symbolic link, which cannot be patched (make the entry a replace)");
            if (!StorePatch(f, key))
                return false;
            break;
        }
        case package::ACTION_REPLACE:
            if (f.component) {
                if (!BuildComponent(f, key))
                    return false;
                break;
            }
            // The new side's bytes are needed for the whole-file payload and are freed once it is
            // made.
            if (!ReadTreeSide(new_.tree, newPath, key, true, f.next))
                return false;
            if (!f.next.present)
                return Bad(key, "replace needs the file in the new tree: " + newPath.string() + " does not exist");
            if (!CheckLinkEntry(f, newPath, key))
                return false;
            if (!StoreWhole(f, f.next.bytes, key))
                return false;
            // Freed here since StoreWhole is given the bytes by span and does not release them.
            FreeBytes(f.next.bytes);
            break;
        case package::ACTION_NOPAYLOAD:
            if (!f.base.present)
                return Bad(key, "remove needs the file in the base tree: " + basePath.string() + " does not exist");
            break;
        case package::ACTION_OLDFIX:
            // An oldfix entry needs only checksums, sizes and times, so no bytes are kept.
            if (!ReadTreeSide(new_.tree, newPath, key, false, f.next))
                return false;
            // Either side may be absent, but not both.
            if (!f.base.present && !f.next.present)
                return Bad(key, "oldfix needs the file in the base or the new tree: neither " + basePath.string() +
                                    " nor " + newPath.string() + " exists");
            break;
        }
    }
    // Only checksums of earlier releases are recorded; a name absent there leaves present false
    // and is skipped in MakeResources.
    for (std::size_t r = 0; r < releases_.size(); ++r) {
        releaseSides_.emplace_back();
        for (const FileItem& f : files_) {
            Side side;
            if (!ReadTreeSide(releases_[r].tree, InTree(releases_[r].tree, f.name),
                              "releases[" + std::to_string(r) + "] " + Quote(f.name), false, side))
                return false;
            releaseSides_.back().push_back(std::move(side));
        }
    }
    // For a hotfix both release checksums stay kUnfilledChecksum.
    if (kind_ != package::KIND_HOTFIX) {
        Side side;
        if (!ReadTreeFile(base_.tree, InTree(base_.tree, releaseFile_), "strings.1", side))
            return false;
        if (side.present)
            baseReleaseCrc_ = side.crc;
        if (!ReadTreeFile(new_.tree, InTree(new_.tree, releaseFile_), "strings.1", side))
            return false;
        if (side.present)
            newReleaseCrc_ = side.crc;
    }
    // Runs last so that every entry's payload and kind are final.
    TellPayloadKinds();
    return true;
}

// For example "name|date" gives "name"; CheckLabel ensures there is exactly one bar.
std::string LabelName(const std::string& label) { return label.substr(0, label.find('|')); }

std::uint32_t KBRoundedUp(std::uint64_t bytes) {
    // Rounds up: 0 bytes is 0 KB, 1024 is 1 and 1025 is 2; a total above the word is capped at
    // UINT32_MAX.
    return static_cast<std::uint32_t>(std::min<std::uint64_t>((bytes + 1023) / 1024, UINT32_MAX));
}

// Needs Probe's results; it moves each payload into its resource, so the Builder's payloads are
// empty afterwards.
std::optional<std::vector<Resource>> Builder::MakeResources() {
    std::vector<Resource> out;
    const auto F = static_cast<std::uint32_t>(files_.size());

    std::vector<package::ReleaseEntry> rel;
    // Listed in this order: the base release file, then each file's new checksum under the new
    // label, each base checksum under the base label, then every file present in an earlier
    // release.
    rel.push_back({baseReleaseCrc_, base_.label, releaseFile_});
    for (const FileItem& f : files_)
        rel.push_back({f.next.crc, new_.label, f.name});
    // Absent base sides are listed too, with checksum 0, unlike earlier releases, where absent
    // names are skipped.
    for (const FileItem& f : files_)
        rel.push_back({f.base.crc, base_.label, f.name});
    for (std::size_t r = 0; r < releases_.size(); ++r)
        for (std::size_t i = 0; i < files_.size(); ++i)
            if (releaseSides_[r][i].present)
                rel.push_back({releaseSides_[r][i].crc, releases_[r].label, files_[i].name});

    std::vector<package::FileTableEntry> table;
    // Indexed by the DIR_* value of each entry; only the data and program totals reach the header.
    std::uint64_t bytesByDir[4] = {};
    for (std::uint32_t i = 0; i < F; ++i) {
        const FileItem& f = files_[i];
        // Entries are numbered from 1, the same ids that their FILEENTRY, UPDATE and FILEMETA
        // resources use.
        table.push_back({CountedNameLength(f.name), f.action, f.dir, f.base.crc, f.next.crc, i + 1, f.name});
        // Base size, new size and a component's unpacked size are summed in 64 bits before they
        // are rounded to KB.
        bytesByDir[f.dir] += std::uint64_t(f.base.size) + f.next.size + f.unpackedSize;
    }

    package::VersionHeader h;
    h.baseLabel = base_.label;
    h.newLabel = new_.label;
    h.releaseCount = static_cast<std::uint32_t>(rel.size());
    // The checksum of the new tree's release file, or kUnfilledChecksum when none was read.
    h.stringsChecksum = newReleaseCrc_;
    h.fileCount = F;
    h.fileCountKind = F;
    // The manifest's diskSpaceKB values take precedence over the estimate.
    h.dataDiskKB = dataKB_.value_or(KBRoundedUp(bytesByDir[package::DIR_DATA]));
    h.programDiskKB = programKB_.value_or(KBRoundedUp(bytesByDir[package::DIR_PROGRAM]));
    h.packageKind = kind_;
    std::string error;
    auto version = WriteVersionRecord(h, rel, table, &error);
    // A failure to write the record is reported as a manifest problem under the key "manifest".
    if (!version) {
        Bad("manifest", error);
        return std::nullopt;
    }
    out.push_back({ResourceTypeName(RES_VERSION), 1, std::move(*version)});

    for (std::uint32_t i = 0; i < F; ++i) {
        const FileItem& f = files_[i];
        package::FileEntry e;
        e.name = f.name;
        e.action = f.action;
        e.dirKind = f.dir;
        e.baseSize = f.base.size;
        e.newSize = f.next.size;
        e.baseChecksum = f.base.crc;
        e.newChecksum = f.next.crc;
        e.baseTime = f.base.time;
        e.newTime = f.next.time;
        e.blockCount = f.blockCount;
        auto record = WriteFileEntry(e, &error);
        if (!record) {
            Bad(f.key, error);
            return std::nullopt;
        }
        out.push_back({ResourceTypeName(RES_FILEENTRY), i + 1, std::move(*record)});
    }
    // Remove and oldfix entries carry no UPDATE resource; a patch entry turned into a replace
    // carries its whole file.
    for (std::uint32_t i = 0; i < F; ++i)
        if (files_[i].action == package::ACTION_REPLACE || files_[i].action == package::ACTION_PATCH)
            out.push_back({ResourceTypeName(RES_UPDATE), i + 1, std::move(files_[i].payload)});
    // What the installer cannot learn from the bytes: the mode a file the fix
    // adds gets, and which entries are links.
    for (std::uint32_t i = 0; i < F; ++i) {
        const FileItem& f = files_[i];
        // Components, absent new sides and entries without a payload get no metadata.
        if (f.component || !f.next.present ||
            (f.action != package::ACTION_REPLACE && f.action != package::ACTION_PATCH))
            continue;
        package::FileMeta meta;
        meta.kind = f.next.isLink ? package::META_LINK : package::META_FILE;
        // A link carries mode 0; its target goes in linkTarget.
        meta.mode = f.next.isLink ? 0 : f.next.mode;
        meta.linkTarget = f.next.linkTarget;
        // Directories to create are counted only for a file the base tree lacks.
        meta.newDirs = f.base.present ? 0 : MissingTrailingDirs(base_.tree, f.name);
        out.push_back({ResourceTypeName(RES_FILEMETA), i + 1, WriteFileMeta(meta)});
    }

    if (license_)
        out.push_back({ResourceTypeName(RES_LICENSEENTRY), 1, Compress(*license_)});
    // Each tool is compressed or stored as read, according to its kTools entry.
    for (std::size_t i = 0; i < std::size(kTools); ++i)
        if (tools_[i])
            out.push_back(
                {ResourceTypeName(kTools[i].kind), 1, kTools[i].compressed ? Compress(*tools_[i]) : *tools_[i]});

    for (std::uint32_t id = 0; id < kStringCount; ++id) {
        // Each id starts from its default text; the title and three label strings are derived; a
        // manifest string replaces either.
        std::string text(DefaultStrings()[id]);
        // For example, labels "A|x" and "B|y" give the title "A -> B".
        if (id == kStrTitle)
            text = LabelName(base_.label) + " -> " + LabelName(new_.label);
        else if (id == kStrReleaseText || id == kStrPackageTag || id == kStrCurrentLabel)
            text = new_.label;  // already in trimmed form: CheckLabel admits only name|date
        if (strings_[id])
            text = *strings_[id];
        // The text is stored as bytes without a terminator, under the platform's string resource
        // type.
        out.push_back({platform::kStringResourceType, id, std::vector<std::uint8_t>(text.begin(), text.end())});
    }
    return out;
}

}  // namespace

// For example "/t/cabarc" becomes "/t/stripped/cabarc" when that is a regular file; otherwise the
// path is returned as given.
std::string StrippedCopy(const std::string& path) {
    const fs::path p(path);
    const fs::path stripped = p.parent_path() / "stripped" / p.filename();
    std::error_code ec;
    return fs::is_regular_file(stripped, ec) ? stripped.string() : path;
}

int BuildPackage(const std::string& manifestPath, const std::string& outPath, const std::string& stubPath,
                 std::string* message, const std::string& toolsDir, std::vector<std::string>* notes,
                 const std::vector<std::string>& allowedDirs) {
    // Writes the message even on success, where it is empty, and passes the status through.
    auto report = [&](int status, const std::string& text) {
        if (message)
            *message = text;
        return status;
    };
    std::string error;
    auto text = ReadWholeFile(manifestPath, &error);
    if (!text)
        return report(kExitIoError, error);

    // Checked on the raw bytes before parsing, so an overly deep text never reaches json::parse.
    if (!NestsAtMost(*text, kMaxManifestDepth))
        return report(kExitBadManifest, "manifest " + manifestPath + " nests arrays and objects deeper than " +
                                            std::to_string(kMaxManifestDepth) + " levels");
    json manifest;
    try {
        manifest = json::parse(text->begin(), text->end());
    } catch (const json::exception& e) {
        // Not only parse errors: a number too large for a double is out_of_range.
        return report(kExitBadManifest, "manifest " + manifestPath + " is not valid JSON: " + e.what());
    }

    // A manifest path without a directory part gives ".", so relative paths resolve from the
    // working directory.
    fs::path dir = fs::path(manifestPath).parent_path();
    if (dir.empty())
        dir = ".";
    // The manifest's directory comes first, followed by the --allow-dir directories as given;
    // Resolve resolves each before comparing.
    std::vector<fs::path> roots = {dir};
    roots.insert(roots.end(), allowedDirs.begin(), allowedDirs.end());
    Builder b(dir, std::move(roots));
    std::optional<std::vector<Resource>> resources;
    // Without a tools directory, the default tools are looked for beside the stub.
    fs::path tools = toolsDir.empty() ? fs::path(stubPath).parent_path() : fs::path(toolsDir);
    if (tools.empty())
        tools = ".";
    // Short-circuits on the first failing step, whose status and message the Builder holds.
    if (!b.Load(manifest) || !b.AddDefaultTools(tools) || !b.Probe() || !(resources = b.MakeResources()))
        return report(b.status, b.message);

    // The stub is read only after the resources were built, so a manifest problem is reported
    // first.
    auto stub = ReadWholeFile(stubPath, &error);
    if (!stub)
        return report(kExitIoError, "stub: " + error);
    if (!WritePackage(outPath, *stub, *resources, &error))
        return report(kExitIoError, error);
    // Notes are handed back only here, after the package was written.
    if (notes)
        *notes = std::move(b.notes);
    return report(kExitOk, "");
}

}  // namespace mkfix
