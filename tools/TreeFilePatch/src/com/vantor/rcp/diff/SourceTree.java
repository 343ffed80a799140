package com.vantor.rcp.diff;

import java.io.IOException;
import java.nio.file.FileVisitResult;
import java.nio.file.Files;
import java.nio.file.LinkOption;
import java.nio.file.Path;
import java.nio.file.SimpleFileVisitor;
import java.nio.file.attribute.BasicFileAttributes;
import java.util.Map;
import java.util.TreeMap;

/**
 * What the source tree holds, by '/'-separated relative path, parents
 * before their children. Links are listed as links and never followed.
 */
final class SourceTree {
    enum Type { FILE, DIRECTORY, LINK, OTHER }

    final Path root;
    final Map<String, Type> entries = new TreeMap<>();

    private SourceTree(Path root) {
        this.root = root;
    }

    static SourceTree scan(Path root) throws PatchException {
        if (!Files.isDirectory(root, LinkOption.NOFOLLOW_LINKS))
            throw PatchException.wrongSource(root + " is not a directory");
        SourceTree tree = new SourceTree(root);
        try {
            Files.walkFileTree(root, new SimpleFileVisitor<Path>() {
                @Override
                public FileVisitResult preVisitDirectory(Path dir, BasicFileAttributes attrs) {
                    if (!dir.equals(root))
                        tree.entries.put(tree.relative(dir), Type.DIRECTORY);
                    return FileVisitResult.CONTINUE;
                }

                @Override
                public FileVisitResult visitFile(Path file, BasicFileAttributes attrs) {
                    Type type = attrs.isSymbolicLink() ? Type.LINK
                        : attrs.isRegularFile() ? Type.FILE
                        : attrs.isDirectory() ? Type.DIRECTORY : Type.OTHER;
                    tree.entries.put(tree.relative(file), type);
                    return FileVisitResult.CONTINUE;
                }
            });
        } catch (IOException e) {
            throw PatchException.wrongSource("cannot read " + root + ": " + e.getMessage());
        }
        return tree;
    }

    String relative(Path p) {
        return root.relativize(p).toString().replace(p.getFileSystem().getSeparator(), "/");
    }

    Type type(String path) {
        return entries.get(path);
    }
}
