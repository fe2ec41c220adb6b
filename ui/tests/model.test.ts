// @vitest-environment node
import { describe, expect, it } from "vitest";
import {
  cleanConnection, connectionHost, connectionSummary, defaultConnectionName, defaultSsh, extractNode, filterTree,
  findConnection, insertNode, isValidPort, mapNode, needsPasswordPrompt, newConnection, normalizeUrl,
  normalizeWorkspace, parentIdOf, protocolInfo, relocateNode, sortNodes, tunnelSummary, validateConnection,
  validateTunnel, walkNodes, withProtocol, cloneWithNewIds, newTunnel, safeColour, safeIconImage,
  type Connection, type Folder, type Node, type Tunnel,
} from "../state/model";
import { TerminalDefaults, effectiveTerminalSettings, themeColours, terminalWidgetOptions, TerminalThemes } from "../state/terminalSettings";

const conn = (id: string, name: string, extra: Partial<Connection> = {}): Connection =>
  ({ kind: "connection", id, name, ssh: { ...defaultSsh(), host: "h", username: "u" }, ...extra }) as Connection;
const folder = (id: string, name: string, children: Node[], extra: Partial<Folder> = {}): Folder =>
  ({ kind: "folder", id, name, children, ...extra }) as Folder;
const ids = (nodes: Node[]) => walkNodes(nodes).map((n) => n.id);

describe("normalizeWorkspace", () => {
  it("loads a document without projects or settings as an empty workspace with every default", () => {
    const ws = normalizeWorkspace({ version: 1 });
    expect(ws).toEqual({
      version: 1,
      projects: [],
      settings: { terminal: TerminalDefaults, sftp: { openOnConnect: true, showHidden: true }, snapshot: { defaultDir: null, alwaysUseDefault: false } },
    });
  });

  it("overlays stored settings key by key, keeps unknown keys and nulls, drops unknown top-level keys", () => {
    const ws = normalizeWorkspace({
      version: 1, extra: 1,
      projects: [{ id: "p", name: "P", nodes: null, custom: "x" }],
      settings: { terminal: { fontSize: 16 }, sftp: null, snapshot: { defaultDir: null, alwaysUseDefault: true }, future: { a: 1 } },
    });
    expect(ws.settings.terminal).toEqual({ ...TerminalDefaults, fontSize: 16 });
    expect(ws.settings.sftp).toEqual({ openOnConnect: true, showHidden: true });
    expect(ws.settings.snapshot).toEqual({ defaultDir: null, alwaysUseDefault: true });
    expect(ws.settings.future).toEqual({ a: 1 });
    expect(ws.projects[0]).toEqual({ id: "p", name: "P", nodes: [], tunnels: [], custom: "x" });
    expect("extra" in ws).toBe(false);
    const t = normalizeWorkspace({ settings: { terminal: { fontFamily: null } } }).settings.terminal;
    expect(t.fontFamily).toBeNull();
  });
});

describe("derived texts", () => {
  it.each<[string, Partial<Connection>, string]>([
    ["ssh", { ssh: { ...defaultSsh(), host: "h", username: "ana" } }, "ana@h:22"],
    ["no protocol is ssh", { protocol: undefined, ssh: { ...defaultSsh(), host: "x", username: "u", port: 2222 } }, "u@x:2222"],
    ["ssh without record", { ssh: undefined }, ""],
    ["ftp anonymous", { protocol: "ftp", ftp: { host: "h", port: 21, username: "", security: "none", passive: true, connectTimeoutSecs: 15 } }, "anônimo@h:21"],
    ["rdp with domain", { protocol: "rdp", rdp: { host: "h", port: 3389, username: "ana", domain: "CORP", security: "auto" } }, "CORP\\ana@h:3389"],
    ["rdp without user", { protocol: "rdp", rdp: { host: "h", port: 3389, username: "", domain: "CORP", security: "auto" } }, "h:3389"],
    ["wsl default", { protocol: "wsl", wsl: { distro: "" } }, "WSL (padrão)"],
    ["wsl with user", { protocol: "wsl", wsl: { distro: "Ubuntu", user: "ana" } }, "WSL Ubuntu · ana"],
    ["web", { protocol: "web", web: { url: "10.0.0.5", ignoreCertErrors: false } }, "10.0.0.5"],
  ])("connectionSummary: %s", (_n, extra, out) => {
    expect(connectionSummary(conn("c", "n", extra))).toBe(out);
  });

  it("connectionHost and the default name", () => {
    expect(connectionHost(conn("c", "", { protocol: "web", web: { url: " 10.0.0.5:8080/x ", ignoreCertErrors: false } }))).toBe("10.0.0.5:8080");
    expect(connectionHost(conn("c", "", { protocol: "wsl", wsl: { distro: "" } }))).toBe("WSL");
    expect(defaultConnectionName(conn("c", "  ", { ssh: { ...defaultSsh(), host: " srv " } }))).toBe("srv");
    expect(defaultConnectionName(conn("c", "", { protocol: "rdp", rdp: { host: " ", port: 1, username: "", security: "auto" } }))).toBe("RDP");
    expect(defaultConnectionName(conn("c", " db ", {}))).toBe("db");
  });

  it.each([
    ["  10.0.0.5:8080  ", "http://10.0.0.5:8080"],
    ["https://x.example", "https://x.example"],
    ["ftp://files", "ftp://files"],
    ["HTTP://UP", "HTTP://UP"],
    ["", ""],
    ["   ", ""],
  ])("normalizeUrl(%j) = %j", (input, out) => {
    expect(normalizeUrl(input)).toBe(out);
  });

  it("tunnelSummary", () => {
    const t = { ...newTunnel("c"), bindPort: 8080, destHost: "db", destPort: 5432 };
    expect(tunnelSummary(t)).toBe("-L 127.0.0.1:8080 \u2192 db:5432");
    expect(tunnelSummary({ ...t, kind: "remote" })).toBe("-R 127.0.0.1:8080 \u2192 db:5432");
    expect(tunnelSummary({ ...t, kind: "dynamic", bindPort: 1080 })).toBe("-D 127.0.0.1:1080 (SOCKS5)");
  });
});

