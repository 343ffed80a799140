package com.vantor.rcp.diff;

import java.util.zip.DataFormatException;
import java.util.zip.Inflater;

/**
 * The inflated bytes of an entry's payload, read in order. The declared raw
 * size caps the output: a stream that gives more, less, or is followed by
 * stray bytes is refused as damaged, and a stream that stops giving output
 * ends the read instead of looping.
 */
final class Payload implements AutoCloseable {
    private final Inflater inflater = new Inflater();
    private final String path;
    private final long rawSize;
    private long produced;

    Payload(byte[] diff, DiffEntry entry) {
        this.path = entry.path;
        this.rawSize = entry.rawSize;
        inflater.setInput(diff, entry.packedOffset, entry.packedSize);
    }

    long left() {
        return rawSize - produced;
    }

    /** Fills buf[off, off + len) completely; len may not exceed left(). */
    void readFully(byte[] buf, int off, int len) throws PatchException {
        if (len > left())
            throw PatchException.damaged("payload of " + path + " ends early");
        while (len > 0) {
            int n = inflate(buf, off, len);
            if (n == 0)
                throw PatchException.damaged("payload of " + path + " " + whyNoOutput());
            produced += n;
            off += n;
            len -= n;
        }
    }

    /** After the last byte: the stream must end here, with no byte after it. */
    void finish() throws PatchException {
        if (left() != 0)
            throw PatchException.damaged("payload of " + path + " shorter than declared");
        byte[] one = new byte[1];
        if (inflate(one, 0, 1) != 0)
            throw PatchException.damaged("payload of " + path + " longer than declared");
        if (!inflater.finished())
            throw PatchException.damaged("payload of " + path + " " + whyNoOutput());
        if (inflater.getRemaining() != 0)
            throw PatchException.damaged("payload of " + path + " followed by stray bytes");
    }

    private int inflate(byte[] buf, int off, int len) throws PatchException {
        try {
            return inflater.inflate(buf, off, len);
        } catch (DataFormatException e) {
            throw PatchException.damaged("payload of " + path + " does not inflate: " + e.getMessage());
        }
    }

    private String whyNoOutput() {
        if (inflater.finished())
            return "shorter than declared";
        if (inflater.needsDictionary())
            return "asks for a dictionary";
        return "truncated";
    }

    @Override
    public void close() {
        inflater.end();
    }
}
