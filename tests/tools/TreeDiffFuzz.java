package com.vantor.rcp.diff;

import java.io.ByteArrayOutputStream;
import java.io.IOException;
import java.io.OutputStream;
import java.io.PrintStream;
import java.nio.charset.StandardCharsets;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.nio.file.attribute.PosixFilePermissions;
import java.util.ArrayList;
import java.util.List;
import java.util.Map;
import java.util.SplittableRandom;
import java.util.TreeMap;
import java.util.concurrent.ExecutionException;
import java.util.concurrent.ExecutorService;
import java.util.concurrent.Executors;
import java.util.concurrent.Future;
import java.util.concurrent.TimeUnit;
import java.util.concurrent.TimeoutException;
import java.util.zip.CRC32;
import java.util.zip.DataFormatException;
import java.util.zip.Deflater;
import java.util.zip.Inflater;

/**
 * A deterministic mutation fuzzer for the tree-diff tool as the installer
 * runs it: a valid diff made by mkfix from two small runtimes is mutated
 * (bits flipped, bytes set, inserted, deleted, cut; inside an inflated
 * payload or delta and packed again; header numbers bent) and applied with
 * TreeFilePatch.run, in-process, to a copy of the source tree that holds a
 * link to a directory outside.
 *
 * Every input must end with a result (0) or one of the tool's own refusals
 * (2 to 6); a finding is the internal-error exit (an unexpected exception
 * the tool caught), any throwable that escapes, an input that runs longer
 * than the watchdog allows, or a change anywhere but the patched tree: the
 * source, the directory outside, or the work directory around them.
 *
 * <pre>
 *   java -cp TreeFilePatch.jar:TreeDiffFuzz.jar com.vantor.rcp.diff.TreeDiffFuzz
 *        --mkfix PATH --work DIR [--runs N] [--seed S] [--only I]
 * </pre>
 * Input I of a run is the same for the same seed, whatever else ran: a
 * finding is replayed with --only I, and its bytes are kept in
 * DIR/findings/input-I.diff. Exit 0 when nothing was found, 1 otherwise,
 * 2 for bad usage or a fixture that cannot be made.
 */
public final class TreeDiffFuzz {
    private static final long WATCHDOG_SECONDS = 60;

    private final Path work;
    private final Path src;
    private final Path outside;
    private final Path dst;
    private final Path diffFile;
    private final byte[] seedDiff;
    private final List<DiffEntry> seedEntries;
    private final Map<String, String> srcBefore;
    private final Map<String, String> outsideBefore;
    private final Map<Integer, Integer> exitCodes = new TreeMap<>();
    private final List<String> findings = new ArrayList<>();

    private TreeDiffFuzz(Path work, Path mkfix) throws Exception {
        this.work = work;
        if (Files.exists(work, LinkOption.NOFOLLOW_LINKS))
            TreeWriter.deleteTree(work);
        Files.createDirectories(work);
        Path oldTree = work.resolve("old");
        Path newTree = work.resolve("new");
        makeRuntimes(oldTree, newTree);
        Path made = work.resolve("seed.diff");
        Process p = new ProcessBuilder(mkfix.toString(), "diff", oldTree.toString(), newTree.toString(), "-o",
            made.toString()).redirectErrorStream(true).start();
        String said = new String(p.getInputStream().readAllBytes(), StandardCharsets.UTF_8);
        if (p.waitFor() != 0)
            throw new IllegalStateException("mkfix diff failed: " + said);
        seedDiff = Files.readAllBytes(made);
        seedEntries = DiffReader.read(seedDiff);
        // The tree the tool patches, as the installer's runtime directory,
        // with a link out of it that no write may go through.
        src = work.resolve("jvm");
        outside = work.resolve("outside");
        Files.createDirectories(outside);
        Files.writeString(outside.resolve("keep"), "root's own file\n");
        copyTree(oldTree, src);
        Files.createSymbolicLink(src.resolve("escape"), outside);
        Files.createSymbolicLink(src.resolve("lib").resolve("escape"), outside);
        dst = work.resolve("jvm_patched");
        diffFile = work.resolve("UPTMP0007.TMP");
        srcBefore = snapshot(src);
        outsideBefore = snapshot(outside);
        // The seed itself must apply: otherwise nothing below means much.
        Files.write(diffFile, seedDiff);
        int code = apply();
        if (code != 0)
            throw new IllegalStateException("the unmutated diff does not apply (exit " + code + ")");
    }