describe("checks", () => {
  it.each([[0, false], [1, true], [65535, true], [65536, false], [22.5, false], ["22", false], [undefined, false], [NaN, false]])(
    "isValidPort(%j) = %s", (v, ok) => expect(isValidPort(v)).toBe(ok));

  it.each<[string, Partial<Connection>, string | null]>([
    ["ok ssh", {}, null],
    ["blank host", { ssh: { ...defaultSsh(), host: "  ", username: "u" } }, "Informe o host."],
    ["blank user", { ssh: { ...defaultSsh(), host: "h", username: " " } }, "Informe o usuário."],
    ["port 0", { ssh: { ...defaultSsh(), host: "h", username: "u", port: 0 } }, "Porta inválida."],
    ["port text", { ssh: { ...defaultSsh(), host: "h", username: "u", port: "22" as any } }, "Porta inválida."],
    ["port 65535", { ssh: { ...defaultSsh(), host: "h", username: "u", port: 65535 } }, null],
    ["key path blank", { ssh: { ...defaultSsh(), host: "h", username: "u", auth: { method: "privateKey", keyPath: " " } } }, "Selecione o arquivo da chave privada."],
    ["sftp no record", { protocol: "sftp", ssh: undefined }, "Informe o host."],
    ["ftp port", { protocol: "ftp", ftp: { host: "h", port: 70000, username: "", security: "none", passive: true, connectTimeoutSecs: 15 } }, "Porta inválida."],
    ["rdp host", { protocol: "rdp", rdp: { host: "", port: 3389, username: "", security: "auto" } }, "Informe o host."],
    ["web empty", { protocol: "web", web: { url: "  ", ignoreCertErrors: false } }, "Informe o endereço."],
    ["web ftp", { protocol: "web", web: { url: "ftp://x", ignoreCertErrors: false } }, "Use um endereço http:// ou https://."],
    ["web bad", { protocol: "web", web: { url: "http://a b", ignoreCertErrors: false } }, "Endereço inválido."],
    ["web ok", { protocol: "web", web: { url: "10.0.0.5:8080", ignoreCertErrors: false } }, null],
    ["wsl", { protocol: "wsl", wsl: { distro: "" } }, null],
  ])("validateConnection: %s", (_n, extra, out) => {
    expect(validateConnection(conn("c", "n", extra))).toBe(out);
  });

  it("needsPasswordPrompt by protocol", () => {
    expect(needsPasswordPrompt(conn("c", "n"))).toBe(true);
    expect(needsPasswordPrompt(conn("c", "n", { ssh: { ...defaultSsh(), auth: { method: "privateKey", keyPath: "k" } } }))).toBe(false);
    expect(needsPasswordPrompt(withProtocol(conn("c", "n"), "ftp"))).toBe(false);
    expect(needsPasswordPrompt(conn("c", "n", { protocol: "rdp", rdp: { host: "h", port: 1, username: " ana ", security: "auto" } }))).toBe(true);
    expect(needsPasswordPrompt(newConnection("web"))).toBe(false);
    expect(needsPasswordPrompt(newConnection("wsl"))).toBe(false);
  });

  it("validateTunnel", () => {
    const base: Tunnel = { ...newTunnel("c"), name: "t" };
    expect(validateTunnel(base)).toBeNull();
    expect(validateTunnel({ ...base, name: " " })).toBe("Informe um nome para o túnel.");
    expect(validateTunnel({ ...base, sshConnectionId: "" })).toBe("Escolha a conexão SSH que vai transportar o túnel.");
    expect(validateTunnel({ ...base, bindHost: "" })).toBe("Informe o endereço de escuta.");
    expect(validateTunnel({ ...base, bindPort: 0 })).toBe("Porta de escuta inválida (1–65535).");
    expect(validateTunnel({ ...base, destHost: "  " })).toBe("Informe o host de destino.");
    expect(validateTunnel({ ...base, destPort: 99999 })).toBe("Porta de destino inválida (1–65535).");
    expect(validateTunnel({ ...base, kind: "dynamic", destHost: undefined, destPort: undefined })).toBeNull();
  });

  it("cleanConnection trims hosts and users and drops empty optional texts", () => {
    const c = cleanConnection(conn("c", " n ", {
      ssh: { ...defaultSsh(), host: " h ", username: " u ", auth: { method: "privateKey", keyPath: " k " } },
      rdp: { host: " r ", port: 1, username: " a ", domain: "  ", security: "auto" },
      wsl: { distro: " Ubuntu ", user: " ", startDir: " /x " },
      web: { url: " http://x ", ignoreCertErrors: false },
    }));
    expect(c.name).toBe(" n ");
    expect(c.ssh).toMatchObject({ host: "h", username: "u", auth: { keyPath: " k " } });
    expect(c.rdp).toEqual({ host: "r", port: 1, username: "a", security: "auto" });
    expect(c.wsl).toEqual({ distro: " Ubuntu ", startDir: "/x" });
    expect(c.web?.url).toBe("http://x");
  });

  it("new records and the protocol catalogue", () => {
    const c = newConnection("rdp");
    expect(c.ssh).toEqual(defaultSsh());
    expect(c.rdp).toEqual({ host: "", port: 3389, username: "", security: "auto" });
    const back = withProtocol({ ...c, ssh: { ...defaultSsh(), host: "keep" } }, "sftp");
    expect(back.ssh?.host).toBe("keep");
    expect(back.rdp).toBeDefined();
    expect(protocolInfo("nope").id).toBe("ssh");
    expect(protocolInfo("wsl").tab).toBe("terminal");
  });
});

