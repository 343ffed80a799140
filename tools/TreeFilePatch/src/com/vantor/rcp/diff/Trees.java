package com.vantor.rcp.diff;

import java.nio.file.InvalidPathException;
import java.nio.file.Path;
import java.nio.file.attribute.PosixFilePermission;
import java.util.EnumSet;
import java.util.Map;
import java.util.Set;

/** Small helpers over relative paths and permission bits. */
final class Trees {
    private static final PosixFilePermission[] BITS = {
        PosixFilePermission.OTHERS_EXECUTE, PosixFilePermission.OTHERS_WRITE, PosixFilePermission.OTHERS_READ,
        PosixFilePermission.GROUP_EXECUTE, PosixFilePermission.GROUP_WRITE, PosixFilePermission.GROUP_READ,
        PosixFilePermission.OWNER_EXECUTE, PosixFilePermission.OWNER_WRITE, PosixFilePermission.OWNER_READ,
    };

    private Trees() {
    }

    /** root/path for a validated '/'-separated path. */
    static Path resolve(Path root, String path) throws PatchException {
        try {
            return root.resolve(path);
        } catch (InvalidPathException e) {
            throw PatchException.damaged("path " + path + " cannot be used here: " + e.getMessage());
        }
    }

    /** The removed directory entry that holds path, or null. */
    static DiffEntry removedDirectoryHolding(Map<String, DiffEntry> index, String path) {
        for (int slash = path.indexOf('/'); slash >= 0; slash = path.indexOf('/', slash + 1)) {
            DiffEntry e = index.get(path.substring(0, slash));
            if (e != null && e.kind == DiffEntry.Kind.REMOVED_DIRECTORY)
                return e;
        }
        return null;
    }

    static int modeOf(Set<PosixFilePermission> perms) {
        int mode = 0;
        for (int i = 0; i < BITS.length; ++i)
            if (perms.contains(BITS[i]))
                mode |= 1 << i;
        return mode;
    }

    static Set<PosixFilePermission> permissionsOf(int mode) {
        Set<PosixFilePermission> perms = EnumSet.noneOf(PosixFilePermission.class);
        for (int i = 0; i < BITS.length; ++i)
            if ((mode & (1 << i)) != 0)
                perms.add(BITS[i]);
        return perms;
    }
}
