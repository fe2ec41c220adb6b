// A stand-in for the terminal widget in component tests: jsdom cannot lay out the real one, and
// building it there is slow. tests/setup.ts puts it in place of @xterm/xterm for every test; the
// real widget runs in the end-to-end flows. Each instance records what the pane does with it.

/** Every widget made since the last reset, oldest first. */
export const terminalWidgets: FakeTerminalWidget[] = [];

export class FakeTerminalWidget {
  cols = 80;
  rows = 24;
  options: Record<string, unknown>;
  written: string[] = [];
  pasted: string[] = [];
  selection = "";
  keyHandler: (e: KeyboardEvent) => boolean = () => true;
  handlers: Record<string, ((v: any) => void)[]> = {};
  disposed = false;
  constructor(options: Record<string, unknown>) {
    this.options = { ...options };
    terminalWidgets.push(this);
  }
  private on(name: string) {
    return (h: (v: any) => void) => {
      (this.handlers[name] ??= []).push(h);
      return { dispose: () => (this.handlers[name] = this.handlers[name].filter((x) => x !== h)) };
    };
  }
  onData = this.on("data");
  onBinary = this.on("binary");
  onResize = this.on("resize");
  onSelectionChange = this.on("selection");
  emit(name: string, v?: unknown) {
    for (const h of this.handlers[name] ?? []) h(v);
  }
  loadAddon() {}
  open() {}
  focus() {}
  /** The write callbacks not called yet: the widget "draws" when the test says so (draw()). */
  undrawn: (() => void)[] = [];
  write(d: string | Uint8Array, done?: () => void) {
    this.written.push(typeof d === "string" ? d : new TextDecoder().decode(d));
    if (done) this.undrawn.push(done);
  }
  draw() {
    for (const done of this.undrawn.splice(0)) done();
  }
  paste(t: string) {
    this.pasted.push(t);
  }
  hasSelection() {
    return this.selection !== "";
  }
  getSelection() {
    return this.selection;
  }
  clearSelection() {
    this.selection = "";
  }
  attachCustomKeyEventHandler(h: (e: KeyboardEvent) => boolean) {
    this.keyHandler = h;
  }
  dispose() {
    this.disposed = true;
  }
  get text() {
    return this.written.join("");
  }
}
