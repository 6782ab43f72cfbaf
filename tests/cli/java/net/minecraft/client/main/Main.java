package net.minecraft.client.main;

import java.io.File;
import java.io.IOException;
import java.io.PrintWriter;
import java.lang.reflect.Method;
import java.nio.charset.StandardCharsets;
import java.nio.file.Files;
import java.text.SimpleDateFormat;
import java.util.ArrayList;
import java.util.Date;
import java.util.HashMap;
import java.util.List;
import java.util.Map;

/**
 * A stand-in for the game's client: checks the command line a launcher built, then "crashes" the
 * way the game does (a crash report under crash-reports/, a non-zero exit). Exit 3 when every check
 * passed, 2 when one failed (each failure is a "game: problem: ..." line on stderr).
 */
public final class Main {
    private static final String[] REQUIRED = {
        "username", "version", "gameDir", "assetsDir", "assetIndex", "uuid", "accessToken", "userType", "versionType",
    };
    // Enough lines that a launcher showing the output's last 20 drops the first ones.
    private static final int LOADING_LINES = 25;

    private static final List<String> problems = new ArrayList<>();

    private Main() {}

    public static void main(String[] args) throws IOException {
        Map<String, String> options = parse(args);
        for (String name : REQUIRED) {
            if (!options.containsKey(name)) problem("missing --" + name);
        }
        String username = options.getOrDefault("username", "");
        String version = options.getOrDefault("version", "");
        System.out.println("game: started " + version + " as " + username);
        System.out.println("game: uuid " + options.get("uuid"));

        String uuid = options.getOrDefault("uuid", "");
        if (!uuid.matches("[0-9a-f]{32}")) problem("--uuid is not 32 hex digits: " + uuid);
        for (String name : new String[] {"username", "version", "userType", "versionType", "assetIndex"}) {
            if (options.containsKey(name) && options.get(name).isEmpty()) problem("--" + name + " is empty");
        }

        File gameDir = new File(options.getOrDefault("gameDir", ""));
        if (!gameDir.isAbsolute()) problem("--gameDir is not absolute: " + gameDir);
        String cwd = new File(".").getCanonicalPath();
        if (!cwd.equals(gameDir.getCanonicalPath())) {
            problem("working directory " + cwd + " is not --gameDir " + gameDir.getCanonicalPath());
        }

        File assets = new File(options.getOrDefault("assetsDir", ""));
        File index = new File(new File(assets, "indexes"), options.getOrDefault("assetIndex", "") + ".json");
        if (!index.isFile()) problem("no asset index at " + index);

        String libraryPath = System.getProperty("java.library.path", "");
        if (!new File(libraryPath).isDirectory()) problem("java.library.path is not a directory: " + libraryPath);
        System.out.println("game: natives " + new File(libraryPath).getCanonicalPath());

        String classpath = System.getProperty("java.class.path", "");
        for (String entry : classpath.split(File.pathSeparator)) {
            if (!new File(entry).isFile()) problem("classpath entry is not a file: " + entry);
        }
        try {
            // By name: the probe is not in this jar, so a missing library is a problem, not a crash.
            Class<?> probe = Class.forName("com.mojang.blaze3d.Probe");
            Method answer = probe.getMethod("answer");
            Object said = answer.invoke(null);
            if (!"probe ready".equals(said)) problem("probe answered " + said);
        } catch (ReflectiveOperationException | LinkageError e) {
            problem("library class not loaded: " + e);
        }

        for (int i = 1; i <= LOADING_LINES; i++) System.out.printf("game: loading %02d%n", i);
        File report = writeCrashReport(gameDir);
        System.out.println("game: crashed, report saved to " + report.getPath());
        System.out.flush();
        System.exit(problems.isEmpty() ? 3 : 2);
    }

    /** "--name value" pairs; a name followed by another name (or nothing) is a flag. */
    private static Map<String, String> parse(String[] args) {
        Map<String, String> options = new HashMap<>();
        for (int i = 0; i < args.length; i++) {
            if (!args[i].startsWith("--")) {
                problem("unexpected argument " + args[i]);
                continue;
            }
            String name = args[i].substring(2);
            String value = "";
            if (i + 1 < args.length && !args[i + 1].startsWith("--")) value = args[++i];
            if (options.put(name, value) != null) problem("--" + name + " given twice");
        }
        return options;
    }

    private static void problem(String text) {
        problems.add(text);
        System.err.println("game: problem: " + text);
    }

    private static File writeCrashReport(File gameDir) throws IOException {
        File dir = new File(gameDir, "crash-reports");
        dir.mkdirs();
        String stamp = new SimpleDateFormat("yyyy-MM-dd_HH.mm.ss").format(new Date());
        File report = new File(dir, "crash-" + stamp + "-client.txt");
        try (PrintWriter out = new PrintWriter(Files.newBufferedWriter(report.toPath(), StandardCharsets.UTF_8))) {
            out.println("---- Minecraft Crash Report ----");
            out.println("// Who set us up the TNT?");
            out.println();
            out.println("Time: " + new Date());
            out.println("Description: test crash");
            out.println();
            out.println("java.lang.IllegalStateException: test crash");
            out.println("\tat net.minecraft.client.main.Main.main(Main.java)");
        }
        return report;
    }
}
