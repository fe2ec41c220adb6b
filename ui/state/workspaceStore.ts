import { create } from "zustand";
import { commands, errorText } from "./core";
import {
  cloneWithNewIds, connectionIdsOf, extractNode, findNode, insertNode, mapNode, newId, normalizeWorkspace,
  parentIdOf, relocateNode, type Folder, type Node, type Project, type Tunnel, type Workspace,
} from "./model";
import type { SftpSettings, SnapshotSettings, TerminalSettings } from "./terminalSettings";
import { useUiStore } from "./uiStore";

export interface WorkspaceState {
  workspace: Workspace | null;
  loadError: string | null;
  load(): Promise<void>;
  mutate(change: (ws: Workspace) => Workspace): boolean;
  addProject(p: { name: string; icon?: string; color?: string; iconImage?: string }): string | null;
  updateProject(projectId: string, patch: Partial<Project>): void;
  removeProject(projectId: string): void;
  importProjects(projects: Project[]): boolean;
  addNode(projectId: string, parentId: string | null, node: Node): boolean;
  updateNode(projectId: string, nodeId: string, patch: Partial<Node>): void;
  removeNode(projectId: string, nodeId: string): void;
  moveNode(projectId: string, nodeId: string, newParentId: string | null): void;
  duplicateNode(projectId: string, nodeId: string): boolean;
  toggleExpanded(projectId: string, folderId: string | null): void;
  upsertTunnel(projectId: string, tunnel: Tunnel): boolean;
  setConnectionTunnels(projectId: string, connectionId: string, tunnels: Tunnel[]): boolean;
  removeTunnel(projectId: string, tunnelId: string): void;
  updateTerminalSettings(patch: Partial<TerminalSettings>): void;
  updateSftpSettings(patch: Partial<SftpSettings>): void;
  updateSnapshotSettings(patch: Partial<SnapshotSettings>): void;
}

const NO_PROJECTS: Project[] = [];

/** The projects in stored order (one empty list while no workspace is loaded). */
export const selectProjects = (s: Pick<WorkspaceState, "workspace">): Project[] => s.workspace?.projects ?? NO_PROJECTS;

// Saves run one after the other through this chain. A failed save reloads the document from disk;
// saves queued behind it (and those of changes made while the reload runs) belong to a document the
// reload has just thrown away, so they are dropped: the file then holds what the screen shows.
let saveChain: Promise<void> = Promise.resolve();
let epoch = 0;

/** The chain's current tail (tests wait on it). */
export function savesSettled(): Promise<void> {
  return saveChain;
}

export function resetWorkspaceStore(): void {
  saveChain = Promise.resolve();
  epoch = 0;
  useWorkspaceStore.setState({ workspace: null, loadError: null });
}

function deleteSecrets(ids: string[]): void {
  if (ids.length === 0) return;
  commands.secretDelete(ids).catch(() => {});
}

const deleteUndefined = <T extends object>(o: T): T => {
  for (const k of Object.keys(o) as (keyof T)[]) if (o[k] === undefined) delete o[k];
  return o;
};

