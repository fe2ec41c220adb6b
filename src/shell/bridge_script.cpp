#include "shell/bridge_script.hpp"

#include "lib/json.hpp"

namespace sk {

namespace {

// The transport is chosen by CONFIG, written in front of the script by the shell.
constexpr std::string_view kScript = R"JS(
(function () {
  "use strict";
  if (window.__SKARVEL_BRIDGE__) return;

  var nextId = 1;
  var nextChannel = 1;
  var pending = new Map();    // call id -> {resolve, reject}
  var channels = new Map();   // channel id -> message handler
  var listeners = new Map();  // event name -> Set of {handler}
  var transport = null;       // {send(message) -> boolean}

  function later(error) {
    setTimeout(function () { throw error; }, 0);
  }

  function base64ToBytes(text) {
    var bin = atob(text);
    var out = new Uint8Array(bin.length);
    for (var i = 0; i < bin.length; i++) out[i] = bin.charCodeAt(i);
    return out;
  }

  function toChannel(id, value) {
    var handler = channels.get(id);
    if (!handler) return;
    try { handler(value); } catch (e) { later(e); }
  }

  function deliver(m) {
    if (!m || typeof m !== "object") return;
    if (m.t === "reply") {
      var p = pending.get(m.id);
      if (!p) return;
      pending.delete(m.id);
      if (Object.prototype.hasOwnProperty.call(m, "err")) p.reject(m.err);
      else p.resolve(m.ok === undefined ? null : m.ok);
    } else if (m.t === "chan") {
      if (typeof m.bytes === "string") toChannel(m.ch, base64ToBytes(m.bytes));
      else toChannel(m.ch, m.msg);
    } else if (m.t === "event") {
      var set = listeners.get(m.event);
      if (!set) return;
      Array.from(set).forEach(function (entry) {
        try { entry.handler(m.payload); } catch (e) { later(e); }
      });
    }
  }

  function failAll(text) {
    var calls = Array.from(pending.values());
    pending.clear();
    calls.forEach(function (p) { p.reject(text); });
  }

  if (CONFIG.kind === "webkit") {
    var handler = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers[CONFIG.handler];
    Object.defineProperty(window, "__SKARVEL_RECV__", {
      value: deliver, writable: false, configurable: false, enumerable: false
    });
    transport = {
      send: function (m) {
        if (!handler) return false;
        m.k = CONFIG.key;
        handler.postMessage(JSON.stringify(m));
        return true;
      }
    };
  } else {
    var params = new URLSearchParams(window.location.search);
    var token = params.get("token");
    try {
      if (token) window.sessionStorage.setItem("skarvel.devhost.token", token);
      else token = window.sessionStorage.getItem("skarvel.devhost.token");
    } catch (e) { /* storage unavailable */ }
    var scheme = window.location.protocol === "https:" ? "wss://" : "ws://";
    var socket = new WebSocket(scheme + window.location.host + "/bridge?token=" + encodeURIComponent(token || ""));
    socket.binaryType = "arraybuffer";
    var queued = [];
    socket.onopen = function () {
      queued.splice(0).forEach(function (text) { socket.send(text); });
    };
    socket.onmessage = function (ev) {
      if (typeof ev.data === "string") {
        var m;
        try { m = JSON.parse(ev.data); } catch (e) { return; }
        deliver(m);
      } else if (ev.data.byteLength >= 4) {
        var id = new DataView(ev.data).getUint32(0, true);
        toChannel(id, new Uint8Array(ev.data, 4));
      }
    };
    socket.onclose = function () {
      queued = [];
      failAll("Erro do shell: a conexão com o devhost foi encerrada");
    };
    transport = {
      send: function (m) {
        var text = JSON.stringify(m);
        if (socket.readyState === WebSocket.OPEN) socket.send(text);
        else if (socket.readyState === WebSocket.CONNECTING) queued.push(text);
        else return false;
        return true;
      }
    };
  }

  function call(message) {
    return new Promise(function (resolve, reject) {
      var id = nextId++;
      message.id = id;
      pending.set(id, { resolve: resolve, reject: reject });
      var sent;
      try { sent = transport.send(message); } catch (e) { sent = false; }
      if (!sent) {
        pending.delete(id);
        reject("Erro do shell: a ponte com o núcleo não está disponível");
      }
    });
  }

  function argsOf(args) {
    return args === undefined || args === null ? {} : args;
  }

  var bridge = Object.freeze({
    invoke: function (cmd, args) {
      return call({ t: "invoke", cmd: String(cmd), args: argsOf(args) });
    },
    op: function (name, args) {
      return call({ t: "op", op: String(name), args: argsOf(args) });
    },
    channel: function (onMessage) {
      var id = nextChannel++;
      channels.set(id, onMessage);
      return Object.freeze({ id: id, toJSON: function () { return { __channel: id }; } });
    },
    listen: function (event, handler) {
      var name = String(event);
      var set = listeners.get(name);
      if (!set) {
        set = new Set();
        listeners.set(name, set);
        transport.send({ t: "listen", event: name });
      }
      var entry = { handler: handler };
      set.add(entry);
      var done = false;
      return Promise.resolve(function unlisten() {
        if (done) return;
        done = true;
        var current = listeners.get(name);
        if (!current) return;
        current.delete(entry);
        if (current.size === 0) {
          listeners.delete(name);
          transport.send({ t: "unlisten", event: name });
        }
      });
    }
  });

  Object.defineProperty(window, "__SKARVEL_BRIDGE__", {
    value: bridge, writable: false, configurable: false, enumerable: false
  });

  // Links: a plain primary click (no meta/alt) on an anchor whose target is _blank, or made with
  // ctrl or shift held, opens an http, https, mailto or tel address with the system.
  window.addEventListener("click", function (e) {
    if (e.defaultPrevented || e.button !== 0 || e.metaKey || e.altKey) return;
    var path = typeof e.composedPath === "function" ? e.composedPath() : [e.target];
    var anchor = null;
    for (var i = 0; i < path.length; i++) {
      var el = path[i];
      if (el && el.tagName && el.tagName.toUpperCase() === "A" && el.href) { anchor = el; break; }
    }
    if (!anchor) return;
    if (!(anchor.target === "_blank" || e.ctrlKey || e.shiftKey)) return;
    var url;
    try { url = new URL(anchor.href, window.location.href); } catch (err) { return; }
    if (["http:", "https:", "mailto:", "tel:"].indexOf(url.protocol) < 0) return;
    e.preventDefault();
    bridge.op("opener.openUrl", { url: url.href }).catch(function () {});
  });
})();
)JS";

std::string with_config(const Json& config) {
  std::string out = "(function () {\nvar CONFIG = " + json::dump_compact(config) + ";\n";
  out += kScript;
  out += "})();\n";
  return out;
}

}  // namespace

std::string bridge_script_webkit(std::string_view key) {
  Json c = Json::object();
  c["kind"] = "webkit";
  c["handler"] = std::string(kBridgeHandlerName);
  c["key"] = std::string(key);
  return with_config(c);
}

std::string bridge_script_devhost() {
  Json c = Json::object();
  c["kind"] = "websocket";
  return with_config(c);
}

}  // namespace sk
