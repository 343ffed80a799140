package com.vantor.rcp.diff;

import java.io.IOException;
import java.io.InputStream;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFileAttributes;
import java.util.Map;
import java.util.zip.CRC32;

/**
 * The checks around the write: the source must be the tree the diff was
 * made for, and the written tree must hold what the diff records.
 */
final class TreeVerifier {
    private TreeVerifier() {
    }

    /** Before writing: every removed or changed file as recorded. */
    static void checkSource(SourceTree src, Map<String, DiffEntry> index, PatchLog log) throws PatchException {
        for (DiffEntry e : index.values()) {
            SourceTree.Type type = src.type(e.path);
            switch (e.kind) {
                case REMOVED:
                case CHANGED:
                    if (type != SourceTree.Type.FILE)
                        throw PatchException.wrongSource(e.path + " is not a file there");
                    Path file = Trees.resolve(src.root, e.path);
                    if (size(file) != e.sourceSize || crc(file) != e.sourceCrc)
                        throw PatchException.wrongSource(e.path + " differs");
                    log.step("source matches: " + e.path);
                    break;
                case REMOVED_DIRECTORY:
                    if (type != SourceTree.Type.DIRECTORY)
                        throw PatchException.wrongSource(e.path + " is not a directory there");
                    break;
                case ADDED:
                    if (type != null)
                        throw PatchException.wrongSource(e.path + " exists already");
                    break;
                case DIRECTORY:
                    if (type != null && type != SourceTree.Type.DIRECTORY)
                        throw PatchException.wrongSource(e.path + " exists and is no directory");
                    break;
            }
        }
        for (String path : src.entries.keySet()) {
            DiffEntry holder = Trees.removedDirectoryHolding(index, path);
            if (holder != null && !index.containsKey(path))
                throw PatchException.wrongSource(path + " lies in the removed directory " + holder.path);
        }
    }

    /** After writing: every added or changed file, every removal. */
    static void checkResult(Path dst, Map<String, DiffEntry> index, PatchLog log) throws PatchException {
        for (DiffEntry e : index.values()) {
            Path p = Trees.resolve(dst, e.path);
            boolean good;
            switch (e.kind) {
                case ADDED:
                case CHANGED:
                    good = Files.isRegularFile(p, LinkOption.NOFOLLOW_LINKS) && size(p) == e.targetSize
                        && crc(p) == e.targetCrc && mode(p) == e.mode;
                    break;
                case DIRECTORY:
                    good = Files.isDirectory(p, LinkOption.NOFOLLOW_LINKS);
                    break;
                default:
                    good = !Files.exists(p, LinkOption.NOFOLLOW_LINKS);
                    break;
            }
            if (!good)
                throw new PatchException(PatchException.DOES_NOT_VERIFY,
                    "the patched tree does not verify at " + e.path);
            log.step("verified: " + e.path);
        }
    }

    static long size(Path p) {
        try {
            return Files.size(p);
        } catch (IOException e) {
            return -1;
        }
    }

    static long crc(Path p) {
        CRC32 crc = new CRC32();
        byte[] buf = new byte[64 * 1024];
        try (InputStream in = Files.newInputStream(p, LinkOption.NOFOLLOW_LINKS)) {
            for (int n; (n = in.read(buf)) > 0; )
                crc.update(buf, 0, n);
        } catch (IOException e) {
            return -1;
        }
        return crc.getValue();
    }

    static int mode(Path p) {
        try {
            PosixFileAttributes attrs = Files.readAttributes(p, PosixFileAttributes.class, LinkOption.NOFOLLOW_LINKS);
            return Trees.modeOf(attrs.permissions());
        } catch (IOException | UnsupportedOperationException e) {
            return -1;
        }
    }
}