    // --- the fixture ------------------------------------------------------

    private static void makeRuntimes(Path oldTree, Path newTree) throws IOException {
        SplittableRandom r = new SplittableRandom(7);
        byte[] java = bytes(r, 3000);
        byte[] lib = bytes(r, 2000);
        String text = "grant {\n  permission java.security.AllPermission;\n};\n".repeat(20);
        write(oldTree, "bin/java", java, "rwxr-xr-x");
        write(oldTree, "lib/libjvm.so", lib, "rwxr-xr-x");
        write(oldTree, "lib/security/java.pol", text.getBytes(StandardCharsets.UTF_8), "rw-r--r--");
        write(oldTree, "lib/gone.txt", "removed by the fix\n".getBytes(StandardCharsets.UTF_8), "rw-r--r--");
        write(oldTree, "legal/old/notice", "an old notice\n".getBytes(StandardCharsets.UTF_8), "rw-r--r--");
        Files.createSymbolicLink(oldTree.resolve("conf"), Path.of("lib/security"));

        byte[] newJava = java.clone();
        for (int i = 1000; i < 1040; ++i)
            newJava[i] ^= 0x5a;
        byte[] newLib = new byte[lib.length + 500];
        System.arraycopy(lib, 0, newLib, 0, 1200);
        System.arraycopy(bytes(r, 500), 0, newLib, 1200, 500);
        System.arraycopy(lib, 1200, newLib, 1700, lib.length - 1200);
        write(newTree, "bin/java", newJava, "rwxr-xr-x");
        write(newTree, "lib/libjvm.so", newLib, "rwxr-x---");
        write(newTree, "lib/security/java.pol", (text + "// patched\n").getBytes(StandardCharsets.UTF_8),
            "rw-r--r--");
        write(newTree, "lib/added/new.jar", bytes(r, 700), "rw-r--r--");
        Files.createDirectories(newTree.resolve("legal/empty"));
        Files.createSymbolicLink(newTree.resolve("conf"), Path.of("lib/security"));
    }

    private static byte[] bytes(SplittableRandom r, int n) {
        byte[] b = new byte[n];
        for (int i = 0; i < n; ++i)
            b[i] = (byte) (r.nextInt(4) == 0 ? r.nextInt(256) : 'a' + (i % 7));
        return b;
    }

    private static void write(Path root, String rel, byte[] content, String perms) throws IOException {
        Path p = root.resolve(rel);
        Files.createDirectories(p.getParent());
        Files.write(p, content);
        Files.setPosixFilePermissions(p, PosixFilePermissions.fromString(perms));
    }

