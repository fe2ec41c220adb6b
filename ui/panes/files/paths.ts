// Path functions of the file browser. Remote paths always use "/"; a local folder keeps its own
// separator.

export function parentRemotePath(path: string): string {
  const trimmed = path.replace(/\/+$/, "");
  const last = trimmed.lastIndexOf("/");
  return last <= 0 ? "/" : trimmed.slice(0, last);
}

export function joinRemotePath(dir: string, name: string): string {
  return dir.endsWith("/") ? dir + name : dir + "/" + name;
}

export function joinLocalPath(dir: string, name: string): string {
  const sep = dir.includes("\\") ? "\\" : "/";
  return dir.endsWith(sep) ? dir + name : dir + sep + name;
}

/** A name the user typed for an entry: something other than blanks, without "/", not "." or "..". */
export function isValidEntryName(text: string): boolean {
  const t = text.trim();
  return t !== "" && !t.includes("/") && t !== "." && t !== "..";
}

/** A name the server gave that may become part of a local path: a valid entry name that holds no
 * separator of either kind (nor a NUL, which would cut the path short), so it can never lead out
 * of the folder it is joined to. */
export function isSafeLocalName(name: string): boolean {
  return isValidEntryName(name) && !name.includes("\\") && !name.includes("\u0000");
}

/** The last part of a local path, split at "/" or "\". */
export function localBaseName(path: string): string {
  const parts = path.split(/[/\\]/);
  return parts[parts.length - 1];
}