describe("tree operations", () => {
  const tree = (): Node[] => [
    folder("f1", "Prod", [conn("c1", "db"), folder("f2", "inner", [conn("c2", "web")])]),
    conn("c3", "top"),
  ];

  it("walks depth first and finds parents", () => {
    expect(ids(tree())).toEqual(["f1", "c1", "f2", "c2", "c3"]);
    expect(parentIdOf(tree(), "c2")).toBe("f2");
    expect(parentIdOf(tree(), "c3")).toBeNull();
    expect(parentIdOf(tree(), "zz")).toBeUndefined();
  });

  it("never moves a folder into itself or its own subtree", () => {
    const t = tree();
    expect(relocateNode(t, "f1", "f2")).toBe(t);
    expect(relocateNode(t, "f1", "f1")).toBe(t);
    expect(relocateNode(t, "c3", "c1")).toBe(t);
    expect(relocateNode(t, "nope", null)).toBe(t);
  });

  it("moving to the top level appends after the last node; into a folder opens it", () => {
    const t = relocateNode(tree(), "c2", null);
    expect(t.map((n) => n.id)).toEqual(["f1", "c3", "c2"]);
    const u = relocateNode(tree(), "c3", "f2");
    const f2 = walkNodes(u).find((n) => n.id === "f2") as Folder;
    expect(f2.expanded).toBe(true);
    expect(f2.children.map((n) => n.id)).toEqual(["c2", "c3"]);
  });

  it("insert under a connection drops the node; map and extract share unchanged parts", () => {
    const t = tree();
    expect(insertNode(t, "c1", conn("x", "x"))).toBe(t);
    const mapped = mapNode(t, "c2", (n) => ({ ...n, name: "renamed" }));
    expect(mapped[1]).toBe(t[1]);
    expect(walkNodes(mapped).find((n) => n.id === "c2")?.name).toBe("renamed");
    expect(mapNode(t, "zz", (n) => n)).toBe(t);
    const [rest, removed] = extractNode(t, "f2");
    expect(removed?.id).toBe("f2");
    expect(ids(rest)).toEqual(["f1", "c1", "c3"]);
    expect(ids(t)).toEqual(["f1", "c1", "f2", "c2", "c3"]);
  });

  it("clones with fresh ids and keeps names", () => {
    const copy = cloneWithNewIds(tree()[0]) as Folder;
    expect(copy.name).toBe("Prod");
    const before = new Set(ids(tree()));
    for (const id of ids([copy])) expect(before.has(id)).toBe(false);
    expect(walkNodes([copy]).map((n) => n.name)).toEqual(["Prod", "db", "inner", "web"]);
  });

  it("sorts folders first, then by name with numbers in order and case ignored", () => {
    const out = sortNodes([conn("1", "a"), folder("2", "b", []), conn("3", "srv10"), conn("4", "srv2"), conn("5", "Ábaco")]);
    expect(out.map((n) => n.name)).toEqual(["b", "a", "Ábaco", "srv2", "srv10"]);
  });

  it("filters: a matching folder stays whole, a match inside opens its folder, empty folders go", () => {
    const nodes: Node[] = [
      folder("p", "Produção", [conn("a", "alpha")]),
      folder("o", "Outros", [conn("b", "beta", { ssh: { ...defaultSsh(), host: "prod-db", username: "u" } }), conn("c", "gamma")]),
      folder("e", "Empty", []),
      folder("prodempty", "prod vazio", []),
    ];
    const out = filterTree(nodes, "  PROD ");
    expect(out.map((n) => n.id)).toEqual(["p", "o"]);
    expect((out[0] as Folder).children.map((n) => n.id)).toEqual(["a"]);
    expect((out[1] as Folder).children.map((n) => n.id)).toEqual(["b"]);
    expect((out[1] as Folder).expanded).toBe(true);
    expect(filterTree(nodes, " ")).toBe(nodes);
  });

  it("findConnection looks through every project and ignores folders", () => {
    const ws = normalizeWorkspace({ projects: [{ id: "p1", name: "a", nodes: [folder("x", "x", [])] }, { id: "p2", name: "b", nodes: tree() }] });
    expect(findConnection(ws, "c2")?.project.id).toBe("p2");
    expect(findConnection(ws, "x")).toBeNull();
    expect(findConnection(null, "c2")).toBeNull();
  });
});

