// The page half of the bridge: calls, channels and event subscriptions over one wire to the shell.
// The messages are those of src/shell/bridge.hpp; a wire (WebKit or WebSocket) only carries them.
import type { ChannelHandle, Transport } from "../state/core";

/** A message of the page to the shell, as the wire receives it. */
export type PageMessage =
  | { t: "invoke"; cmd: string; args: unknown; id: number }
  | { t: "op"; op: string; args: unknown; id: number }
  | { t: "listen" | "unlisten"; event: string };

/** Carries page messages to the shell; answers false when it cannot. */
export interface Wire {
  send(message: PageMessage): boolean;
}

/** What a wire hands to the bridge. */
export interface Inbound {
  /** A reply, channel or event message of the shell (anything else is ignored). */
  deliver(message: unknown): void;
  /** One message of a channel (bytes of a binary frame); an unknown channel is ignored. */
  toChannel(id: number, value: unknown): void;
  /** The wire is gone: every call still waiting for its reply fails with the text. */
  failAll(text: string): void;
}

export const BRIDGE_UNAVAILABLE = "Erro do shell: a ponte com o núcleo não está disponível";

interface Pending {
  resolve(value: unknown): void;
  reject(reason: unknown): void;
}

interface Listener {
  handler(payload: unknown): void;
}

// A handler's failure must not stop the delivery of the next message: it is thrown on its own turn.
function later(error: unknown): void {
  setTimeout(() => {
    throw error;
  }, 0);
}

function base64ToBytes(text: string): Uint8Array {
  const bin = atob(text);
  const out = new Uint8Array(bin.length);
  for (let i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
  return out;
}

const argsOf = (args: unknown) => (args === undefined || args === null ? {} : args);

export function createPageBridge(connect: (inbound: Inbound) => Wire): Transport {
  let nextId = 1;
  let nextChannel = 1;
  const pending = new Map<number, Pending>();
  const channels = new Map<number, (msg: unknown) => void>();
  const listeners = new Map<string, Set<Listener>>();

  const toChannel = (id: number, value: unknown) => {
    const handler = channels.get(id);
    if (!handler) return;
    try {
      handler(value);
    } catch (e) {
      later(e);
    }
  };

  const deliver = (message: unknown) => {
    if (!message || typeof message !== "object") return;
    const m = message as Record<string, any>;
    if (m.t === "reply") {
      const p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (Object.prototype.hasOwnProperty.call(m, "err")) p.reject(m.err);
      else p.resolve(m.ok === undefined ? null : m.ok);
    } else if (m.t === "chan") {
      if (typeof m.bytes === "string") toChannel(m.ch, base64ToBytes(m.bytes));
      else toChannel(m.ch, m.msg);
    } else if (m.t === "event") {
      const set = listeners.get(m.event);
      if (!set) return;
      for (const entry of Array.from(set)) {
        try {
          entry.handler(m.payload);
        } catch (e) {
          later(e);
        }
      }
    }
  };

  const failAll = (text: string) => {
    const calls = Array.from(pending.values());
    pending.clear();
    for (const p of calls) p.reject(text);
  };

  const wire = connect({ deliver, toChannel, failAll });

  // The id goes last, after what the call says: the messages keep the order of their keys.
  const call = (message: { t: "invoke"; cmd: string; args: unknown } | { t: "op"; op: string; args: unknown }) =>
    new Promise<unknown>((resolve, reject) => {
      const id = nextId++;
      pending.set(id, { resolve, reject });
      let sent: boolean;
      try {
        sent = wire.send({ ...message, id });
      } catch {
        sent = false;
      }
      if (!sent) {
        pending.delete(id);
        reject(BRIDGE_UNAVAILABLE);
      }
    });

  return Object.freeze({
    invoke: (cmd: string, args?: Record<string, unknown>) => call({ t: "invoke", cmd: String(cmd), args: argsOf(args) }),
    op: (name: string, args?: Record<string, unknown>) => call({ t: "op", op: String(name), args: argsOf(args) }),
    channel: (onMessage: (msg: unknown) => void): ChannelHandle => {
      const id = nextChannel++;
      channels.set(id, onMessage);
      return Object.freeze({ id, toJSON: () => ({ __channel: id }) });
    },
    listen: (event: string, handler: (payload: unknown) => void) => {
      const name = String(event);
      let set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
        wire.send({ t: "listen", event: name });
      }
      const entry: Listener = { handler };
      set.add(entry);
      let done = false;
      return Promise.resolve(function unlisten() {
        if (done) return;
        done = true;
        const current = listeners.get(name);
        if (!current) return;
        current.delete(entry);
        if (current.size === 0) {
          listeners.delete(name);
          wire.send({ t: "unlisten", event: name });
        }
      });
    },
  });
}
