// @vitest-environment node
import { describe, expect, it } from "vitest";
import type { RemoteEntry } from "../state/core";
import { fileTypeOf, formatBytes, formatSizeKb, sortListing, transferPercent, type SortKey } from "../panes/files/listing";

const e = (name: string, over: Partial<RemoteEntry> = {}): RemoteEntry => ({
  name, path: "/" + name, kind: "file", isDir: false, size: 0, modified: null, permissions: null, ...over,
});
const dir = (name: string) => e(name, { kind: "dir", isDir: true });

describe("sortListing", () => {
  const entries = [e("b.txt", { size: 5, modified: 20 }), dir("zeta"), e("A.txt", { size: 5, modified: null }), e("arquivo10", { size: 1, modified: 30 }), e("arquivo2", { size: 9, modified: 10 }), dir("Alfa")];
  it.each<[SortKey, boolean, string[]]>([
    ["name", true, ["Alfa", "zeta", "A.txt", "arquivo2", "arquivo10", "b.txt"]],
    ["name", false, ["zeta", "Alfa", "b.txt", "arquivo10", "arquivo2", "A.txt"]],
    // equal sizes fall back to the name, reversed with the rest; folders stay first
    ["size", true, ["Alfa", "zeta", "arquivo10", "A.txt", "b.txt", "arquivo2"]],
    ["size", false, ["zeta", "Alfa", "arquivo2", "b.txt", "A.txt", "arquivo10"]],
    ["modified", true, ["Alfa", "zeta", "A.txt", "arquivo2", "b.txt", "arquivo10"]],
  ])("by %s, ascending %s", (key, ascending, names) => {
    expect(sortListing(entries, key, ascending).map((x) => x.name)).toEqual(names);
  });
});

describe("fileTypeOf", () => {
  it.each<[RemoteEntry, string]>([
    [e("link", { kind: "symlink", isDir: true }), "folder-link"],
    [e("link", { kind: "symlink" }), "link"],
    [dir("src.tar"), "folder"],
    [e("a.TAR.GZ"), "archive"],
    [e("main.tsx"), "code"],
    [e("foto.JPEG"), "image"],
    [e("notas.md"), "text"],
    [e(".env"), "file"],
    [e(".bashrc"), "file"],
    [e("Makefile"), "file"],
    [e("x.env"), "text"],
    [e("dados.bin"), "file"],
  ])("%j is %s", (entry, type) => expect(fileTypeOf(entry)).toBe(type));
});

describe("formatters", () => {
  it.each<[number, string]>([
    [0, "0"], [1, "1"], [512, "1"], [1536, "2"], [1234567, "1.206"],
  ])("formatSizeKb(%d) is %s", (bytes, text) => expect(formatSizeKb(bytes)).toBe(text));

  it.each<[number, string]>([
    [0, "0 B"], [1023, "1023 B"], [1024, "1,0 KB"], [1536, "1,5 KB"], [5 * 1024 ** 3, "5,0 GB"], [3 * 1024 ** 5, "3072,0 TB"],
  ])("formatBytes(%d) is %s", (bytes, text) => expect(formatBytes(bytes)).toBe(text));

  it.each<[number, number, boolean, number]>([
    [512, 1024, false, 50], [2000, 1000, false, 100], [0, 0, false, 0], [0, 0, true, 100], [1, 3, false, 33],
  ])("a transfer at %d of %d (finished %s) is %d%%", (done, total, finished, pct) => expect(transferPercent(done, total, finished)).toBe(pct));
});
