// What a terminal pane tells the core about a session's output it has drawn, which paces that output
// (the core stops reading the session's source while too much of it waits to be drawn): the bytes
// drawn in all, once when the first output is drawn and then once every `step` bytes. The core's low
// mark is above the step, so what is left unreported once a flood ends never holds the session back.

/** Bytes drawn between two reports. */
export const DRAWN_REPORT_STEP = 32 * 1024;

export interface DrawnReporter {
  /** The widget has drawn `bytes` more of the session's output. */
  drawn(bytes: number): void;
}

export function drawnReporter(report: (total: number) => void, step = DRAWN_REPORT_STEP): DrawnReporter {
  let total = 0;
  let reported = -1;
  return {
    drawn(bytes: number) {
      total += bytes;
      if (reported < 0 || total - reported >= step) {
        reported = total;
        report(total);
      }
    },
  };
}
