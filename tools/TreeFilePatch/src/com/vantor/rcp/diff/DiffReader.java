package com.vantor.rcp.diff;

import java.nio.charset.CharacterCodingException;
import java.nio.charset.CodingErrorAction;
import java.nio.charset.StandardCharsets;
import java.nio.ByteBuffer;
import java.util.ArrayList;
import java.util.HashSet;
import java.util.List;
import java.util.Set;
import java.util.zip.CRC32;

/**
 * Reads a tree diff, version 1 (the builder writes the same format).
 * Integers are little-endian.
 *
 * <pre>
 *   magic "UPVTDIFF", version u16 = 1
 *   entries until the end marker, each:
 *     kind u8: 1 directory, 2 added file, 3 removed file, 4 changed file,
 *              5 removed directory
 *     path u16 length (1..4096) + bytes, relative, '/' (or '\') separated
 *     kinds 3, 4: source size u64, source CRC-32 u32
 *     kinds 2, 4: target size u64, target CRC-32 u32, mode u32 (<= 0777),
 *                 raw size u64, packed size u64, packed bytes (zlib stream)
 *                 (kind 2: raw = the file, raw size = target size;
 *                  kind 4: raw = a delta, raw size <= 13 * target size + 1)
 *   end: u8 0
 *   checksum: u32 CRC-32 of every byte before it, the last four bytes,
 *             checked first so that damage is reported as damage.
 * </pre>
 *
 * Every length is checked against the bytes left before use, and every path
 * is refused when empty, absolute, with a drive, with an empty, "." or ".."
 * component, or holding NUL.
 */
final class DiffReader {
    static final byte[] MAGIC = "UPVTDIFF".getBytes(StandardCharsets.US_ASCII);
    static final int VERSION = 1;
    static final int MAX_PATH = 4096;
    static final long MAX_FILE_SIZE = 1L << 48;

    private final byte[] bytes;
    private final int end;  // where the checksum starts
    private int pos;

    private DiffReader(byte[] bytes) {
        this.bytes = bytes;
        this.end = Math.max(0, bytes.length - 4);
    }

    static List<DiffEntry> read(byte[] bytes) throws PatchException {
        return new DiffReader(bytes).entries();
    }

    private List<DiffEntry> entries() throws PatchException {
        if (bytes.length < MAGIC.length + 2 + 1 + 4)
            throw PatchException.damaged("not a tree diff (too short)");
        CRC32 check = new CRC32();
        check.update(bytes, 0, end);
        long crc = 0;
        for (int i = 0; i < 4; ++i)
            crc |= (bytes[end + i] & 0xFFL) << (8 * i);
        if (check.getValue() != crc)
            throw PatchException.damaged("checksum mismatch: the diff is damaged or truncated");
        for (byte b : MAGIC)
            if (left() < 1 || bytes[pos++] != b)
                throw PatchException.damaged("not a tree diff (no magic)");
        int version = (int) number(2, "version");
        if (version != VERSION)
            throw PatchException.damaged("unknown version " + version);
        List<DiffEntry> entries = new ArrayList<>();
        Set<String> seen = new HashSet<>();
        while (true) {
            int code = (int) number(1, "entry kind");
            if (code == 0)
                break;
            DiffEntry.Kind kind = DiffEntry.Kind.of(code);
            if (kind == null)
                throw PatchException.damaged("unknown entry kind " + code + at());
            DiffEntry e = entry(kind);
            if (!seen.add(e.path))
                throw PatchException.damaged("path named twice: " + e.path);
            entries.add(e);
        }
        if (left() != 0)
            throw PatchException.damaged(left() + " bytes between the end marker and the checksum");
        return entries;
    }

    private DiffEntry entry(DiffEntry.Kind kind) throws PatchException {
        int length = (int) number(2, "path length");
        if (length > left())
            throw PatchException.damaged("truncated path" + at());
        String raw = text(pos, length);
        pos += length;
        DiffEntry e = new DiffEntry(kind, normalPath(raw));
        if (kind.hasSource()) {
            e.sourceSize = size("source size", e.path);
            e.sourceCrc = number(4, "source checksum");
        }
        if (kind.hasTarget()) {
            e.targetSize = size("target size", e.path);
            e.targetCrc = number(4, "target checksum");
            long mode = number(4, "mode");
            if (mode > 0777)
                throw PatchException.damaged("mode out of range for " + e.path);
            e.mode = (int) mode;
            e.rawSize = size("payload size", e.path);
            long limit = kind == DiffEntry.Kind.ADDED ? e.targetSize : 13 * e.targetSize + 1;
            if ((kind == DiffEntry.Kind.ADDED && e.rawSize != e.targetSize) || e.rawSize > limit)
                throw PatchException.damaged("payload size does not fit the file size for " + e.path);
            long packed = number(8, "packed size");
            if (packed < 0 || packed > left())
                throw PatchException.damaged("truncated payload of " + e.path + at());
            e.packedOffset = pos;
            e.packedSize = (int) packed;
            pos += (int) packed;
        }
        return e;
    }

    /** The path with '/' separators, or a refusal saying why. */
    static String normalPath(String path) throws PatchException {
        String problem = pathProblem(path);
        if (problem != null)
            throw PatchException.damaged("refused path \"" + path.replace('\0', '?') + "\": " + problem);
        return path.replace('\\', '/');
    }

    static String pathProblem(String path) {
        if (path.isEmpty())
            return "empty";
        if (path.length() > MAX_PATH)
            return "too long";
        if (path.indexOf('\0') >= 0)
            return "holds NUL";
        char first = path.charAt(0);
        if (first == '/' || first == '\\')
            return "absolute";
        if (path.length() >= 2 && path.charAt(1) == ':' && Character.isLetter(first))
            return "names a drive";
        for (String part : path.replace('\\', '/').split("/", -1)) {
            if (part.isEmpty() || part.equals("."))
                return "has an empty or \".\" component";
            if (part.equals(".."))
                return "has a \"..\" component";
        }
        return null;
    }

    private String text(int offset, int length) throws PatchException {
        try {
            return StandardCharsets.UTF_8.newDecoder()
                .onMalformedInput(CodingErrorAction.REPORT)
                .onUnmappableCharacter(CodingErrorAction.REPORT)
                .decode(ByteBuffer.wrap(bytes, offset, length))
                .toString();
        } catch (CharacterCodingException e) {
            throw PatchException.damaged("path is not UTF-8" + at());
        }
    }

    private long size(String what, String path) throws PatchException {
        long value = number(8, what);
        if (value < 0 || value > MAX_FILE_SIZE)
            throw PatchException.damaged(what + " out of range for " + path);
        return value;
    }

    private long number(int width, String what) throws PatchException {
        if (left() < width)
            throw PatchException.damaged("truncated at the " + what + at());
        long value = 0;
        for (int i = 0; i < width; ++i)
            value |= (bytes[pos + i] & 0xFFL) << (8 * i);
        pos += width;
        return value;
    }

    private int left() {
        return end - pos;
    }

    private String at() {
        return " at offset " + pos;
    }
}
