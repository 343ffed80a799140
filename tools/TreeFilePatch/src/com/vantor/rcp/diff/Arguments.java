package com.vantor.rcp.diff;

import java.nio.file.Path;
import java.util.EnumSet;
import java.util.Set;

/**
 * The command line: src=DIR dst=DIR diff=FILE [out=LOGFILE] [-show=WHAT]...
 * [-silent] [-v]. Paths are relative to the working directory and may use
 * '\' as well as '/' as separator, since the installer builds them as
 * drive paths.
 */
final class Arguments {
    /** What the log shows; -show may be given more than once. */
    enum Show { PATCHLIST, COPIES, ALL }

    Path src;
    Path dst;
    Path diff;
    Path out;
    boolean silent;
    boolean verbose;
    final Set<Show> show = EnumSet.noneOf(Show.class);

    static final String USAGE =
        "usage: TreeFilePatch src=DIR dst=DIR diff=FILE [out=LOGFILE] [-show=patchlist|copies|all]..."
        + " [-silent] [-v]";

    static Arguments parse(String[] args) throws PatchException {
        Arguments a = new Arguments();
        for (String arg : args) {
            if (arg.equals("-silent")) {
                a.silent = true;
            } else if (arg.equals("-v")) {
                a.verbose = true;
            } else if (arg.startsWith("-show=")) {
                a.show.add(showValue(arg.substring("-show=".length())));
            } else if (arg.startsWith("src=")) {
                a.src = pathValue(arg, a.src);
            } else if (arg.startsWith("dst=")) {
                a.dst = pathValue(arg, a.dst);
            } else if (arg.startsWith("diff=")) {
                a.diff = pathValue(arg, a.diff);
            } else if (arg.startsWith("out=")) {
                a.out = pathValue(arg, a.out);
            } else {
                throw usage("unknown argument " + arg);
            }
        }
        if (a.src == null || a.dst == null || a.diff == null)
            throw usage("src=, dst= and diff= are required");
        return a;
    }

    private static Show showValue(String value) throws PatchException {
        switch (value) {
            case "patchlist": return Show.PATCHLIST;
            case "copies": return Show.COPIES;
            case "all": return Show.ALL;
            default: throw usage("unknown -show value " + value);
        }
    }

    private static Path pathValue(String arg, Path before) throws PatchException {
        String name = arg.substring(0, arg.indexOf('='));
        String value = arg.substring(arg.indexOf('=') + 1).replace('\\', '/');
        if (before != null)
            throw usage(name + "= given twice");
        if (value.isEmpty() || value.indexOf('\0') >= 0)
            throw usage(name + "= needs a path");
        try {
            return Path.of(value);
        } catch (java.nio.file.InvalidPathException e) {
            throw usage(name + "= is not a valid path: " + value);
        }
    }

    private static PatchException usage(String problem) {
        return new PatchException(PatchException.USAGE, problem + "\n" + USAGE);
    }

    boolean shows(Show what) {
        return show.contains(what) || show.contains(Show.ALL);
    }
}