describe("terminal settings", () => {
  it("merges defaults, workspace and connection; unknown theme ids draw the default colours", () => {
    const ws = { themeId: "dracula", fontSize: 13 };
    const own = effectiveTerminalSettings(ws, { themeId: "monokai", fontSize: 16 });
    expect(own.fontSize).toBe(16);
    expect(themeColours(own)).toEqual(TerminalThemes.find((t) => t.id === "monokai")!.colours);
    expect(themeColours(effectiveTerminalSettings(ws))).toEqual(TerminalThemes.find((t) => t.id === "dracula")!.colours);
    expect(themeColours(effectiveTerminalSettings({ themeId: "gone" })).background).toBe("#1e1e1e");
    const custom = { ...TerminalThemes[2].colours, background: "#123456" };
    expect(themeColours(effectiveTerminalSettings({ themeId: "custom", customTheme: custom }))).toEqual(custom);
    expect(effectiveTerminalSettings(undefined)).toEqual(TerminalDefaults);
  });

  it("holds stored values to what the terminal widget accepts", () => {
    const o = terminalWidgetOptions(effectiveTerminalSettings({ lineHeight: 0.5, scrollback: -10, cursorStyle: "beam" as any, fontSize: null as any }));
    expect(o).toMatchObject({ lineHeight: 1, scrollback: 0, cursorStyle: "block", fontSize: 14, rightClickSelectsWord: false });
    expect(terminalWidgetOptions(TerminalDefaults)).toMatchObject({ lineHeight: 1.1, scrollback: 10000, cursorStyle: "block", cursorBlink: true });
  });

  it("draws only embedded images and plain hex colours", () => {
    expect(safeIconImage("data:image/png;base64,AAAA")).toBe("data:image/png;base64,AAAA");
    expect(safeIconImage("https://tracker.example/x.png")).toBeUndefined();
    expect(safeIconImage("javascript:alert(1)")).toBeUndefined();
    expect(safeColour("#A1b2C3")).toBe("#A1b2C3");
    expect(safeColour("red; background:url(x)")).toBeUndefined();
    expect(safeColour("#abc")).toBeUndefined();
  });
});

describe("newId", () => {
  it("makes lower-case version 4 ids, also without randomUUID", async () => {
    const { newId } = await import("../state/model");
    const v4 = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;
    expect(newId()).toMatch(v4);
    const saved = crypto.randomUUID;
    try {
      (crypto as any).randomUUID = undefined;
      const a = newId();
      expect(a).toMatch(v4);
      expect(newId()).not.toBe(a);
    } finally {
      (crypto as any).randomUUID = saved;
    }
  });
});
