// How the file browser shows a listing: its order, the type of each entry and the formatted values.
import type { RemoteEntry } from "../../state/core";

export type SortKey = "name" | "size" | "modified";
export interface SortOrder { key: SortKey; ascending: boolean }

const collator = new Intl.Collator("pt-BR", { numeric: true, sensitivity: "base" });

/** Folders first whatever the direction; then by the key, and by name where the key's values are equal. */
export function sortListing(entries: RemoteEntry[], key: SortKey, ascending: boolean): RemoteEntry[] {
  const value = (e: RemoteEntry) => (key === "size" ? e.size : (e.modified ?? 0));
  return [...entries].sort((a, b) => {
    if (a.isDir !== b.isDir) return a.isDir ? -1 : 1;
    let c = key === "name" ? 0 : value(a) - value(b);
    if (c === 0) c = collator.compare(a.name, b.name);
    return ascending ? c : -c;
  });
}

export type FileType = "folder" | "folder-link" | "link" | "archive" | "code" | "image" | "text" | "file";

const EXTENSIONS: [Exclude<FileType, "folder" | "folder-link" | "link" | "file">, string[]][] = [
  ["archive", ["zip", "tar", "gz", "tgz", "bz2", "xz", "7z", "rar", "zst", "deb", "rpm"]],
  ["code", ["js", "ts", "tsx", "jsx", "py", "sh", "bash", "rs", "go", "c", "h", "cpp", "java", "json", "yml", "yaml", "xml", "html", "htm", "css", "php", "rb", "sql", "toml"]],
  ["image", ["png", "jpg", "jpeg", "gif", "svg", "bmp", "webp", "ico"]],
  ["text", ["txt", "md", "log", "csv", "conf", "cfg", "ini", "env"]],
];

export function fileTypeOf(entry: RemoteEntry): FileType {
  if (entry.kind === "symlink") return entry.isDir ? "folder-link" : "link";
  if (entry.isDir) return "folder";
  const dot = entry.name.lastIndexOf(".");
  if (dot <= 0) return "file";
  const ext = entry.name.slice(dot + 1).toLowerCase();
  return EXTENSIONS.find(([, list]) => list.includes(ext))?.[0] ?? "file";
}

const grouped = new Intl.NumberFormat("pt-BR");
const oneDecimal = new Intl.NumberFormat("pt-BR", { minimumFractionDigits: 1, maximumFractionDigits: 1, useGrouping: false });

export function formatSizeKb(bytes: number): string {
  if (bytes === 0) return "0";
  return grouped.format(Math.max(1, Math.round(bytes / 1024)));
}

const UNITS = ["B", "KB", "MB", "GB", "TB"];

export function formatBytes(bytes: number): string {
  let v = bytes;
  let u = 0;
  while (v >= 1024 && u < UNITS.length - 1) {
    v /= 1024;
    u++;
  }
  return (u === 0 ? String(v) : oneDecimal.format(v)) + " " + UNITS[u];
}

const dateTime = new Intl.DateTimeFormat("pt-BR", { dateStyle: "short", timeStyle: "short" });

export function formatModified(seconds: number | null): string {
  return seconds === null || seconds === undefined ? "" : dateTime.format(new Date(seconds * 1000));
}

/** A transfer's percentage for its bar. */
export function transferPercent(done: number, total: number, finished: boolean): number {
  if (total !== 0) return Math.min(100, Math.round((done / total) * 100));
  return finished ? 100 : 0;
}