export const useWorkspaceStore = create<WorkspaceState>()((set, get) => {
  const withProject = (projectId: string, change: (p: Project) => Project) =>
    get().mutate((ws) => ({ ...ws, projects: ws.projects.map((p) => (p.id === projectId ? change(p) : p)) }));

  const enqueueSave = (doc: Workspace) => {
    const mine = epoch;
    saveChain = saveChain.then(async () => {
      if (mine !== epoch) return;
      try {
        await commands.workspaceSave(doc);
      } catch (e) {
        epoch++;
        useUiStore.getState().toast("error", "Não foi possível salvar: " + errorText(e));
        await get().load();
        epoch++;
      }
    });
  };

  return {
    workspace: null,
    loadError: null,

    load: async () => {
      try {
        const doc = await commands.workspaceLoad();
        set({ workspace: normalizeWorkspace(doc), loadError: null });
      } catch (e) {
        set({ loadError: errorText(e) });
      }
    },

    mutate: (change) => {
      const current = get().workspace;
      if (!current) return false;
      const next = change(current);
      set({ workspace: next });
      enqueueSave(next);
      return true;
    },

    addProject: ({ name, icon, color, iconImage }) => {
      const id = newId();
      const project: Project = deleteUndefined({ id, name, icon, color, iconImage, expanded: true, nodes: [], tunnels: [] });
      const ok = get().mutate((ws) => ({ ...ws, projects: [...ws.projects, project] }));
      return ok ? id : null;
    },

    updateProject: (projectId, patch) => {
      withProject(projectId, (p) => ({ ...p, ...patch }));
    },

    removeProject: (projectId) => {
      const ws = get().workspace;
      const project = ws?.projects.find((p) => p.id === projectId);
      if (project) deleteSecrets(project.nodes.flatMap(connectionIdsOf));
      get().mutate((w) => ({ ...w, projects: w.projects.filter((p) => p.id !== projectId) }));
    },

    importProjects: (projects) =>
      get().mutate((ws) => {
        const names = new Set(ws.projects.map((p) => p.name));
        const added = projects.map((p) => ({
          ...p,
          nodes: Array.isArray(p.nodes) ? p.nodes : [],
          tunnels: Array.isArray(p.tunnels) ? p.tunnels : [],
          name: names.has(p.name) ? `${p.name} (importado)` : p.name,
        }));
        return { ...ws, projects: [...ws.projects, ...added] };
      }),

    addNode: (projectId, parentId, node) =>
      withProject(projectId, (p) => ({ ...p, expanded: true, nodes: insertNode(p.nodes, parentId, node) })),

    updateNode: (projectId, nodeId, patch) => {
      withProject(projectId, (p) => ({ ...p, nodes: mapNode(p.nodes, nodeId, (n) => ({ ...n, ...patch }) as Node) }));
    },

    removeNode: (projectId, nodeId) => {
      const project = get().workspace?.projects.find((p) => p.id === projectId);
      let ids: string[] = [];
      if (project) {
        const [, removed] = extractNode(project.nodes, nodeId);
        if (removed) ids = connectionIdsOf(removed);
      }
      deleteSecrets(ids);
      withProject(projectId, (p) => {
        const [tree, removed] = extractNode(p.nodes, nodeId);
        if (!removed) return p;
        const gone = new Set(connectionIdsOf(removed));
        return { ...p, nodes: tree, tunnels: p.tunnels.filter((t) => !gone.has(t.sshConnectionId)) };
      });
    },

    moveNode: (projectId, nodeId, newParentId) => {
      withProject(projectId, (p) => ({ ...p, nodes: relocateNode(p.nodes, nodeId, newParentId) }));
    },

    duplicateNode: (projectId, nodeId) =>
      withProject(projectId, (p) => {
        const node = findNode(p.nodes, nodeId);
        if (!node) return p;
        const copy = { ...cloneWithNewIds(node), name: `${node.name} (cópia)` } as Node;
        const parent = parentIdOf(p.nodes, nodeId) ?? null;
        return { ...p, nodes: insertNode(p.nodes, parent, copy) };
      }),

    toggleExpanded: (projectId, folderId) => {
      withProject(projectId, (p) => {
        if (folderId === null) return { ...p, expanded: !(p.expanded ?? true) };
        return {
          ...p,
          nodes: mapNode(p.nodes, folderId, (n) => (n.kind === "folder" ? ({ ...n, expanded: !(n.expanded ?? false) } as Folder) : n)),
        };
      });
    },

    upsertTunnel: (projectId, tunnel) =>
      withProject(projectId, (p) => {
        const i = p.tunnels.findIndex((t) => t.id === tunnel.id);
        const tunnels = i >= 0 ? p.tunnels.map((t, j) => (j === i ? tunnel : t)) : [...p.tunnels, tunnel];
        return { ...p, tunnels };
      }),

    setConnectionTunnels: (projectId, connectionId, tunnels) =>
      withProject(projectId, (p) => ({
        ...p,
        tunnels: [...p.tunnels.filter((t) => t.sshConnectionId !== connectionId), ...tunnels],
      })),

    removeTunnel: (projectId, tunnelId) => {
      withProject(projectId, (p) => ({ ...p, tunnels: p.tunnels.filter((t) => t.id !== tunnelId) }));
    },

    updateTerminalSettings: (patch) => {
      get().mutate((ws) => ({ ...ws, settings: { ...ws.settings, terminal: { ...ws.settings.terminal, ...patch } } }));
    },
    updateSftpSettings: (patch) => {
      get().mutate((ws) => ({ ...ws, settings: { ...ws.settings, sftp: { ...ws.settings.sftp, ...patch } } }));
    },
    updateSnapshotSettings: (patch) => {
      get().mutate((ws) => ({ ...ws, settings: { ...ws.settings, snapshot: { ...ws.settings.snapshot, ...patch } } }));
    },
  };
});
