package com.vantor.rcp.diff;

import java.io.IOException;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Map;

/**
 * Holds what the patched tree will take against the free space where it
 * is written, before anything is written: a diff that declares more than
 * the disk holds (damaged, or a bomb of a few bytes inflating to
 * terabytes) is refused whole instead of filling the disk half-way.
 */
final class FreeSpace {
    private FreeSpace() {
    }

    static void check(SourceTree src, Map<String, DiffEntry> index, Path dst) throws PatchException {
        long needed = needed(src, index);
        Path parent = dst.toAbsolutePath().normalize().getParent();
        long free;
        try {
            free = Files.getFileStore(parent).getUsableSpace();
        } catch (IOException e) {
            throw PatchException.cannotWrite("cannot tell the free space of " + parent + ": " + e.getMessage());
        }
        if (needed > free)
            throw PatchException.cannotWrite("it needs " + needed + " bytes, but " + parent + " has " + free + " free");
    }

    /** The bytes of the copied source files and of every file the diff writes. */
    private static long needed(SourceTree src, Map<String, DiffEntry> index) throws PatchException {
        long total = 0;
        for (Map.Entry<String, SourceTree.Type> e : src.entries.entrySet()) {
            DiffEntry d = index.get(e.getKey());
            if (e.getValue() != SourceTree.Type.FILE || (d != null && d.kind.hasSource()))
                continue;
            try {
                total = Math.addExact(total, Files.readAttributes(src.root.resolve(e.getKey()),
                    BasicFileAttributes.class, LinkOption.NOFOLLOW_LINKS).size());
            } catch (IOException ex) {
                throw PatchException.wrongSource("cannot read " + e.getKey() + ": " + ex.getMessage());
            }
        }
        for (DiffEntry d : index.values())
            if (d.kind.hasTarget())
                total = Math.addExact(total, d.targetSize);  // each at most 2^48: no overflow in practice
        return total;
    }
}
