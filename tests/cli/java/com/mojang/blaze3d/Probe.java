package com.mojang.blaze3d;

/** Lives in its own library jar: the game finds it only through the classpath it is given. */
public final class Probe {
    private Probe() {}

    public static String answer() {
        return "probe ready";
    }
}
