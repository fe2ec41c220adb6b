// A workspace for the workbench's component tests, and helpers to render parts of the frame on it.
import { act, render } from "@testing-library/react";
import type { ReactElement } from "react";
import { defaultSsh, type Connection, type Node } from "../state/model";
import { useWorkspaceStore } from "../state/workspaceStore";
import { flush, installFakeCore, type FakeCore } from "./fakeCore";

export const conn = (id: string, name: string, extra: Partial<Connection> = {}): Connection => ({
  kind: "connection", id, name,
  ssh: { ...defaultSsh(), host: "h" + id, port: 22, username: "ana", auth: { method: "privateKey", keyPath: "k" } },
  ...extra,
});

export const folder = (id: string, name: string, children: Node[], expanded?: boolean): Node => ({
  kind: "folder", id, name, children, ...(expanded === undefined ? {} : { expanded }),
});

/** Project "p" (Infra): folder "prod" (open) with c1 web-01 and c2 db-01, folder "hml" (closed) with
 * c3, a web page "painel" and an RDP desktop at the top; project "q" (Lab) with c9. */
export const treeWorkspace = () => ({
  version: 1,
  projects: [
    {
      id: "p", name: "Infra",
      nodes: [
        folder("prod", "Produção", [conn("c1", "web-01"), conn("c2", "db-01", { ssh: { ...defaultSsh(), host: "db", port: 2222, username: "root", auth: { method: "privateKey", keyPath: "k" } } })], true),
        folder("hml", "Homologação", [conn("c3", "hml-01")], false),
        conn("w", "painel", { protocol: "web", web: { url: "http://x", ignoreCertErrors: false } }),
        conn("r", "desk", { protocol: "rdp", rdp: { host: "dc", port: 3389, username: "", security: "auto" } }),
      ],
      tunnels: [{ id: "t1", name: "pg", kind: "local", sshConnectionId: "c2", bindHost: "127.0.0.1", bindPort: 1, destHost: "x", destPort: 2, startWithConnection: false }],
    },
    { id: "q", name: "Lab", nodes: [conn("c9", "lab-01")], tunnels: [] },
  ],
  settings: {},
});

/** Installs a fake core holding the document, loads it, and renders the element. */
export async function renderOn(ui: ReactElement, doc: unknown = treeWorkspace()): Promise<{ core: FakeCore; container: HTMLElement }> {
  const core = installFakeCore();
  core.disk = doc;
  core.on("wsl_list", () => []);
  await useWorkspaceStore.getState().load();
  let container!: HTMLElement;
  await act(async () => {
    container = render(ui).container;
    await flush();
  });
  return { core, container };
}

/** Makes document.elementFromPoint answer the element the test names (jsdom does no layout). */
export function pointAt(el: () => Element | null): void {
  (document as unknown as { elementFromPoint: (x: number, y: number) => Element | null }).elementFromPoint = () => el();
}

export const labels = (items: { separator?: boolean; label?: string }[]) => items.map((i) => (i.separator ? "—" : i.label));
