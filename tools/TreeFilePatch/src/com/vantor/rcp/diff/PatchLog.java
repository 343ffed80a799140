package com.vantor.rcp.diff;

import java.io.BufferedWriter;
import java.io.IOException;
import java.io.OutputStreamWriter;
import java.io.PrintStream;
import java.io.Writer;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.StandardOpenOption;

/**
 * The run's log: every step goes to the log file (when out= is given);
 * without -silent the summary and errors also go to standard output.
 * A log file that cannot be written does not stop the patch. The log is
 * always a new file: a name already there (a file, a link) is refused.
 */
final class PatchLog implements AutoCloseable {
    private final Arguments args;
    private final PrintStream console;
    private Writer file;

    PatchLog(Arguments args, PrintStream console) {
        this.args = args;
        this.console = console;
        if (args.out != null) {
            try {
                // A new file only, never through a link: the runtime runs as
                // root, and a name planted at out= must not point its writes
                // at a file elsewhere.
                file = new BufferedWriter(new OutputStreamWriter(Files.newOutputStream(args.out,
                    StandardOpenOption.CREATE_NEW, StandardOpenOption.WRITE, LinkOption.NOFOLLOW_LINKS),
                    StandardCharsets.UTF_8));
            } catch (IOException e) {
                console.println("TreeFilePatch: cannot write the log " + args.out + ": " + e.getMessage());
            }
        }
    }

    /** A step, written when -v is given. */
    void step(String text) {
        if (args.verbose)
            write(text);
    }

    /** A file the diff patches: added, changed or removed. */
    void patched(String what, String path) {
        if (args.shows(Arguments.Show.PATCHLIST))
            write(what + ": " + path);
    }

    /** A file or directory copied unchanged. */
    void copied(String path) {
        if (args.shows(Arguments.Show.COPIES))
            write("copied: " + path);
    }

    /** The result or an error: always in the log, on stdout unless -silent. */
    void result(String text) {
        write(text);
        if (!args.silent)
            console.println(text);
    }

    /** A failure: always in the log and on standard error. */
    void error(String text, PrintStream err) {
        write(text);
        err.println(text);
    }

    private void write(String text) {
        if (file == null)
            return;
        try {
            file.write(text);
            file.write(System.lineSeparator());
        } catch (IOException e) {
            file = null;
        }
    }

    @Override
    public void close() {
        if (file == null)
            return;
        try {
            file.close();
        } catch (IOException e) {
            // The patch is done; a log that cannot be closed changes nothing.
        }
    }
}
