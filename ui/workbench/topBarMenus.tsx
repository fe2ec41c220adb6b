// The menus of the top bar, built at the moment one opens: their labels, checks and enabled states
// are those of that moment.
import { Bug, Camera, Check, Download, FolderPlus, Globe, Info, Maximize, Megaphone, Plus, Upload, Waypoints } from "lucide-react";
import { openWithSystem } from "../state/core";
import { PaneLayouts } from "../state/paneLayouts";
import { APP_VERSION, ProductInfo, bugReportMailLink, siteHost } from "../state/product";
import { useTabsStore } from "../state/tabsStore";
import { useUiStore, type MenuItem } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { snapshotTerminal } from "../panes/terminalActions";
import { toggleFullscreen } from "./fullscreen";

const I = 14;
const sep: MenuItem = { separator: true };

/** A new connection goes into the first project; with no project, a project is made first. */
export function newConnectionDialog(): void {
  const first = useWorkspaceStore.getState().workspace?.projects[0];
  const ui = useUiStore.getState();
  if (first) ui.openDialog({ type: "connection", projectId: first.id, parentId: null });
  else ui.openDialog({ type: "project" });
}

const hasProject = () => (useWorkspaceStore.getState().workspace?.projects.length ?? 0) > 0;

export function sessionMenuItems(): MenuItem[] {
  return [
    { label: "Nova conexão…", icon: <Plus size={I} />, onClick: newConnectionDialog },
    { label: "Novo projeto", icon: <FolderPlus size={I} />, onClick: () => useUiStore.getState().openDialog({ type: "project" }) },
  ];
}

export function tunnelsMenuItems(): MenuItem[] {
  return [
    { label: "Gerenciador de túneis", icon: <Waypoints size={I} />, onClick: () => useTabsStore.getState().openTunnelsTab() },
    { label: "Novo túnel", icon: <Plus size={I} />, disabled: !hasProject(), onClick: () => useUiStore.getState().openDialog({ type: "tunnel" }) },
  ];
}

export function projectBarMenuItems(): MenuItem[] {
  return [
    { label: "Importar projeto…", icon: <Upload size={I} />, onClick: () => useUiStore.getState().openDialog({ type: "import" }) },
    { label: "Exportar projetos…", icon: <Download size={I} />, disabled: !hasProject(), onClick: () => useUiStore.getState().openDialog({ type: "export" }) },
  ];
}

export function viewMenuItems(): MenuItem[] {
  const s = useTabsStore.getState();
  const active = s.tabs.find((t) => t.id === s.activeId);
  const terminalActive = active?.kind === "terminal";
  return [
    { label: "Tela cheia", icon: <Maximize size={I} />, shortcut: "F11", onClick: () => void toggleFullscreen() },
    sep,
    ...PaneLayouts.map<MenuItem>((l) => ({
      label: "Dividir: " + l.label.toLowerCase(),
      icon: l.id === s.layout ? <Check size={I} /> : undefined,
      onClick: () => useTabsStore.getState().setLayout(l.id),
    })),
    sep,
    {
      label: s.multiExec ? "Desligar MultiExec" : "MultiExec (digitar em todos os terminais)",
      icon: <Megaphone size={I} />,
      onClick: () => useTabsStore.getState().toggleMultiExec(),
    },
    {
      label: "Snapshot do terminal ativo…",
      icon: <Camera size={I} />,
      shortcut: "Ctrl+Shift+S",
      disabled: !terminalActive,
      onClick: () => {
        if (active) snapshotTerminal(active.id);
      },
    },
  ];
}

export function helpMenuItems(): MenuItem[] {
  return [
    { label: "Sobre o Skarvel", icon: <Info size={I} />, onClick: () => useUiStore.getState().openDialog({ type: "about" }) },
    sep,
    { label: "Site " + siteHost(), icon: <Globe size={I} />, onClick: () => void openWithSystem(ProductInfo.site).catch(() => {}) },
    {
      label: "Reportar um bug…",
      icon: <Bug size={I} />,
      onClick: () => void openWithSystem(bugReportMailLink(APP_VERSION, navigator.userAgent)).catch(() => {}),
    },
  ];
}
