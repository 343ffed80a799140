package com.vantor.rcp.diff;

import java.io.BufferedOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.nio.channels.FileChannel;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.StandardCopyOption;
import java.nio.file.StandardOpenOption;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.FileTime;
import java.nio.file.attribute.PosixFileAttributeView;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;

/**
 * Writes the patched tree: the source copied (links as links, files with
 * bytes, times and permission bits) less the removals, changed files from
 * their deltas, then the new directories and the added files. Nothing is
 * written through a symbolic link: every existing component on the way
 * inside dst is looked at without following links, and a link is refused.
 */
final class TreeWriter {
    private static final int CHUNK = 64 * 1024;

    private final SourceTree src;
    private final Path dst;
    private final byte[] diff;
    private final Map<String, DiffEntry> index;
    private final PatchLog log;

    TreeWriter(SourceTree src, Path dst, byte[] diff, Map<String, DiffEntry> index, PatchLog log) {
        this.src = src;
        this.dst = dst;
        this.diff = diff;
        this.index = index;
        this.log = log;
    }

    /**
     * Removes dst (left over from a failed run) without following links;
     * refuses a dst that is, holds or lies in src.
     */
    static void removeLeftOver(Path src, Path dst, PatchLog log) throws PatchException {
        Path s = src.toAbsolutePath().normalize();
        Path d = dst.toAbsolutePath().normalize();
        if (d.startsWith(s) || s.startsWith(d) || sameFile(s, d))
            throw PatchException.cannotWrite(dst + " may not be, hold or lie in the source tree " + src);
        if (!Files.exists(d, LinkOption.NOFOLLOW_LINKS))
            return;
        log.step("removing the left-over " + dst);
        deleteTree(d);
    }

    static void deleteTree(Path root) throws PatchException {
        try {
            Files.walkFileTree(root, new SimpleFileVisitor<Path>() {
                @Override
                public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) throws IOException {
                    Files.delete(file);
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult postVisitDirectory(Path dir, IOException failure) throws IOException {
                    if (failure != null)
                        throw failure;
                    Files.delete(dir);
                    return FileVisitResult.CONTINUE;
                }
            });
        } catch (NoSuchFileException e) {
            // Already gone.
        } catch (IOException e) {
            throw PatchException.cannotWrite("cannot remove " + root + ": " + e);
        }
    }

    private static boolean sameFile(Path a, Path b) {
        try {
            return Files.exists(a) && Files.exists(b) && Files.isSameFile(a, b);
        } catch (IOException e) {
            return false;
        }
    }

    void write() throws PatchException {
        try {
            Files.createDirectory(dst);
            List<String> keptDirectories = new ArrayList<>();
            for (Map.Entry<String, SourceTree.Type> e : src.entries.entrySet())
                copyOrPatch(e.getKey(), e.getValue(), keptDirectories);
            for (DiffEntry e : index.values()) {
                if (e.kind == DiffEntry.Kind.DIRECTORY) {
                    makeDirectories(e.path, true);
                    log.patched("directory", e.path);
                } else if (e.kind == DiffEntry.Kind.ADDED) {
                    writeFile(e);
                    log.patched("added", e.path);
                }
            }
            // Written children moved the directories' times: put them back.
            for (int i = keptDirectories.size() - 1; i >= 0; --i)
                copyTime(keptDirectories.get(i));
        } catch (IOException e) {
            throw PatchException.cannotWrite(e.toString());
        }
    }

    private void copyOrPatch(String path, SourceTree.Type type, List<String> keptDirectories)
            throws PatchException, IOException {
        DiffEntry e = index.get(path);
        if (e != null && e.kind != DiffEntry.Kind.DIRECTORY) {
            if (e.kind == DiffEntry.Kind.CHANGED) {
                writeFile(e);
                log.patched("changed", path);
            } else {
                log.patched("removed", path);
            }
            return;
        }
        if (Trees.removedDirectoryHolding(index, path) != null)
            return;
        if (type == SourceTree.Type.OTHER)
            throw PatchException.cannotWrite(path + " is neither a file, a directory nor a symbolic link");
        Path from = Trees.resolve(src.root, path);
        Path to = safeTarget(path);
        if (type == SourceTree.Type.DIRECTORY) {
            Files.copy(from, to, StandardCopyOption.COPY_ATTRIBUTES, LinkOption.NOFOLLOW_LINKS);
            keptDirectories.add(path);
        } else {
            Files.copy(from, to, StandardCopyOption.COPY_ATTRIBUTES, LinkOption.NOFOLLOW_LINKS);
        }
        log.copied(path);
    }

    private void copyTime(String path) throws PatchException, IOException {
        FileTime time = Files.getLastModifiedTime(Trees.resolve(src.root, path), LinkOption.NOFOLLOW_LINKS);
        Files.getFileAttributeView(safeTarget(path), PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
            .setTimes(time, null, null);
    }

    /** dst/path, after making sure no existing component of it is a link. */
    private Path safeTarget(String path) throws PatchException {
        Path at = dst;
        for (String part : path.split("/")) {
            at = Trees.resolve(at, part);
            if (Files.isSymbolicLink(at))
                throw PatchException.cannotWrite("refused to write " + path + " through the symbolic link "
                    + dst.relativize(at));
        }
        return at;
    }

    /**
     * Makes the directories of path (all of it when last, else its parent),
     * one component at a time: each is looked at once, so that a path of
     * 2,000 components costs 2,000 steps, not the 2,000,000 of checking
     * every prefix from the top.
     */
    private void makeDirectories(String path, boolean last) throws PatchException, IOException {
        String[] parts = path.split("/");
        int count = last ? parts.length : parts.length - 1;
        Path at = dst;
        for (int i = 0; i < count; ++i) {
            at = Trees.resolve(at, parts[i]);
            if (Files.isSymbolicLink(at))
                throw PatchException.cannotWrite("refused to write " + path + " through the symbolic link "
                    + dst.relativize(at));
            if (!Files.isDirectory(at, LinkOption.NOFOLLOW_LINKS))
                Files.createDirectory(at);
        }
    }

    private void writeFile(DiffEntry e) throws PatchException, IOException {
        makeDirectories(e.path, false);
        Path to = safeTarget(e.path);
        try (Payload payload = new Payload(diff, e);
             OutputStream out = new BufferedOutputStream(Files.newOutputStream(to, StandardOpenOption.CREATE_NEW,
                 StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS), CHUNK)) {
            if (e.kind == DiffEntry.Kind.CHANGED) {
                try (FileChannel source = FileChannel.open(Trees.resolve(src.root, e.path),
                         StandardOpenOption.READ, LinkOption.NOFOLLOW_LINKS)) {
                    new DeltaWriter(payload, source, out, e).run();
                }
            } else {
                copyPayload(payload, out);
            }
        }
        Files.getFileAttributeView(to, PosixFileAttributeView.class, LinkOption.NOFOLLOW_LINKS)
            .setPermissions(Trees.permissionsOf(e.mode));
    }

    private static void copyPayload(Payload payload, OutputStream out) throws PatchException, IOException {
        byte[] buf = new byte[CHUNK];
        while (payload.left() > 0) {
            int n = (int) Math.min(CHUNK, payload.left());
            payload.readFully(buf, 0, n);
            out.write(buf, 0, n);
        }
        payload.finish();
    }
}
