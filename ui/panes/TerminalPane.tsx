// The pane of a terminal tab (SSH or WSL): one terminal widget for the tab's whole life, one core
// session per connection attempt, status lines written into the widget itself, and the tool strip.
import { Camera, ClipboardCopy, RotateCw, Save } from "lucide-react";
import { useEffect, useMemo, useRef } from "react";
import { FitAddon } from "@xterm/addon-fit";
import { Terminal } from "@xterm/xterm";
import { base64ToBytes, commands, errorText, type TerminalEvent } from "../state/core";
import { connectionSummary, findConnection, newId, protocolOf } from "../state/model";
import { isRefusedLogin, useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { effectiveTerminalSettings, terminalWidgetOptions } from "../state/terminalSettings";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { PaneHeader } from "../workbench/PaneHeader";
import { withPaneBoundary } from "./paneBoundary";
import { paneRootProps, registerPane, type PaneProps } from "./registry";
import { readClipboardText, writeClipboardText } from "./terminal/clipboard";
import { drawnReporter } from "./terminal/drawnReport";
import { copyTerminalOutput, saveTerminalOutput, snapshotTerminal } from "./terminal/output";
import { TerminalRegistry } from "./terminal/registry";

const ESC = "\x1b";
const grey = (t: string) => `${ESC}[90m${t}${ESC}[0m`;
const ignore = () => {};
const encoder = new TextEncoder();

function currentTab(id: string): ConnectionTab | undefined {
  const t = useTabsStore.getState().tabs.find((x) => x.id === id);
  return t && t.kind !== "tunnels" ? (t as ConnectionTab) : undefined;
}

/** The closing line's detail: the reason, else the exit code, else nothing. */
export function closedDetail(reason: string | null | undefined, code: number | null | undefined): string {
  if (typeof reason === "string" && reason !== "") return ": " + reason;
  if (typeof code === "number") return ` (código ${code})`;
  return "";
}

export function failureHint(error: string): string {
  return isRefusedLogin(error) ? "Pressione Enter para digitar a senha de novo." : "Pressione Enter para tentar de novo.";
}

function TerminalPane({ tab, slot }: PaneProps<ConnectionTab>) {
  const hostRef = useRef<HTMLDivElement>(null);
  const widgetRef = useRef<Terminal | null>(null);
  const fitRef = useRef<FitAddon | null>(null);
  const liveRef = useRef<string | null>(null);
  const workspace = useWorkspaceStore((s) => s.workspace);
  const globalSettings = workspace?.settings?.terminal;
  const ownSettings = findConnection(workspace, tab.connectionId)?.connection.terminal;
  const settings = useMemo(() => effectiveTerminalSettings(globalSettings, ownSettings), [globalSettings, ownSettings]);
  const settingsRef = useRef(settings);
  settingsRef.current = settings;
  const options = useMemo(() => terminalWidgetOptions(settings), [settings]);

  const fit = () => {
    const host = hostRef.current;
    if (!host || host.clientWidth === 0 || host.clientHeight === 0) return;
    try {
      fitRef.current?.fit();
    } catch {
      // a widget that cannot be measured yet keeps its size
    }
  };
  const fitRefFn = useRef(fit);
  fitRefFn.current = fit;

  // Mount: the widget, its subscriptions and the host's listeners, for the life of the tab.
  useEffect(() => {
    const host = hostRef.current!;
    const widget = new Terminal({ ...terminalWidgetOptions(settingsRef.current), allowProposedApi: true });
    const fitAddon = new FitAddon();
    widget.loadAddon(fitAddon);
    widget.open(host);
    widgetRef.current = widget;
    fitRef.current = fitAddon;
    TerminalRegistry.register(tab.id, widget);
    fitRefFn.current();

    const send = (bytes: number[]) => {
      const live = liveRef.current;
      if (!live) return;
      const targets = useTabsStore.getState().inputTargets(tab.id);
      for (const id of targets.length > 0 ? targets : [live]) commands.sshWrite(id, bytes).catch(ignore);
    };
    const copy = () => {
      if (widget.hasSelection()) writeClipboardText(widget.getSelection()).catch(ignore);
    };
    const paste = () => {
      readClipboardText()
        .then((text) => {
          if (text) widget.paste(text);
        })
        .catch(ignore);
    };

    const subs = [
      widget.onData((text) => {
        if (!liveRef.current) {
          const status = currentTab(tab.id)?.status;
          if ((status === "closed" || status === "error") && text === "\r") void useTabsStore.getState().retry(tab.id);
          return;
        }
        send(Array.from(encoder.encode(text)));
      }),
      widget.onBinary((text) => {
        const bytes: number[] = [];
        for (let i = 0; i < text.length; i++) bytes.push(text.charCodeAt(i) & 0xff);
        send(bytes);
      }),
      widget.onResize(({ cols, rows }) => {
        if (liveRef.current) commands.sshResize(liveRef.current, cols, rows).catch(ignore);
      }),
      widget.onSelectionChange(() => {
        if (settingsRef.current.copyOnSelect) copy();
      }),
    ];
    widget.attachCustomKeyEventHandler((e) => {
      if (e.key === "F11") return false;
      if (e.type === "keydown" && e.ctrlKey && e.shiftKey) {
        const action = { KeyC: copy, KeyV: paste, KeyS: () => void snapshotTerminal(tab.id) }[e.code];
        if (action) {
          e.preventDefault();
          action();
          return false;
        }
      }
      return true;
    });

    const onContextMenu = (e: MouseEvent) => {
      e.preventDefault();
      const mode = settingsRef.current.rightClick;
      if (mode === "paste") paste();
      else if (mode === "copyOrPaste") {
        if (widget.hasSelection()) {
          copy();
          widget.clearSelection();
        } else paste();
      }
    };
    const onAuxClick = (e: MouseEvent) => {
      if (e.button === 1 && settingsRef.current.middleClickPaste) {
        e.preventDefault();
        paste();
      }
    };
    host.addEventListener("contextmenu", onContextMenu);
    host.addEventListener("auxclick", onAuxClick);
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => fitRefFn.current()) : null;
    observer?.observe(host);

    return () => {
      observer?.disconnect();
      host.removeEventListener("contextmenu", onContextMenu);
      host.removeEventListener("auxclick", onAuxClick);
      for (const s of subs) s.dispose();
      TerminalRegistry.unregister(tab.id);
      widgetRef.current = null;
      fitRef.current = null;
      widget.dispose();
    };
  }, [tab.id]);

  // One core session per attempt.
  useEffect(() => {
    const widget = widgetRef.current!;
    const attempt = { sessionId: "", cancelled: false, closedSeen: false, settled: false, closeSent: false };
    const update = (patch: Partial<ConnectionTab>) => useTabsStore.getState().updateTab(tab.id, patch);
    const isActive = () => useTabsStore.getState().activeId === tab.id;
    const focusSoon = (frames: number) => {
      const step = (n: number) => requestAnimationFrame(() => (n <= 1 ? widgetRef.current?.focus() : step(n - 1)));
      step(frames);
    };

    const now = currentTab(tab.id) ?? tab;
    const ws = useWorkspaceStore.getState().workspace;
    const found = findConnection(ws, now.connectionId);
    const connection = now.adhoc ?? found?.connection;
    if (!connection) {
      update({ status: "error", error: "Conexão não encontrada" });
      return () => {
        attempt.cancelled = true;
      };
    }
    const wsl = protocolOf(connection) === "wsl";
    attempt.sessionId = newId();
    fitRefFn.current();
    update({ status: "connecting", error: undefined });
    widget.write(`\r\n${grey(`${wsl ? "Abrindo" : "Conectando a"} ${connectionSummary(connection)}…`)}\r\n`);

    // The session's output is paced by what the widget has drawn of it (its write callback).
    const reporter = drawnReporter((total) => {
      if (!attempt.cancelled) commands.terminalAck(attempt.sessionId, total).catch(ignore);
    });
    const onMessage = (msg: TerminalEvent) => {
      if (msg.type === "data") {
        const bytes = base64ToBytes(msg.data);
        widgetRef.current?.write(bytes, () => reporter.drawn(bytes.length));
        return;
      }
      attempt.closedSeen = true;
      if (liveRef.current === attempt.sessionId) liveRef.current = null;
      if (attempt.cancelled) return;
      const reason = typeof msg.reason === "string" && msg.reason !== "" ? msg.reason : undefined;
      update({ status: "closed", error: reason, sessionId: undefined });
      if (isActive()) focusSoon(1);
      const again = wsl ? "abrir de novo" : "reconectar";
      widgetRef.current?.write(`\r\n${ESC}[33m[Sessão encerrada${closedDetail(msg.reason, msg.code)}] Pressione Enter para ${again}.${ESC}[0m\r\n`);
    };

    const cols = widget.cols;
    const rows = widget.rows;
    let opened: Promise<unknown>;
    if (wsl) {
      opened = commands.localOpen({ sessionId: attempt.sessionId, connection, cols, rows }, onMessage);
    } else {
      const project = found?.project;
      const tunnels = project ? project.tunnels.filter((t) => t.sshConnectionId === connection.id && t.startWithConnection === true) : [];
      opened = commands.sshOpen(
        { sessionId: attempt.sessionId, connection, tunnels, cols, rows, secret: now.secret ?? null },
        onMessage,
      );
    }
    opened.then(
      () => {
        attempt.settled = true;
        if (attempt.cancelled) {
          if (!attempt.closeSent) commands.sshClose(attempt.sessionId).catch(ignore);
          return;
        }
        if (attempt.closedSeen) return;
        liveRef.current = attempt.sessionId;
        update({ status: "connected", error: undefined, sessionId: attempt.sessionId });
        fitRefFn.current();
        const w = widgetRef.current;
        if (w) commands.sshResize(attempt.sessionId, w.cols, w.rows).catch(ignore);
        if (isActive()) {
          if (!wsl && useWorkspaceStore.getState().workspace?.settings?.sftp?.openOnConnect) useUiStore.getState().setView("files");
          focusSoon(2);
        }
      },
      (e) => {
        attempt.settled = true;
        if (attempt.cancelled) return;
        const text = errorText(e);
        update({ status: "error", error: text });
        widgetRef.current?.write(`\r\n${ESC}[31mFalha: ${text}${ESC}[0m\r\n${grey(failureHint(text))}\r\n`);
        if (isActive()) focusSoon(1);
      },
    );

    return () => {
      attempt.cancelled = true;
      // Still opening (at its trust prompt, say): the close ends the attempt now, not once it answers.
      if (!attempt.settled && !attempt.closedSeen) {
        attempt.closeSent = true;
        commands.sshClose(attempt.sessionId).catch(ignore);
      } else if (liveRef.current === attempt.sessionId) {
        commands.sshClose(attempt.sessionId).catch(ignore);
        liveRef.current = null;
      }
    };
  }, [tab.id, tab.attempt]);

  // Settings: applied to the running widget at once.
  useEffect(() => {
    const widget = widgetRef.current;
    if (!widget) return;
    try {
      Object.assign(widget.options, options);
    } catch {
      // a value the widget refuses leaves the earlier one
    }
    fitRefFn.current();
  }, [options]);

  // Shown again, moved or focused: refit on the next frame, and take the keyboard when focused.
  useEffect(() => {
    if (!slot.visible) return;
    const frame = requestAnimationFrame(() => {
      fitRefFn.current();
      if (slot.focused) widgetRef.current?.focus();
    });
    return () => cancelAnimationFrame(frame);
  }, [slot.visible, slot.focused, slot.paneIndex]);

  const root = paneRootProps(tab, slot, "terminal-pane");
  const ended = tab.status === "closed" || tab.status === "error";
  const retry = () => void useTabsStore.getState().retry(tab.id);
  return (
    <div {...root} style={{ ...root.style, background: options.theme.background }} data-kind={tab.kind}>
      {slot.paneIndex !== null && <PaneHeader index={slot.paneIndex} tabId={tab.id} />}
      <div className="terminal-host" ref={hostRef} />
      <div className="terminal-tools">
        <button className="icon-btn" title="Copiar toda a saída do terminal" onClick={() => void copyTerminalOutput(tab.id)}>
          <ClipboardCopy size={15} />
        </button>
        <button className="icon-btn" title="Salvar toda a saída em arquivo de texto…" onClick={() => void saveTerminalOutput(tab.id, tab.title)}>
          <Save size={15} />
        </button>
        <button className="icon-btn" title="Snapshot: salvar imagem PNG do terminal (Ctrl+Shift+S)" onClick={() => void snapshotTerminal(tab.id)}>
          <Camera size={15} />
        </button>
      </div>
      {ended && (
        <button className="btn reconnect-btn" onClick={retry}>
          <RotateCw size={14} /> Reconectar
        </button>
      )}
    </div>
  );
}

registerPane("terminal", withPaneBoundary(TerminalPane));
