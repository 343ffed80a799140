/*
 * Adapts this program's Sink, Source and FileHandler interfaces to GIO by registering three
 * GObject types: a GFileOutputStream whose write, close, tell and seek go to a Sink, a
 * GFileInputStream whose reads go to a Source, and a GFile whose replace and read ask its
 * FileHandler to open one and wrap it in a new stream. Each stream owns the object it wraps and
 * deletes it on finalize, while the file only borrows its handler. Every path operation on the
 * file yields the file again, so whatever name libgcab builds, opening it reaches the same
 * handler. Each type is registered on its first use.
 */
#include "tools/cabarc/gio_bridge.h"

#include <utility>

namespace cabarc {
namespace {

// --- The output stream -----------------------------------------------------------

struct SinkStream {
    // The GObject instance must come first, since GObject code casts the stream pointer to and
    // from this struct.
    GFileOutputStream parent;
    // Owned: released into here by NewSinkFileStream and deleted in SinkFinalize.
    Sink* sink;
    // Set by the first SinkClose so that later closes never call Sink::Close again.
    bool closed;
};
struct SinkStreamClass {
    GFileOutputStreamClass parent;
};

// Filled in by SinkClassInit so that SinkFinalize can chain up to the GFileOutputStream finalizer.
GObjectClass* sinkParentClass = nullptr;

SinkStream* AsSinkStream(gpointer object) { return static_cast<SinkStream*>(object); }

void SetError(GError** error, const std::string& message) {
    g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_FAILED, message.c_str());
}

// GIO expects the number of bytes taken; a Sink has no partial writes, so the answer is the whole
// count or -1 with the error set.
gssize SinkWrite(GOutputStream* stream, const void* buffer, gsize count, GCancellable*, GError** error) {
    if (!AsSinkStream(stream)->sink->Write(buffer, count)) {
        SetError(error, "cannot write");
        return -1;
    }
    return static_cast<gssize>(count);
}

gboolean SinkClose(GOutputStream* stream, GCancellable*, GError** error) {
    SinkStream* self = AsSinkStream(stream);
    // std::exchange sets the flag and returns its old value, so a second close reports success
    // without touching the sink.
    if (std::exchange(self->closed, true))
        return TRUE;
    if (!self->sink->Close()) {
        SetError(error, "cannot write");
        return FALSE;
    }
    return TRUE;
}

goffset SinkTell(GFileOutputStream* stream) { return AsSinkStream(stream)->sink->Tell(); }

// The base Sink's Tell returns -1, so a sink that does not override it is reported as not
// seekable.
gboolean SinkCanSeek(GFileOutputStream* stream) { return AsSinkStream(stream)->sink->Tell() >= 0; }

gboolean SinkSeek(GFileOutputStream* stream, goffset offset, GSeekType type, GCancellable*, GError** error) {
    Sink* sink = AsSinkStream(stream)->sink;
    // G_SEEK_SET counts from 0 and G_SEEK_CUR from Tell(); G_SEEK_END yields -1 and is refused, as
    // is a sink whose Tell is -1. For example Tell() 500, G_SEEK_CUR and offset -100 ask
    // Seek(400).
    const std::int64_t from = type == G_SEEK_SET ? 0 : type == G_SEEK_CUR ? sink->Tell() : -1;
    if (from < 0 || !sink->Seek(from + offset)) {
        g_set_error_literal(error, G_IO_ERROR, G_IO_ERROR_NOT_SUPPORTED, "cannot seek");
        return FALSE;
    }
    return TRUE;
}

void SinkFinalize(GObject* object) {
    // The sink is deleted whether or not it was closed; then the parent finalizer frees the object
    // itself.
    delete AsSinkStream(object)->sink;
    sinkParentClass->finalize(object);
}

void SinkClassInit(gpointer klass, gpointer) {
    sinkParentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = SinkFinalize;
    G_OUTPUT_STREAM_CLASS(klass)->write_fn = SinkWrite;
    G_OUTPUT_STREAM_CLASS(klass)->close_fn = SinkClose;
    G_FILE_OUTPUT_STREAM_CLASS(klass)->tell = SinkTell;
    G_FILE_OUTPUT_STREAM_CLASS(klass)->can_seek = SinkCanSeek;
    G_FILE_OUTPUT_STREAM_CLASS(klass)->seek = SinkSeek;
}

GType SinkStreamType() {
    // A function-local static, so registration happens once, on the first call, even with
    // concurrent callers.
    static const GType type = g_type_register_static_simple(
        G_TYPE_FILE_OUTPUT_STREAM, "CabarcSinkStream", sizeof(SinkStreamClass), SinkClassInit, sizeof(SinkStream),
        nullptr, GTypeFlags(0));
    return type;
}

GFileOutputStream* NewSinkFileStream(std::unique_ptr<Sink> sink) {
    auto* stream = static_cast<SinkStream*>(g_object_new(SinkStreamType(), nullptr));
    // The unique_ptr gives up ownership here; from now on the stream's finalizer deletes the sink.
    stream->sink = sink.release();
    stream->closed = false;
    return G_FILE_OUTPUT_STREAM(stream);
}

// --- The input stream ------------------------------------------------------------

struct SourceStream {
    GFileInputStream parent;
    Source* source;
};
struct SourceStreamClass {
    GFileInputStreamClass parent;
};

GObjectClass* sourceParentClass = nullptr;

gssize SourceRead(GInputStream* stream, void* buffer, gsize count, GCancellable*, GError** error) {
    const std::int64_t read = static_cast<SourceStream*>(static_cast<gpointer>(stream))->source->Read(buffer, count);
    // Any negative value becomes a GIO error; 0 passes through, which GIO reads as the end of the
    // stream.
    if (read < 0) {
        SetError(error, "cannot read");
        return -1;
    }
    return static_cast<gssize>(read);
}

// Nothing to release: the source lives until the stream is finalized.
gboolean SourceClose(GInputStream*, GCancellable*, GError**) { return TRUE; }

void SourceFinalize(GObject* object) {
    delete static_cast<SourceStream*>(static_cast<gpointer>(object))->source;
    sourceParentClass->finalize(object);
}

void SourceClassInit(gpointer klass, gpointer) {
    sourceParentClass = G_OBJECT_CLASS(g_type_class_peek_parent(klass));
    G_OBJECT_CLASS(klass)->finalize = SourceFinalize;
    G_INPUT_STREAM_CLASS(klass)->read_fn = SourceRead;
    G_INPUT_STREAM_CLASS(klass)->close_fn = SourceClose;
}

GType SourceStreamType() {
    static const GType type = g_type_register_static_simple(
        G_TYPE_FILE_INPUT_STREAM, "CabarcSourceStream", sizeof(SourceStreamClass), SourceClassInit,
        sizeof(SourceStream), nullptr, GTypeFlags(0));
    return type;
}

// --- The file --------------------------------------------------------------------

struct BridgeFile {
    GObject parent;
    // Borrowed: stored by NewBridgeFile and never deleted here.
    FileHandler* handler;
};
struct BridgeFileClass {
    GObjectClass parent;
};

// A reinterpret_cast, because GFile is an interface type; only objects made by NewBridgeFile can
// be passed.
FileHandler* HandlerOf(GFile* file) { return reinterpret_cast<BridgeFile*>(file)->handler; }

// Also serves as get_parent and resolve_relative_path, so parent and children are new objects over
// the same handler.
GFile* BridgeDup(GFile* file) { return NewBridgeFile(HandlerOf(file)); }
// Hash and equality go by handler pointer, so two duplicates of one file compare equal and hash
// alike.
guint BridgeHash(GFile* file) { return g_direct_hash(HandlerOf(file)); }
gboolean BridgeEqual(GFile* a, GFile* b) { return HandlerOf(a) == HandlerOf(b); }
gboolean BridgeIsNative(GFile*) { return FALSE; }
gboolean BridgeHasUriScheme(GFile*, const char*) { return FALSE; }
char* BridgeUriScheme(GFile*) { return g_strdup("cabarc"); }
char* BridgeBasename(GFile*) { return g_strdup("entry"); }
char* BridgePath(GFile*) { return nullptr; }
char* BridgeUri(GFile*) { return g_strdup("cabarc:entry"); }
// Every name libgcab makes below the root is the root again: where a file
// goes is the handler's business, decided from its own plan.
gboolean BridgePrefixMatches(GFile*, GFile*) { return TRUE; }
char* BridgeRelativePath(GFile*, GFile*) { return nullptr; }
GFile* BridgeResolve(GFile* file, const char*) { return BridgeDup(file); }
// Reports success without doing anything, since no directory tree stands behind the file.
gboolean BridgeMakeDirectory(GFile*, GCancellable*, GError**) { return TRUE; }

GFileOutputStream* BridgeReplace(GFile* file, const char*, gboolean, GFileCreateFlags, GCancellable*,
                                 GError** error) {
    std::string message;
    // The handler chooses the sink; the base FileHandler refuses with "not writable", which
    // becomes the GError message.
    std::unique_ptr<Sink> sink = HandlerOf(file)->OpenSink(&message);
    if (!sink) {
        SetError(error, message);
        return nullptr;
    }
    return NewSinkFileStream(std::move(sink));
}

GFileInputStream* BridgeRead(GFile* file, GCancellable*, GError** error) {
    std::string message;
    std::unique_ptr<Source> source = HandlerOf(file)->OpenSource(&message);
    if (!source) {
        SetError(error, message);
        return nullptr;
    }
    // The same hand-over as in NewSinkFileStream: the stream deletes the source when it is
    // finalized.
    auto* stream = static_cast<SourceStream*>(g_object_new(SourceStreamType(), nullptr));
    stream->source = source.release();
    return G_FILE_INPUT_STREAM(stream);
}

// The requested attributes are ignored; every query answers a regular file with the handler's size
// and time.
GFileInfo* BridgeQueryInfo(GFile* file, const char*, GFileQueryInfoFlags, GCancellable*, GError**) {
    const FileHandler* handler = HandlerOf(file);
    GFileInfo* info = g_file_info_new();
    g_file_info_set_file_type(info, G_FILE_TYPE_REGULAR);
    g_file_info_set_size(info, static_cast<goffset>(handler->Size()));
    // This gives null for seconds outside GDateTime's range; the time is then left unset rather
    // than failing the query.
    GDateTime* time = g_date_time_new_from_unix_utc(handler->ModifiedSeconds());
    if (time) {
        g_file_info_set_modification_date_time(info, time);
        g_date_time_unref(time);
    }
    return info;
}

void BridgeInterfaceInit(gpointer g_iface, gpointer) {
    auto* iface = static_cast<GFileIface*>(g_iface);
    iface->dup = BridgeDup;
    iface->hash = BridgeHash;
    iface->equal = BridgeEqual;
    iface->is_native = BridgeIsNative;
    iface->has_uri_scheme = BridgeHasUriScheme;
    iface->get_uri_scheme = BridgeUriScheme;
    iface->get_basename = BridgeBasename;
    iface->get_path = BridgePath;
    iface->get_uri = BridgeUri;
    iface->get_parse_name = BridgeUri;
    iface->get_parent = BridgeDup;
    iface->prefix_matches = BridgePrefixMatches;
    iface->get_relative_path = BridgeRelativePath;
    iface->resolve_relative_path = BridgeResolve;
    iface->make_directory = BridgeMakeDirectory;
    iface->replace = BridgeReplace;
    iface->read_fn = BridgeRead;
    iface->query_info = BridgeQueryInfo;
}

GType BridgeFileType() {
    // The GFile interface is added right after registration, before any instance exists, so both
    // steps sit in one once-only initializer; no class init is given, as no GObject method is
    // overridden.
    static const GType type = [] {
        const GType registered = g_type_register_static_simple(G_TYPE_OBJECT, "CabarcBridgeFile",
                                                               sizeof(BridgeFileClass), nullptr, sizeof(BridgeFile),
                                                               nullptr, GTypeFlags(0));
        const GInterfaceInfo file{BridgeInterfaceInit, nullptr, nullptr};
        g_type_add_interface_static(registered, G_TYPE_FILE, &file);
        return registered;
    }();
    return type;
}

}  // namespace

std::unique_ptr<Sink> FileHandler::OpenSink(std::string* message) {
    *message = "not writable";
    return nullptr;
}

std::unique_ptr<Source> FileHandler::OpenSource(std::string* message) {
    *message = "not readable";
    return nullptr;
}

GFile* NewBridgeFile(FileHandler* handler) {
    auto* file = static_cast<BridgeFile*>(g_object_new(BridgeFileType(), nullptr));
    // The caller must keep the handler alive as long as this file and any duplicate of it.
    file->handler = handler;
    return G_FILE(file);
}

GOutputStream* NewSinkStream(std::unique_ptr<Sink> sink) { return G_OUTPUT_STREAM(NewSinkFileStream(std::move(sink))); }

}  // namespace cabarc
