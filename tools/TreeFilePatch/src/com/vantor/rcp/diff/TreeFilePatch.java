package com.vantor.rcp.diff;

import java.io.IOException;
import java.io.PrintStream;
import java.nio.file.Files;
import java.nio.file.NoSuchFileException;
import java.nio.file.Path;
import java.util.LinkedHashMap;
import java.util.List;
import java.util.Map;
import java.util.TreeMap;

/**
 * Patches a directory tree with a tree diff:
 *
 * <pre>
 *   java -cp JVMTool.jar com.vantor.rcp.diff.TreeFilePatch src=DIR dst=DIR diff=FILE
 *        [out=LOGFILE] [-show=patchlist|copies|all]... [-silent] [-v]
 * </pre>
 *
 * Writes dst as src with the diff applied, after checking that src is the
 * tree the diff was made for, and checks dst afterwards. Exit codes:
 * 0 patched and verified; 1 unexpected internal error; 2 bad usage;
 * 3 diff unreadable or damaged; 4 diff made for another source tree;
 * 5 dst cannot be removed or written (or is src); 6 dst does not verify.
 * On any failure no dst is left behind.
 */
public final class TreeFilePatch {
    static final int OK = 0;
    static final int INTERNAL = 1;

    private TreeFilePatch() {
    }

    public static void main(String[] argv) {
        System.exit(run(argv, System.out, System.err));
    }

    static int run(String[] argv, PrintStream out, PrintStream err) {
        Arguments args;
        try {
            args = Arguments.parse(argv);
        } catch (PatchException e) {
            err.println("TreeFilePatch: " + e.getMessage());
            return e.exitCode;
        }
        try (PatchLog log = new PatchLog(args, out)) {
            return patch(args, log, err);
        }
    }

    private static int patch(Arguments args, PatchLog log, PrintStream err) {
        boolean dstMade = false;
        try {
            log.step("TreeFilePatch src=" + args.src + " dst=" + args.dst + " diff=" + args.diff);
            TreeWriter.removeLeftOver(args.src, args.dst, log);
            byte[] diff = readDiff(args.diff);
            List<DiffEntry> entries = DiffReader.read(diff);
            log.step("diff read: " + entries.size() + " entries");
            Map<String, DiffEntry> index = new TreeMap<>();
            for (DiffEntry e : entries)
                index.put(e.path, e);
            log.step("checking the source tree " + args.src);
            SourceTree src = SourceTree.scan(args.src);
            TreeVerifier.checkSource(src, index, log);
            FreeSpace.check(src, index, args.dst);
            log.step("writing the patched tree " + args.dst);
            dstMade = true;
            new TreeWriter(src, args.dst, diff, index, log).write();
            log.step("verifying the patched tree " + args.dst);
            TreeVerifier.checkResult(args.dst, index, log);
            log.result("TreeFilePatch: patched " + args.src + " to " + args.dst + " (" + summary(entries) + ")");
            return OK;
        } catch (PatchException e) {
            return fail(log, err, e.getMessage(), e.exitCode, dstMade ? args.dst : null);
        } catch (RuntimeException | OutOfMemoryError e) {
            return fail(log, err, "internal error: " + e, INTERNAL, dstMade ? args.dst : null);
        }
    }

    private static int fail(PatchLog log, PrintStream err, String message, int code, Path made) {
        log.error("TreeFilePatch: " + message + " (exit " + code + ")", err);
        if (made != null) {
            try {
                TreeWriter.deleteTree(made);
            } catch (PatchException e) {
                log.error("TreeFilePatch: " + e.getMessage(), err);
            }
        }
        return code;
    }

    private static byte[] readDiff(Path path) throws PatchException {
        try {
            if (Files.size(path) > Integer.MAX_VALUE - 16)
                throw PatchException.damaged(path + " is too large");
            return Files.readAllBytes(path);
        } catch (NoSuchFileException e) {
            throw PatchException.damaged("cannot read " + path + ": no such file");
        } catch (IOException e) {
            throw PatchException.damaged("cannot read " + path + ": " + e.getMessage());
        }
    }

    private static String summary(List<DiffEntry> entries) {
        Map<DiffEntry.Kind, Integer> counts = new LinkedHashMap<>();
        for (DiffEntry.Kind k : DiffEntry.Kind.values())
            counts.put(k, 0);
        for (DiffEntry e : entries)
            counts.merge(e.kind, 1, Integer::sum);
        return counts.get(DiffEntry.Kind.CHANGED) + " changed, " + counts.get(DiffEntry.Kind.ADDED) + " added, "
            + counts.get(DiffEntry.Kind.REMOVED) + " removed";
    }
}
