import { useEffect, useRef, useState, type PointerEvent as ReactPointerEvent } from "react";
import { Lock, SquareTerminal } from "lucide-react";
import { commands, events, shellOp } from "../state/core";
import { useVaultStore } from "../state/vaultStore";
import { findConnection } from "../state/model";
import { useTabsStore } from "../state/tabsStore";
import { useTunnelsStore } from "../state/tunnelsStore";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { DialogRouter } from "../dialogs/DialogRouter";
import { OverlayRoot } from "./Overlays";
import { PaneArea } from "./PaneArea";

export const SIDEBAR_KEY = "skarvel.sidebar";
export const SIDEBAR_MIN = 180;
export const SIDEBAR_MAX = 600;
export const SIDEBAR_DEFAULT = 280;

export function readSidebarWidth(): number {
  let raw: string | null = null;
  try {
    raw = localStorage.getItem(SIDEBAR_KEY);
  } catch {
    raw = null;
  }
  const n = raw === null || raw.trim() === "" ? NaN : Number(raw);
  return Number.isFinite(n) && n !== 0 ? n : SIDEBAR_DEFAULT;
}

export function openShortcutConnection(connectionId: string): void {
  if (findConnection(useWorkspaceStore.getState().workspace, connectionId)) {
    void useTabsStore.getState().openConnection(connectionId);
  } else {
    useUiStore.getState().toast("error", "A conexão deste atalho não existe mais (foi apagada ou o projeto foi removido).");
  }
}

export async function toggleFullscreen(): Promise<void> {
  try {
    const now = await shellOp<boolean>("window.isFullscreen");
    await shellOp("window.setFullscreen", { fullscreen: !now });
  } catch {
    // a refused or failed switch changes nothing
  }
}

/** What choosing an entry of the activity bar does. */
export function selectActivity(id: string): void {
  if (id === "tunnels") useTabsStore.getState().openTunnelsTab();
  else if (id === "settings") useUiStore.getState().openDialog({ type: "settings" });
  else if (id === "connections" || id === "files") useUiStore.getState().toggleView(id);
}

/** The start-up sequence, run once when the workbench mounts. Answers the clean-up. */
export function startWorkbench(): () => void {
  void useTunnelsStore.getState().syncActiveTunnels();
  void useWorkspaceStore
    .getState()
    .load()
    .then(async () => {
      try {
        const id = await commands.startupOpenConnection();
        // A workspace that could not be read shows its error screen; nothing opens behind it.
        const ws = useWorkspaceStore.getState();
        if (typeof id === "string" && id && ws.loadError === null && ws.workspace) openShortcutConnection(id);
      } catch {
        // ignored
      }
    });
  const subs = [
    events.onHostKey((p) => useUiStore.getState().pushHostKey(p)),
    events.onTunnelStatus((p) => useTunnelsStore.getState().applyTunnelStatus(p)),
    events.onOpenConnection((id) => openShortcutConnection(id)),
  ];
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "F11") {
      e.preventDefault();
      void toggleFullscreen();
    }
  };
  window.addEventListener("keydown", onKey);
  return () => {
    window.removeEventListener("keydown", onKey);
    for (const s of subs) s.then((off) => off()).catch(() => {});
  };
}

export function Workbench() {
  const loadError = useWorkspaceStore((s) => s.loadError);
  const workspace = useWorkspaceStore((s) => s.workspace);
  const started = useRef(false);

  useEffect(() => {
    if (started.current) return;
    started.current = true;
    return startWorkbench();
  }, []);

  if (loadError !== null) {
    return (
      <div className="fatal">
        <h2>Não foi possível carregar o workspace</h2>
        <pre>{loadError}</pre>
        <p>
          Uma cópia da versão anterior fica em <code>workspace.json.bak</code> na pasta de dados do app.
        </p>
      </div>
    );
  }
  if (!workspace) return <div className="fatal">Carregando…</div>;
  return <Frame />;
}

function Frame() {
  const view = useUiStore((s) => s.view);
  const [width, setWidth] = useState(readSidebarWidth);
  return (
    <div className="app" data-testid="workbench">
      <header className="top-bar">
        <span className="brand">
          <SquareTerminal size={16} />
          Skarvel
        </span>
        <span className="spacer" />
        <button type="button" className="menu-btn" title="Bloquear cofre" onClick={() => void useVaultStore.getState().lock()}>
          <Lock size={14} /> Bloquear
        </button>
      </header>
      <div className="main">
        <div className="activity-bar" />
        {view !== null && (
          <>
            <aside className="sidebar" style={{ width }} data-view={view} />
            <SidebarResizer width={width} onWidth={setWidth} />
          </>
        )}
        <section className="editor">
          <PaneArea />
        </section>
      </div>
      <div className="status-bar" />
      <DialogRouter />
      <OverlayRoot />
    </div>
  );
}

export function clampSidebar(w: number): number {
  return Math.min(SIDEBAR_MAX, Math.max(SIDEBAR_MIN, w));
}

export function SidebarResizer({ width, onWidth }: { width: number; onWidth: (w: number) => void }) {
  const onPointerDown = (e: ReactPointerEvent<HTMLDivElement>) => {
    const startX = e.clientX;
    const startW = width;
    const el = e.currentTarget;
    try {
      el.setPointerCapture(e.pointerId);
    } catch {
      // capture is a nicety
    }
    const move = (ev: PointerEvent) => {
      const w = clampSidebar(startW + (ev.clientX - startX));
      onWidth(w);
      try {
        localStorage.setItem(SIDEBAR_KEY, String(w));
      } catch {
        // storage full or refused: the width still applies
      }
    };
    const up = () => {
      el.removeEventListener("pointermove", move);
      el.removeEventListener("pointerup", up);
    };
    el.addEventListener("pointermove", move);
    el.addEventListener("pointerup", up);
  };
  return <div className="resizer" onPointerDown={onPointerDown} />;
}
