package com.vantor.rcp.diff;

import java.io.IOException;
import java.io.OutputStream;
import java.nio.ByteBuffer;
import java.nio.channels.FileChannel;

/**
 * Writes a changed file from its delta: operations until the end
 * operation, each 1 copy (source offset u64, length u32 >= 1), 2 insert
 * (length u32 >= 1, the bytes) or 0 end. A copy outside the source, output
 * beyond the target size or an early end is refused as damaged.
 */
final class DeltaWriter {
    private static final int CHUNK = 64 * 1024;

    private final Payload delta;
    private final FileChannel source;
    private final OutputStream out;
    private final DiffEntry entry;
    private final byte[] buf = new byte[CHUNK];
    private long written;

    DeltaWriter(Payload delta, FileChannel source, OutputStream out, DiffEntry entry) {
        this.delta = delta;
        this.source = source;
        this.out = out;
        this.entry = entry;
    }

    void run() throws PatchException, IOException {
        while (true) {
            int op = (int) number(1);
            if (op == 0)
                break;
            if (op == 1) {
                long offset = number(8);
                long length = number(4);
                copy(offset, length);
            } else if (op == 2) {
                insert(number(4));
            } else {
                throw damaged("unknown delta operation " + op);
            }
        }
        delta.finish();
        if (written != entry.targetSize)
            throw damaged("delta output shorter than declared");
    }

    private void copy(long offset, long length) throws PatchException, IOException {
        long size = source.size();
        if (length == 0 || offset < 0 || offset > size || length > size - offset)
            throw damaged("delta copies outside the source");
        reserve(length);
        while (length > 0) {
            ByteBuffer b = ByteBuffer.wrap(buf, 0, (int) Math.min(CHUNK, length));
            int n = source.read(b, offset);
            if (n <= 0)
                throw PatchException.wrongSource(entry.path + " shrank while it was read");
            out.write(buf, 0, n);
            offset += n;
            length -= n;
        }
    }

    private void insert(long length) throws PatchException, IOException {
        if (length == 0)
            throw damaged("empty delta insert");
        reserve(length);
        while (length > 0) {
            int n = (int) Math.min(CHUNK, length);
            delta.readFully(buf, 0, n);
            out.write(buf, 0, n);
            length -= n;
        }
    }

    private void reserve(long length) throws PatchException {
        if (length > entry.targetSize - written)
            throw damaged("delta output longer than declared");
        written += length;
    }

    private long number(int width) throws PatchException {
        if (delta.left() < width)
            throw damaged("delta truncated");
        delta.readFully(buf, 0, width);
        long value = 0;
        for (int i = 0; i < width; ++i)
            value |= (buf[i] & 0xFFL) << (8 * i);
        return value;
    }

    private PatchException damaged(String problem) {
        return PatchException.damaged(problem + " in " + entry.path);
    }
}
