package com.vantor.rcp.diff;

/** One entry of a tree diff (format in DiffReader). */
final class DiffEntry {
    enum Kind {
        DIRECTORY(1), ADDED(2), REMOVED(3), CHANGED(4), REMOVED_DIRECTORY(5);

        final int code;

        Kind(int code) {
            this.code = code;
        }

        boolean hasSource() {
            return this == REMOVED || this == CHANGED;
        }

        boolean hasTarget() {
            return this == ADDED || this == CHANGED;
        }

        static Kind of(int code) {
            for (Kind k : values())
                if (k.code == code)
                    return k;
            return null;
        }
    }

    final Kind kind;
    final String path;  // validated, '/'-separated
    long sourceSize;
    long sourceCrc;
    long targetSize;
    long targetCrc;
    int mode;
    long rawSize;
    int packedOffset;   // into the diff's bytes
    int packedSize;

    DiffEntry(Kind kind, String path) {
        this.kind = kind;
        this.path = path;
    }
}
