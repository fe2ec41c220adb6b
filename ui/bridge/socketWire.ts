// The wire of the development host: one WebSocket to /bridge with the page's token. Text frames carry
// the messages; a binary frame is one channel message: the channel id (4 bytes, little-endian), then
// the bytes.
import type { BridgeHost } from "./host";
import type { Inbound, Wire } from "./pageBridge";

export const SOCKET_CLOSED = "Erro do shell: a conexão com o devhost foi encerrada";

const TOKEN_KEY = "skarvel.devhost.token";

/** The token of the page's address, kept for the session so that a reload without it still connects. */
function pageToken(host: BridgeHost): string | null {
  let token = new URLSearchParams(host.location.search).get("token");
  try {
    if (token) host.sessionStorage.setItem(TOKEN_KEY, token);
    else token = host.sessionStorage.getItem(TOKEN_KEY);
  } catch {
    // storage unavailable
  }
  return token;
}

export function socketWire(host: BridgeHost, inbound: Inbound): Wire {
  const token = pageToken(host);
  const scheme = host.location.protocol === "https:" ? "wss://" : "ws://";
  const socket = new host.WebSocket(scheme + host.location.host + "/bridge?token=" + encodeURIComponent(token || ""));
  socket.binaryType = "arraybuffer";
  let queued: string[] = [];
  socket.onopen = () => {
    for (const text of queued.splice(0)) socket.send(text);
  };
  socket.onmessage = (ev: MessageEvent) => {
    if (typeof ev.data === "string") {
      let m: unknown;
      try {
        m = JSON.parse(ev.data);
      } catch {
        return;
      }
      inbound.deliver(m);
    } else if (ev.data.byteLength >= 4) {
      const id = new DataView(ev.data).getUint32(0, true);
      inbound.toChannel(id, new Uint8Array(ev.data, 4));
    }
  };
  socket.onclose = () => {
    queued = [];
    inbound.failAll(SOCKET_CLOSED);
  };
  return {
    send(message) {
      const text = JSON.stringify(message);
      if (socket.readyState === host.WebSocket.OPEN) socket.send(text);
      else if (socket.readyState === host.WebSocket.CONNECTING) queued.push(text);
      else return false;
      return true;
    },
  };
}
