package com.vantor.rcp.diff;

/** A failure that ends the run with one of the tool's exit codes. */
final class PatchException extends Exception {
    private static final long serialVersionUID = 1L;

    static final int USAGE = 2;
    static final int DAMAGED = 3;
    static final int WRONG_SOURCE = 4;
    static final int CANNOT_WRITE = 5;
    static final int DOES_NOT_VERIFY = 6;

    final int exitCode;

    PatchException(int exitCode, String message) {
        super(message);
        this.exitCode = exitCode;
    }

    static PatchException damaged(String message) {
        return new PatchException(DAMAGED, "damaged diff: " + message);
    }

    static PatchException wrongSource(String message) {
        return new PatchException(WRONG_SOURCE, "diff made for another source tree: " + message);
    }

    static PatchException cannotWrite(String message) {
        return new PatchException(CANNOT_WRITE, "cannot write the patched tree: " + message);
    }
}