    private static void copyTree(Path from, Path to) throws IOException {
        Files.walkFileTree(from, new SimpleFileVisitor<Path>() {
            @Override
            public FileVisitResult preVisitDirectory(Path dir, BasicFileAttributes attrs) throws IOException {
                Files.createDirectories(to.resolve(from.relativize(dir)));
                return FileVisitResult.CONTINUE;
            }

            @Override
            public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) throws IOException {
                Files.copy(file, to.resolve(from.relativize(file)), LinkOption.NOFOLLOW_LINKS,
                    java.nio.file.StandardCopyOption.COPY_ATTRIBUTES);
                return FileVisitResult.CONTINUE;
            }
        });
    }

    /** Every path below root with its type, mode, link target or CRC. */
    private static Map<String, String> snapshot(Path root) throws IOException {
        Map<String, String> out = new TreeMap<>();
        Files.walkFileTree(root, new SimpleFileVisitor<Path>() {
            @Override
            public FileVisitResult preVisitDirectory(Path dir, BasicFileAttributes attrs) throws IOException {
                out.put(root.relativize(dir) + "/", mode(dir));
                return FileVisitResult.CONTINUE;
            }

            @Override
            public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) throws IOException {
                String what;
                if (attrs.isSymbolicLink()) {
                    what = "-> " + Files.readSymbolicLink(file);
                } else {
                    CRC32 crc = new CRC32();
                    crc.update(Files.readAllBytes(file));
                    what = mode(file) + " " + attrs.size() + " " + Long.toHexString(crc.getValue());
                }
                out.put(root.relativize(file).toString(), what);
                return FileVisitResult.CONTINUE;
            }
        });
        return out;
    }

    private static String mode(Path p) throws IOException {
        return PosixFilePermissions.toString(Files.getPosixFilePermissions(p, LinkOption.NOFOLLOW_LINKS));
    }

    // --- the mutations ----------------------------------------------------

    /** Input i of the run: the seed diff mutated by a generator of its own. */
    private byte[] input(long seed, int i) {
        SplittableRandom r = new SplittableRandom(seed * 1_000_003L + i);
        byte[] out;
        switch (r.nextInt(5)) {
            case 0:
                out = mutateBytes(seedDiff, r, 1 + r.nextInt(4));
                break;
            case 1:
                out = mutatePayload(r);
                break;
            case 2:
                out = bendNumber(r);
                break;
            case 3:
                out = swapPath(r);
                break;
            default:
                out = mutateBytes(mutatePayload(r), r, 1);
                break;
        }
        // Most inputs are sealed again, so that they get past the checksum
        // to the reader, the inflater and the delta.
        if (r.nextInt(10) != 0)
            seal(out);
        return out;
    }

    private static byte[] mutateBytes(byte[] in, SplittableRandom r, int count) {
        byte[] b = in.clone();
        for (int n = 0; n < count && b.length > 0; ++n) {
            int at = r.nextInt(b.length);
            switch (r.nextInt(6)) {
                case 0:
                    b[at] ^= (byte) (1 << r.nextInt(8));
                    break;
                case 1:
                    b[at] = (byte) new int[] {0, 1, 0x7f, 0x80, 0xff, r.nextInt(256)}[r.nextInt(6)];
                    break;
                case 2: {
                    byte[] add = new byte[1 + r.nextInt(16)];
                    for (int k = 0; k < add.length; ++k)
                        add[k] = (byte) r.nextInt(256);
                    b = splice(b, at, 0, add);
                    break;
                }
                case 3:
                    b = splice(b, at, Math.min(b.length - at, 1 + r.nextInt(16)), new byte[0]);
                    break;
                case 4:
                    b = java.util.Arrays.copyOf(b, at);
                    break;
                default: {
                    // A stretch repeated: entries and operations named twice.
                    int len = Math.min(b.length - at, 1 + r.nextInt(64));
                    byte[] copy = java.util.Arrays.copyOfRange(b, at, at + len);
                    b = splice(b, at, 0, copy);
                    break;
                }
            }
        }
        return b;
    }

    private static byte[] splice(byte[] b, int at, int remove, byte[] insert) {
        byte[] out = new byte[b.length - remove + insert.length];
        System.arraycopy(b, 0, out, 0, at);
        System.arraycopy(insert, 0, out, at, insert.length);
        System.arraycopy(b, at + remove, out, at + insert.length, b.length - at - remove);
        return out;
    }

    /** An entry's raw payload (a file, or a delta) mutated and packed again. */
    private byte[] mutatePayload(SplittableRandom r) {
        List<DiffEntry> withPayload = new ArrayList<>();
        for (DiffEntry e : seedEntries)
            if (e.kind.hasTarget())
                withPayload.add(e);
        DiffEntry chosen = withPayload.get(r.nextInt(withPayload.size()));
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        out.write(seedDiff, 0, chosen.packedOffset - 16);
        byte[] raw = mutateBytes(inflate(chosen), r, 1 + r.nextInt(3));
        byte[] packed = deflate(raw);
        // The declared raw size follows the bytes, or stays (a lie either way).
        long rawSize = r.nextInt(3) == 0 ? chosen.rawSize : raw.length;
        writeNumber(out, rawSize, 8);
        writeNumber(out, packed.length, 8);
        out.write(packed, 0, packed.length);
        int after = chosen.packedOffset + chosen.packedSize;
        out.write(seedDiff, after, seedDiff.length - after);
        return out.toByteArray();
    }

    /** Names that lead through the links, out of the tree, or onto each other. */
    private static final String[] PATHS = {
        "escape", "escape/keep", "escape/new", "lib/escape/keep", "lib/escape/x/y", "conf/java.pol", "conf",
        "conf/x", "../outside/keep", "lib/../../outside/keep", "lib\\..\\..\\x", "/tmp/x", "C:\\x", "lib//x",
        "./x", "lib/.", "bin/java/x", "bin", "lib", "lib/security", "legal/old", "legal/old/notice",
        "lib/security/java.pol", "UPTMP0007.TMP", "x".repeat(300), "a/".repeat(2000) + "b", "\u00e9t\u00e9",
        "nul\u0000x", "lib/libjvm.so", "bin/java",
    };

    /** An entry's path replaced by one of PATHS, with its length. */
    private byte[] swapPath(SplittableRandom r) {
        DiffEntry e = seedEntries.get(r.nextInt(seedEntries.size()));
        byte[] old = e.path.getBytes(StandardCharsets.UTF_8);
        int at = find(seedDiff, old);
        if (at < 2)
            return mutateBytes(seedDiff, r, 1);
        byte[] path = PATHS[r.nextInt(PATHS.length)].getBytes(StandardCharsets.UTF_8);
        byte[] withLength = new byte[path.length + 2];
        withLength[0] = (byte) path.length;
        withLength[1] = (byte) (path.length >>> 8);
        System.arraycopy(path, 0, withLength, 2, path.length);
        return splice(seedDiff, at - 2, old.length + 2, withLength);
    }

    /** Where needle starts right after its own u16 length, or -1. */
    private static int find(byte[] hay, byte[] needle) {
        outer:
        for (int i = 2; i + needle.length <= hay.length; ++i) {
            if ((hay[i - 2] & 0xFF) != (needle.length & 0xFF) || (hay[i - 1] & 0xFF) != needle.length >>> 8)
                continue;
            for (int k = 0; k < needle.length; ++k)
                if (hay[i + k] != needle[k])
                    continue outer;
            return i;
        }
        return -1;
    }

    /** A size, offset or length field set to an edge value. */
    private byte[] bendNumber(SplittableRandom r) {
        byte[] b = seedDiff.clone();
        DiffEntry e = seedEntries.get(r.nextInt(seedEntries.size()));
        if (!e.kind.hasTarget())
            return mutateBytes(b, r, 1);
        // raw size and packed size sit right before the packed bytes; the
        // target size, CRC and mode before them.
        // A changed file's source size sits before those.
        int[] fields = e.kind.hasSource()
            ? new int[] {e.packedOffset - 16, e.packedOffset - 8, e.packedOffset - 32, e.packedOffset - 44}
            : new int[] {e.packedOffset - 16, e.packedOffset - 8, e.packedOffset - 32};
        int at = fields[r.nextInt(fields.length)];
        long[] values = {0, 1, e.targetSize - 1, e.targetSize + 1, 13 * e.targetSize + 1, 13 * e.targetSize + 2,
            Integer.MAX_VALUE, 0xFFFFFFFFL, 1L << 48, (1L << 48) + 1, Long.MAX_VALUE, -1};
        long v = values[r.nextInt(values.length)];
        for (int k = 0; k < 8; ++k)
            b[at + k] = (byte) (v >>> (8 * k));
        return b;
    }

    private byte[] inflate(DiffEntry e) {
        Inflater inf = new Inflater();
        try {
            inf.setInput(seedDiff, e.packedOffset, e.packedSize);
            byte[] raw = new byte[(int) e.rawSize];
            int n = 0;
            while (n < raw.length && !inf.finished())
                n += inf.inflate(raw, n, raw.length - n);
            return raw;
        } catch (DataFormatException x) {
            throw new IllegalStateException("the seed's payload does not inflate", x);
        } finally {
            inf.end();
        }
    }

    private static byte[] deflate(byte[] raw) {
        Deflater def = new Deflater();
        def.setInput(raw);
        def.finish();
        ByteArrayOutputStream out = new ByteArrayOutputStream();
        byte[] buf = new byte[4096];
        while (!def.finished())
            out.write(buf, 0, def.deflate(buf));
        def.end();
        return out.toByteArray();
    }

    private static void writeNumber(ByteArrayOutputStream out, long v, int width) {
        for (int k = 0; k < width; ++k)
            out.write((int) (v >>> (8 * k)) & 0xFF);
    }

    /** The trailing checksum made right for whatever precedes it. */
    private static void seal(byte[] b) {
        if (b.length < 4)
            return;
        CRC32 crc = new CRC32();
        crc.update(b, 0, b.length - 4);
        long v = crc.getValue();
        for (int k = 0; k < 4; ++k)
            b[b.length - 4 + k] = (byte) (v >>> (8 * k));
    }

    // --- one execution ----------------------------------------------------

    private int apply() {
        PrintStream none = new PrintStream(OutputStream.nullOutputStream());
        return TreeFilePatch.run(new String[] {"src=" + src, "dst=" + dst, "diff=" + diffFile, "-show=all", "-v"},
            none, none);
    }

    private void runOne(ExecutorService runner, long seed, int i) throws Exception {
        byte[] in = input(seed, i);
        Files.write(diffFile, in);
        Future<Integer> run = runner.submit(this::apply);
        String problem = null;
        try {
            int code = run.get(WATCHDOG_SECONDS, TimeUnit.SECONDS);
            exitCodes.merge(code, 1, Integer::sum);
            if (code == TreeFilePatch.INTERNAL || code < 0 || code > PatchException.DOES_NOT_VERIFY)
                problem = "exit " + code + " (an unexpected exception inside the tool)";
        } catch (TimeoutException e) {
            keep(i, in, "no result after " + WATCHDOG_SECONDS + " s (a hang)");
            report(seed);
            // A thread that hangs cannot be stopped: the run ends here.
            System.exit(1);
        } catch (ExecutionException e) {
            problem = "escaped: " + e.getCause();
        }
        if (problem == null)
            problem = changedOutsideTheTarget();
        if (problem != null)
            keep(i, in, problem);
    }

    /** What changed besides the patched tree, or null. */
    private String changedOutsideTheTarget() throws IOException {
        if (!snapshot(src).equals(srcBefore))
            return "the source tree changed";
        if (!snapshot(outside).equals(outsideBefore))
            return "the directory outside changed (written through a link?)";
        try (var names = Files.list(work)) {
            for (Path p : (Iterable<Path>) names::iterator) {
                String name = p.getFileName().toString();
                if (!List.of("old", "new", "seed.diff", "jvm", "outside", "jvm_patched", "UPTMP0007.TMP",
                        "findings").contains(name))
                    return "a new name beside the trees: " + name;
            }
        }
        return null;
    }

    private void keep(int i, byte[] in, String problem) throws IOException {
        findings.add("input " + i + ": " + problem);
        Path dir = work.resolve("findings");
        Files.createDirectories(dir);
        Files.write(dir.resolve("input-" + i + ".diff"), in);
    }

    private void report(long seed) {
        int total = exitCodes.values().stream().mapToInt(Integer::intValue).sum();
        System.out.println("TreeDiffFuzz: seed " + seed + ", " + total + " executions, exit codes " + exitCodes
            + ", " + findings.size() + " findings");
        for (String f : findings)
            System.out.println("  " + f);
    }

    public static void main(String[] argv) throws Exception {
        Path mkfix = null;
        Path work = null;
        int runs = 2000;
        long seed = 1;
        int only = -1;
        for (int k = 0; k + 1 < argv.length; k += 2) {
            switch (argv[k]) {
                case "--mkfix": mkfix = Path.of(argv[k + 1]); break;
                case "--work": work = Path.of(argv[k + 1]); break;
                case "--runs": runs = Integer.parseInt(argv[k + 1]); break;
                case "--seed": seed = Long.parseLong(argv[k + 1]); break;
                case "--only": only = Integer.parseInt(argv[k + 1]); break;
                default:
                    System.err.println("TreeDiffFuzz: unknown option " + argv[k]);
                    System.exit(2);
            }
        }
        if (mkfix == null || work == null) {
            System.err.println("usage: TreeDiffFuzz --mkfix PATH --work DIR [--runs N] [--seed S] [--only I]");
            System.exit(2);
        }
        TreeDiffFuzz fuzz;
        try {
            fuzz = new TreeDiffFuzz(work.toAbsolutePath(), mkfix);
        } catch (Exception e) {
            System.err.println("TreeDiffFuzz: cannot make the fixture: " + e);
            System.exit(2);
            return;
        }
        ExecutorService runner = Executors.newSingleThreadExecutor(task -> {
            Thread t = new Thread(task, "patch");
            t.setDaemon(true);
            return t;
        });
        for (int i = only >= 0 ? only : 0; i < (only >= 0 ? only + 1 : runs); ++i)
            fuzz.runOne(runner, seed, i);
        runner.shutdownNow();
        fuzz.report(seed);
        System.exit(fuzz.findings.isEmpty() ? 0 : 1);
    }
}
