// The workspace the store tests share: project "p" with a password SSH connection c1 ("srv"), a
// key-based one c2 ("key"), a web page w ("site"), a tunnel t1 ("db") over c1 and a tunnel t2 whose
// SSH connection is gone.
import { defaultSsh, type Connection } from "../state/model";
import { useWorkspaceStore } from "../state/workspaceStore";
import type { FakeCore } from "./fakeCore";

const ssh = (id: string, name: string, auth: "password" | "privateKey" = "password"): Connection => ({
  kind: "connection", id, name,
  ssh: { ...defaultSsh(), host: "h", username: "ana", auth: auth === "password" ? { method: "password" } : { method: "privateKey", keyPath: "k" } },
});

export async function loadSampleWorkspace(core: FakeCore): Promise<void> {
  core.disk = {
    version: 1,
    projects: [{
      id: "p", name: "P",
      nodes: [ssh("c1", "srv"), ssh("c2", "key", "privateKey"), { kind: "connection", id: "w", name: "site", protocol: "web", web: { url: "http://x", ignoreCertErrors: false } }],
      tunnels: [{ id: "t1", name: "db", kind: "local", sshConnectionId: "c1", bindHost: "127.0.0.1", bindPort: 1, destHost: "x", destPort: 2 },
        { id: "t2", name: "orphan", kind: "local", sshConnectionId: "gone", bindHost: "127.0.0.1", bindPort: 1 }],
    }],
  };
  await useWorkspaceStore.getState().load();
}
