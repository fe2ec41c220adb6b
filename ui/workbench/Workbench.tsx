import { useEffect, useRef, useState } from "react";
import { commands, events } from "../state/core";
import { findConnection } from "../state/model";
import { useTabsStore } from "../state/tabsStore";
import { useTunnelsStore } from "../state/tunnelsStore";
import { useUiStore, type View } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { DialogRouter } from "../dialogs/DialogRouter";
import "../dialogs";
import { sidebarView } from "../panes/registry";
import { ActivityBar } from "./ActivityBar";
import { toggleFullscreen } from "./fullscreen";
import { MultiExecBanner } from "./MultiExecBanner";
import { OverlayRoot } from "./Overlays";
import { PaneArea } from "./PaneArea";
import { readSidebarWidth, SidebarResizer } from "./SidebarResizer";
import { StatusBar } from "./StatusBar";
import { TabBar } from "./TabBar";
import { TopBar } from "./TopBar";
import { ConnectionsSidebar } from "./tree/ConnectionsSidebar";

export function openShortcutConnection(connectionId: string): void {
  if (findConnection(useWorkspaceStore.getState().workspace, connectionId)) {
    void useTabsStore.getState().openConnection(connectionId);
  } else {
    useUiStore.getState().toast("error", "A conexão deste atalho não existe mais (foi apagada ou o projeto foi removido).");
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
    events.onHostKeyWithdrawn((p) => useUiStore.getState().dropHostKey(p.requestId)),
    events.onTunnelStatus((p) => useTunnelsStore.getState().applyTunnelStatus(p)),
    events.onOpenConnection((id) => openShortcutConnection(id)),
  ];
  // F11 is taken before any pane sees it (a terminal widget would send it to its session).
  const onKey = (e: KeyboardEvent) => {
    if (e.key === "F11") {
      e.preventDefault();
      e.stopPropagation();
      void toggleFullscreen();
    }
  };
  window.addEventListener("keydown", onKey, true);
  return () => {
    window.removeEventListener("keydown", onKey, true);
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

function Sidebar({ view, width }: { view: View; width: number }) {
  if (view === "connections") return <ConnectionsSidebar width={width} />;
  const Files = sidebarView(view);
  return <Files width={width} />;
}

function Frame() {
  const view = useUiStore((s) => s.view);
  const [width, setWidth] = useState(readSidebarWidth);
  return (
    <div className="app" data-testid="workbench">
      <TopBar />
      <div className="main">
        <ActivityBar view={view} onSelect={selectActivity} />
        {view !== null && (
          <>
            <Sidebar view={view} width={width} />
            <SidebarResizer width={width} onWidth={setWidth} />
          </>
        )}
        <section className="editor">
          <TabBar />
          <MultiExecBanner />
          <PaneArea />
        </section>
      </div>
      <StatusBar />
      <DialogRouter />
      <OverlayRoot />
    </div>
  );
}
