// An in-memory core for the interface's tests: records every command and answers from handlers.
import { setTransport, type ChannelHandle, type Transport } from "../state/core";

export type Handler = (args: Record<string, any>) => unknown;

export class FakeCore implements Transport {
  calls: { cmd: string; args: Record<string, any> }[] = [];
  ops: { name: string; args?: Record<string, unknown> }[] = [];
  handlers: Record<string, Handler> = {};
  listeners: Record<string, ((p: unknown) => void)[]> = {};
  channels = new Map<number, (msg: unknown) => void>();
  private nextChannel = 1;

  vault = { exists: false, unlocked: false, password: "" };
  disk: unknown = { version: 1, projects: [], settings: {} };

  constructor() {
    this.on("vault_status", () => ({ exists: this.vault.exists, unlocked: this.vault.unlocked }));
    this.on("vault_create", ({ password }) => {
      if (this.vault.exists) throw "o cofre já existe";
      if ([...password].length < 8) throw "a senha mestre deve ter pelo menos 8 caracteres";
      this.vault = { exists: true, unlocked: true, password };
      return null;
    });
    this.on("vault_unlock", ({ password }) => {
      if (password !== this.vault.password) throw "Senha incorreta ou arquivo corrompido";
      this.vault.unlocked = true;
      return null;
    });
    this.on("vault_lock", () => {
      this.vault.unlocked = false;
      return null;
    });
    this.on("workspace_load", () => structuredClone(this.disk));
    this.on("workspace_save", ({ workspace }) => {
      this.disk = structuredClone(workspace);
      return null;
    });
    this.on("tunnel_list_active", () => []);
    this.on("startup_open_connection", () => null);
    this.on("secret_status", ({ ids }) => Object.fromEntries(ids.map((id: string) => [id, { hasPassword: false, hasPassphrase: false }])));
    for (const c of ["secret_delete", "secret_patch", "hostkey_respond", "tunnel_start"]) this.on(c, () => null);
    this.on("tunnel_stop", () => true);
  }

  on(cmd: string, h: Handler): this {
    this.handlers[cmd] = h;
    return this;
  }

  /** Answers a command only when the returned function is called (with a value or an Error to fail). */
  hold(cmd: string): { release: (v?: unknown) => void; fail: (e: unknown) => void; calls: number } {
    const pending: { resolve: (v: unknown) => void; reject: (e: unknown) => void }[] = [];
    const ctl = {
      calls: 0,
      release: (v?: unknown) => pending.shift()?.resolve(v),
      fail: (e: unknown) => pending.shift()?.reject(e),
    };
    const prev = this.handlers[cmd];
    this.handlers[cmd] = (args) =>
      new Promise((resolve, reject) => {
        ctl.calls++;
        pending.push({
          resolve: (v) => resolve(v === undefined && prev ? prev(args) : v),
          reject,
        });
      });
    return ctl;
  }

  invoke(cmd: string, args: Record<string, unknown> = {}): Promise<unknown> {
    const plain = JSON.parse(JSON.stringify(args));
    this.calls.push({ cmd, args: plain });
    const h = this.handlers[cmd];
    if (!h) return Promise.reject(`Command ${cmd} not found`);
    try {
      return Promise.resolve(h(plain));
    } catch (e) {
      return Promise.reject(e);
    }
  }

  op(name: string, args?: Record<string, unknown>): Promise<unknown> {
    this.ops.push({ name, args });
    const h = this.handlers["op:" + name];
    return h ? Promise.resolve(h(args ?? {})) : Promise.resolve(null);
  }

  channel(onMessage: (msg: unknown) => void): ChannelHandle {
    const id = this.nextChannel++;
    this.channels.set(id, onMessage);
    return { id, toJSON: () => ({ __channel: id }) };
  }

  send(channel: number, msg: unknown): void {
    this.channels.get(channel)?.(msg);
  }

  listen(event: string, handler: (p: unknown) => void): Promise<() => void> {
    (this.listeners[event] ??= []).push(handler);
    return Promise.resolve(() => {
      this.listeners[event] = (this.listeners[event] ?? []).filter((h) => h !== handler);
    });
  }

  emit(event: string, payload: unknown): void {
    for (const h of this.listeners[event] ?? []) h(payload);
  }

  named(cmd: string) {
    return this.calls.filter((c) => c.cmd === cmd);
  }
}

export function installFakeCore(): FakeCore {
  const core = new FakeCore();
  setTransport(core);
  return core;
}

/** Lets every pending promise callback run. */
export async function flush(times = 10): Promise<void> {
  for (let i = 0; i < times; i++) await Promise.resolve();
}
