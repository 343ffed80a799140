// The payloads of component entries, built from trees: the HTTP server as
// a zip archive, dojo, the OSGi plug-ins and CKEditor as cabinets, and the
// Java runtime as a tree diff from the installed runtime to the new one.
//
// Manifest: a "files" element with
//   "component": {"kind": "hts"|"dojo"|"osgi"|"ckeditor"|"jvm",
//                 "tree": DIR, "base": DIR (jvm only)}
// takes its new content from what this module builds, not from the new
// tree; its action must be "replace", and its name must hold the archive
// name the installer dispatches on (ComponentArchiveName), for dojo also the
// version directory ("corvan\js\dojo-1.16.4\cvn-dojo.cab").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace mkfix {

enum class ComponentKind { Hts, Dojo, Osgi, CkEditor, Jvm };

std::optional<ComponentKind> ComponentKindNamed(std::string_view name);
// "htswindows.zip", "cvn-dojo.cab", "osgi_plugins.cab", "ckeditor.cab",
// "jvm_patch.diff".
const char* ComponentArchiveName(ComponentKind kind);

// Everything in `tree`, with paths relative to it: a zip (Hts; every
// directory has its own entry, files keep their Unix mode and time) or an
// MSZIP cabinet (Dojo, Osgi, CkEditor); for Jvm the tree diff from `base`
// to `tree`, proven before it is returned. False with *message.
[[nodiscard]] bool BuildComponentPayload(ComponentKind kind, const std::filesystem::path& tree,
                                         const std::filesystem::path& base, std::vector<std::uint8_t>* out,
                                         std::string* message);

// Writes the zip archive of `tree` at `archive`.
[[nodiscard]] bool WriteTreeZip(const std::filesystem::path& tree, const std::filesystem::path& archive,
                                std::string* message);

}  // namespace mkfix
