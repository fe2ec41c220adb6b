// The web pane: a tool bar over an area on which the core lays the embedded page, a native view
// drawn above the interface. The pane keeps that view over its area, hides it whenever the area is
// not seen or anything of the interface lies above it (overlays, the lock screen), and opens it, after
// its tunnel when it has one, for every attempt of the tab.
import { ArrowLeft, ArrowRight, ExternalLink, LoaderCircle, RotateCw, ShieldOff } from "lucide-react";
import { useEffect, useRef, useState } from "react";
import { commands, errorText, events, openWithSystem } from "../state/core";
import { findConnection, normalizeUrl } from "../state/model";
import { useTabsStore, type ConnectionTab } from "../state/tabsStore";
import { useTunnelsStore } from "../state/tunnelsStore";
import { useUiStore } from "../state/uiStore";
import { useOverlayShowing } from "../state/vaultStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { PaneRoot, registerPane, type PaneProps } from "./registry";
import { browserOpenable, elementBounds, tabTitleOf } from "./web/page";

const ICON = 15;
const TUNNEL_DOWN = "o túnel configurado para esta página não subiu";

/** A "web://state" payload: the view's address, title and loading state; absent values are null. */
interface WebState { id: string; url: string | null; title: string | null; loading: boolean | null }

export function WebPane({ tab, slot }: PaneProps<ConnectionTab>) {
  const workspace = useWorkspaceStore((s) => s.workspace);
  const overlay = useOverlayShowing();
  const areaRef = useRef<HTMLDivElement>(null);
  const opened = useRef(false);
  // The last attempt's open, settled: a new attempt opens only after it (and its close) went out,
  // so a late answer of an ended attempt never closes the view of the next one (same id).
  const lastOpen = useRef<Promise<void>>(Promise.resolve());
  const [current, setCurrent] = useState("");
  const [text, setText] = useState("");
  const [loading, setLoading] = useState(false);

  const record = (tab.adhoc ?? findConnection(workspace, tab.connectionId)?.connection)?.web;
  const connected = tab.status === "connected";
  const wanted = slot.visible && !overlay && connected;

  // One view per attempt.
  useEffect(() => {
    const update = (patch: Partial<ConnectionTab>) => useTabsStore.getState().updateTab(tab.id, patch);
    const found = findConnection(useWorkspaceStore.getState().workspace, tab.connectionId);
    const web = (tab.adhoc ?? found?.connection)?.web;
    if (!web) {
      update({ status: "error", error: "Conexão não encontrada" });
      return;
    }
    const address = normalizeUrl(web.url);
    setCurrent(address);
    setText(address);
    update({ status: "connecting", error: undefined });
    let cancelled = false;

    const tunnelUp = async () => {
      const tunnelId = web.tunnelId;
      if (!tunnelId || !found) return;
      const tunnels = useTunnelsStore.getState;
      if (tunnels().tunnels[tunnelId]?.status !== "active") await tunnels().startTunnel(found.project.id, tunnelId);
      if (tunnels().tunnels[tunnelId]?.status !== "active") throw new Error(TUNNEL_DOWN);
    };
    const previous = lastOpen.current;
    const open = async () => {
      await tunnelUp();
      await previous;
      if (cancelled) return;
      const bounds = elementBounds(areaRef.current);
      try {
        await commands.webOpen(tab.id, address, bounds, web.ignoreCertErrors === true);
      } finally {
        if (cancelled) void commands.webClose(tab.id).catch(() => {});
      }
      if (cancelled) return;
      opened.current = true;
      update({ status: "connected", sessionId: tab.id });
    };
    const done = open().catch((e) => {
      if (!cancelled) update({ status: "error", error: errorText(e) });
    });
    lastOpen.current = done;

    const subscription = events.onWebState((payload) => {
      const p = payload as WebState | null;
      if (cancelled || !p || p.id !== tab.id) return;
      if (typeof p.url === "string" && p.url) {
        setCurrent(p.url);
        setText(p.url);
      }
      if (typeof p.loading === "boolean") setLoading(p.loading);
      if (typeof p.title === "string" && p.title) update({ title: tabTitleOf(p.title) });
    });

    return () => {
      cancelled = true;
      opened.current = false;
      subscription.then((off) => off()).catch(() => {});
      void commands.webClose(tab.id).catch(() => {});
    };
    // A new attempt (or the unmount) ends the view.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [tab.attempt]);

  // The view follows its area while it is wanted on screen; otherwise one report hides it.
  useEffect(() => {
    const area = areaRef.current;
    const report = () => {
      if (opened.current && area) void commands.webBounds(tab.id, elementBounds(area), wanted).catch(() => {});
    };
    report();
    if (!wanted || !area) return;
    const observer = typeof ResizeObserver === "function" ? new ResizeObserver(report) : null;
    observer?.observe(area);
    window.addEventListener("resize", report);
    return () => {
      observer?.disconnect();
      window.removeEventListener("resize", report);
    };
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [wanted, tab.status, slot.paneIndex]);

  const navigate = () => {
    const address = normalizeUrl(text);
    if (!address) return;
    commands.webNavigate(tab.id, address).catch((e) => useUiStore.getState().toast("error", errorText(e)));
  };
  const history = (action: "back" | "forward" | "reload") => void commands.webHistory(tab.id, action).catch(() => {});
  const openInBrowser = () => {
    if (current && browserOpenable(current)) void openWithSystem(current).catch(() => {});
  };

  return (
    <PaneRoot tab={tab} slot={slot} className="web-pane">
      <form
        className="web-toolbar"
        onSubmit={(e) => {
          e.preventDefault();
          navigate();
        }}
      >
        <button type="button" className="icon-btn" title="Voltar" onClick={() => history("back")}>
          <ArrowLeft size={ICON} />
        </button>
        <button type="button" className="icon-btn" title="Avançar" onClick={() => history("forward")}>
          <ArrowRight size={ICON} />
        </button>
        <button type="button" className="icon-btn" title="Recarregar" onClick={() => history("reload")}>
          {loading ? <LoaderCircle size={ICON} className="spin" /> : <RotateCw size={ICON} />}
        </button>
        {record?.ignoreCertErrors === true && (
          <span className="web-insecure" title="Esta conexão aceita certificados inválidos">
            <ShieldOff size={14} />
          </span>
        )}
        <input value={text} spellCheck={false} onChange={(e) => setText(e.target.value)} onFocus={(e) => e.currentTarget.select()} />
        <button type="button" className="icon-btn" title="Abrir no navegador padrão" onClick={openInBrowser}>
          <ExternalLink size={ICON} />
        </button>
      </form>
      <div className="web-area" ref={areaRef}>
        {!connected && (
          <div className="pane-message">
            {tab.status === "connecting" ? (
              <p>{"Abrindo " + current + "…"}</p>
            ) : (
              <>
                <p className="form-error">{tab.error || "Página fechada."}</p>
                <button type="button" className="btn primary" onClick={() => useTabsStore.getState().updateTab(tab.id, { attempt: tab.attempt + 1 })}>
                  <RotateCw size={14} /> Abrir de novo
                </button>
              </>
            )}
          </div>
        )}
        {connected && overlay && slot.visible && <div className="pane-message muted small">A página volta quando a janela do Skarvel fechar.</div>}
      </div>
    </PaneRoot>
  );
}

registerPane("web", WebPane);
