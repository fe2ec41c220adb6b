// The remote-desktop pane: one RDP session per attempt of the tab, its screen drawn on a canvas, the
// user's keys, mouse and wheel sent to it in 8 ms batches, and the remote desktop following the
// pane's size.
import { Camera, ClipboardPaste, Expand, Keyboard, RotateCw, Shrink } from "lucide-react";
import { useEffect, useRef, useState, type KeyboardEvent as ReactKeyboardEvent, type PointerEvent as ReactPointerEvent, type WheelEvent as ReactWheelEvent } from "react";
import { commands, errorText, shellOp } from "../state/core";
import { connectionSummary, findConnection, newId } from "../state/model";
import { useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { decodeRdpMessage, type DecodedRdpMessage } from "./rdp/messages";
import {
  CTRL_ALT_DEL, createInputQueue, createSettleTimer, desktopPoint, desktopSizeOf, keyInput, resizeRequest, sizeKey,
  typedText, wheelDelta, type InputQueue, type RdpInput, type Size,
} from "./rdp/input";
import { saveDesktopSnapshot } from "./rdp/snapshot";
import { PaneRoot, registerPane, type PaneProps } from "./registry";

const ICON = 15;

/** The CSS cursor of a pointer image: the image as a PNG with its hot spot, else the default. */
function cursorOf(p: Extract<DecodedRdpMessage, { kind: "pointer" }>): string {
  if (p.width === 0 || p.height === 0) return "default";
  const scratch = document.createElement("canvas");
  scratch.width = p.width;
  scratch.height = p.height;
  const ctx = scratch.getContext("2d");
  if (!ctx) return "default";
  ctx.putImageData(new ImageData(p.pixels, p.width, p.height), 0, 0);
  // A hot spot outside the image would make the browser drop the cursor: keep it on the image.
  const hx = Math.min(p.hotX, p.width - 1), hy = Math.min(p.hotY, p.height - 1);
  return `url(${scratch.toDataURL("image/png")}) ${hx} ${hy}, default`;
}

async function clipboardText(): Promise<string> {
  try {
    const text = await shellOp<unknown>("clipboard.readText");
    return typeof text === "string" ? text : "";
  } catch {
    return "";
  }
}

export function RdpPane({ tab, slot }: PaneProps<ConnectionTab>) {
  const workspace = useWorkspaceStore((s) => s.workspace);
  const hostRef = useRef<HTMLDivElement>(null);
  const canvasRef = useRef<HTMLCanvasElement>(null);
  const live = useRef<string | null>(null);
  const syncPending = useRef(true);
  const lastKey = useRef("");
  const slotRef = useRef(slot);
  slotRef.current = slot;
  const [remote, setRemote] = useState<Size | null>(null);
  const remoteRef = useRef<Size | null>(null);
  const [cursor, setCursor] = useState("default");
  const [fit, setFit] = useState(true);
  const queueRef = useRef<InputQueue | null>(null);
  if (!queueRef.current) {
    queueRef.current = createInputQueue(
      () => live.current,
      (id, events) => void commands.rdpInput(id, events).catch(() => {}),
    );
  }
  const queue = (e: RdpInput) => queueRef.current!.push(e);

  const connected = tab.status === "connected";
  const found = findConnection(workspace, tab.connectionId);
  const connection = tab.adhoc ?? found?.connection;

  const setRemoteSize = (s: Size | null) => {
    remoteRef.current = s;
    setRemote(s);
  };

  const focusSoon = () => requestAnimationFrame(() => hostRef.current?.focus());

  // One session per attempt.
  useEffect(() => {
    const update = (patch: Partial<ConnectionTab>) => useTabsStore.getState().updateTab(tab.id, patch);
    const current = tab.adhoc ?? findConnection(useWorkspaceStore.getState().workspace, tab.connectionId)?.connection;
    if (!current || !current.rdp) {
      update({ status: "error", error: "Conexão não encontrada" });
      return;
    }
    let ended = false;
    const sessionId = newId();
    update({ status: "connecting", error: undefined, sessionId: undefined });
    setRemoteSize(null);

    const onMessage = (msg: unknown) => {
      if (ended) return;
      const m = decodeRdpMessage(msg);
      const canvas = canvasRef.current;
      if (!m || !canvas) return;
      if (m.kind === "rect") {
        if (m.width === 0 || m.height === 0) return;
        canvas.getContext("2d")?.putImageData(new ImageData(m.pixels, m.width, m.height), m.x, m.y);
      } else if (m.kind === "pointer") {
        setCursor(cursorOf(m));
      } else {
        const e = m.event;
        if (e.type === "connected" || e.type === "resized") {
          const size = { width: Number(e.width) || 0, height: Number(e.height) || 0 };
          canvas.width = size.width;
          canvas.height = size.height;
          setRemoteSize(size);
          if (e.type === "connected") {
            live.current = sessionId;
            update({ status: "connected", sessionId });
            if (slotRef.current.focused) focusSoon();
          }
        } else if (e.type === "pointerDefault") {
          setCursor("default");
        } else if (e.type === "pointerHidden") {
          setCursor("none");
        } else if (e.type === "closed") {
          live.current = null;
          update({ status: e.error === true ? "error" : "closed", error: typeof e.reason === "string" ? e.reason : undefined, sessionId: undefined });
        }
      }
    };

    const host = hostRef.current;
    const size = host ? desktopSizeOf(host) : { width: 200, height: 200 };
    commands
      .rdpOpen(
        { sessionId, connectionId: current.id, rdp: current.rdp, width: size.width, height: size.height, secret: tab.secret ?? null },
        onMessage,
      )
      .catch((e) => {
        if (!ended) update({ status: "error", error: errorText(e) });
      });

    return () => {
      ended = true;
      if (live.current === sessionId) live.current = null;
      queueRef.current?.dispose();
      void commands.rdpClose(sessionId).catch(() => {});
    };
    // A new attempt (or the unmount) ends the session.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab.attempt]);

  useEffect(() => () => queueRef.current?.dispose(), []);

  // Shown and focused while connected: the keys go to the desktop.
  useEffect(() => {
    if (slot.visible && slot.focused && connected) focusSoon();
  }, [slot.visible, slot.focused, connected]);

  // The remote desktop follows the pane's size once it has been still for 600 ms.
  useEffect(() => {
    const host = hostRef.current;
    if (!host) return;
    const settle = createSettleTimer(() => {
      if (!live.current || !fit || !slotRef.current.visible) return;
      const wanted = desktopSizeOf(host);
      const request = resizeRequest(wanted, remoteRef.current, lastKey.current);
      if (!request) return;
      lastKey.current = sizeKey(wanted);
      queue(request);
    });
    settle.changed();
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(() => settle.changed()) : null;
    observer?.observe(host);
    return () => {
      observer?.disconnect();
      settle.dispose();
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [remote, fit, slot.visible]);

  const point = (e: { clientX: number; clientY: number }) => {
    const canvas = canvasRef.current!;
    const r = canvas.getBoundingClientRect();
    return desktopPoint(e.clientX, e.clientY, { left: r.left, top: r.top, width: r.width, height: r.height }, { width: canvas.width, height: canvas.height });
  };

  const onPointerMove = (e: ReactPointerEvent<HTMLCanvasElement>) => queue({ type: "move", ...point(e) });
  const onPointerDown = (e: ReactPointerEvent<HTMLCanvasElement>) => {
    hostRef.current?.focus();
    try {
      e.currentTarget.setPointerCapture(e.pointerId);
    } catch {
      // a pointer that is already gone
    }
    queue({ type: "button", ...point(e), button: e.button, down: true });
    e.preventDefault();
  };
  const onPointerUp = (e: ReactPointerEvent<HTMLCanvasElement>) => queue({ type: "button", ...point(e), button: e.button, down: false });
  const onWheel = (e: ReactWheelEvent<HTMLCanvasElement>) => {
    const p = point(e);
    if (e.deltaY !== 0) queue({ type: "wheel", ...p, delta: wheelDelta(e.deltaY, e.deltaMode), horizontal: false });
    if (e.deltaX !== 0) queue({ type: "wheel", ...p, delta: -wheelDelta(e.deltaX, e.deltaMode), horizontal: true });
  };

  const onKey = (e: ReactKeyboardEvent<HTMLDivElement>, down: boolean) => {
    // F11 belongs to the window (full screen).
    if (!live.current || e.key === "F11" || e.code === "F11") return;
    e.preventDefault();
    if (down && syncPending.current) {
      syncPending.current = false;
      queue({ type: "sync", caps: e.getModifierState("CapsLock"), num: e.getModifierState("NumLock"), scroll: e.getModifierState("ScrollLock") });
    }
    const input = keyInput(e.code, e.key, down);
    if (input) queue(input);
  };

  const sendCtrlAltDel = () => {
    for (const ev of CTRL_ALT_DEL) queue(ev);
    hostRef.current?.focus();
  };

  const typeClipboard = async () => {
    const text = await clipboardText();
    if (!text) {
      useUiStore.getState().toast("info", "A área de transferência está vazia.");
      return;
    }
    for (const ev of typedText(text)) queue(ev);
    hostRef.current?.focus();
  };

  const snapshot = () => {
    const canvas = canvasRef.current;
    if (!canvas || !remoteRef.current) return;
    void saveDesktopSnapshot(canvas, tab.title, useWorkspaceStore.getState().workspace?.settings.snapshot);
  };

  const summary = connection ? connectionSummary(connection) : tab.title;
  return (
    <PaneRoot tab={tab} slot={slot} className="rdp-pane">
      {connected && (
        <div className="terminal-tools rdp-tools">
          <button type="button" className="icon-btn" title="Enviar Ctrl+Alt+Del" onClick={sendCtrlAltDel}>
            <Keyboard size={ICON} />
          </button>
          <button type="button" className="icon-btn" title="Digitar o texto da área de transferência" onClick={() => void typeClipboard()}>
            <ClipboardPaste size={ICON} />
          </button>
          <button type="button" className="icon-btn" title={fit ? "Tamanho real (sem escala)" : "Ajustar à aba"} onClick={() => setFit((f) => !f)}>
            {fit ? <Expand size={ICON} /> : <Shrink size={ICON} />}
          </button>
          <button type="button" className="icon-btn" title="Snapshot: salvar imagem PNG da área de trabalho" onClick={snapshot}>
            <Camera size={ICON} />
          </button>
        </div>
      )}
      <div
        ref={hostRef}
        className={"rdp-host " + (fit ? "fit" : "actual")}
        tabIndex={0}
        onKeyDown={(e) => onKey(e, true)}
        onKeyUp={(e) => onKey(e, false)}
        onFocus={() => {
          syncPending.current = true;
        }}
        onBlur={() => queue({ type: "releaseAll" })}
        onContextMenu={(e) => e.preventDefault()}
      >
        <canvas
          ref={canvasRef}
          style={{ cursor, display: remote && connected ? undefined : "none" }}
          onPointerMove={onPointerMove}
          onPointerDown={onPointerDown}
          onPointerUp={onPointerUp}
          onWheel={onWheel}
        />
        {!connected && (
          <div className="pane-message">
            {tab.status === "connecting" ? (
              <p>{"Conectando a " + summary + "…"}</p>
            ) : (
              <>
                <p className={tab.status === "error" ? "form-error" : undefined}>{tab.error || "Sessão encerrada."}</p>
                <button type="button" className="btn primary" onClick={() => void useTabsStore.getState().retry(tab.id)}>
                  <RotateCw size={14} /> Conectar de novo
                </button>
              </>
            )}
          </div>
        )}
      </div>
    </PaneRoot>
  );
}

registerPane("rdp", RdpPane);
