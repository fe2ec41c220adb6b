// The text of a terminal buffer, and the file name its saved copy gets.

/** What bufferText reads of a buffer (the widget's and the headless terminal's have it). */
export interface TextBuffer {
  readonly length: number;
  getLine(y: number): { readonly isWrapped: boolean; translateToString(trimRight?: boolean): string } | undefined;
}

/** Every line from the top of the scrollback, a wrapped line joined back into one, trailing blanks
 * of each line and blank lines at the end left out; LF after each line. A row that continues on the
 * next row is taken whole, so a blank at the point of the wrap is kept. */
export function bufferText(buffer: TextBuffer): string {
  const lines: string[] = [];
  for (let y = 0; y < buffer.length; y++) {
    const line = buffer.getLine(y);
    if (!line) continue;
    const continues = buffer.getLine(y + 1)?.isWrapped === true;
    const text = continues ? line.translateToString(false) : line.translateToString(true).trimEnd();
    if (line.isWrapped && lines.length > 0) lines[lines.length - 1] += text;
    else lines.push(text);
  }
  while (lines.length > 0 && lines[lines.length - 1].trim() === "") lines.pop();
  return lines.length === 0 ? "" : lines.join("\n") + "\n";
}

const two = (n: number) => String(n).padStart(2, "0");

/** The title with the characters a file name cannot hold and the control characters (C0, DEL and C1)
 * each replaced by "_", then the local time. */
export function outputFileName(title: string, time: Date = new Date()): string {
  // eslint-disable-next-line no-control-regex
  const clean = title.replace(/[<>:"/\\|?*\u0000-\u001f\u007f-\u009f]/g, "_").trim() || "terminal";
  const date = `${String(time.getFullYear()).padStart(4, "0")}-${two(time.getMonth() + 1)}-${two(time.getDate())}`;
  const clock = `${two(time.getHours())}-${two(time.getMinutes())}-${two(time.getSeconds())}`;
  return `${clean}_${date}_${clock}.txt`;
}
