import { afterEach, beforeEach, describe, expect, it } from "vitest";
import { installLinkOpener, LINK_SCHEMES } from "../bridge/linkOpener";
import { SYSTEM_OPENABLE } from "../state/core";
import { FakeCore, flush } from "./fakeCore";
import { fakeHost } from "./fakeBridgeHost";

let core: FakeCore;
let forward: (e: MouseEvent) => void;
let openerPrevented: boolean;

beforeEach(() => {
  core = new FakeCore();
  const host = fakeHost();
  installLinkOpener(host, core);
  // The opener listens on the window; the events here reach it while they travel. What it did is
  // noted, then the default is stopped, as the test page cannot navigate.
  forward = (e) => {
    host.clicks.forEach((l) => l(e));
    openerPrevented = e.defaultPrevented;
    e.preventDefault();
  };
  document.addEventListener("click", forward);
});

afterEach(() => {
  document.removeEventListener("click", forward);
  document.body.innerHTML = "";
});

/** Clicks the element marked data-click (else the first one); answers whether the opener took the click. */
function click(html: string, init: MouseEventInit = {}, prevent = false): boolean {
  document.body.innerHTML = html;
  const target = document.querySelector("[data-click]") ?? document.body.firstElementChild!;
  if (prevent) target.addEventListener("click", (e) => e.preventDefault(), { once: true });
  openerPrevented = false;
  target.dispatchEvent(new MouseEvent("click", { bubbles: true, cancelable: true, button: 0, ...init }));
  return openerPrevented;
}

describe("links opened with the system", () => {
  it.each([
    ["target _blank", '<a href="https://example.org/x" target="_blank">x</a>', {}, "https://example.org/x"],
    ["ctrl held", '<a href="http://example.org/">x</a>', { ctrlKey: true }, "http://example.org/"],
    ["shift held", '<a href="mailto:ana@example.org">x</a>', { shiftKey: true }, "mailto:ana@example.org"],
    ["a telephone number", '<a href="tel:+5511987654321" target="_blank">x</a>', {}, "tel:+5511987654321"],
    ["an element inside the link", '<a href="https://example.org/y" target="_blank"><b data-click>x</b></a>', {}, "https://example.org/y"],
  ])("%s opens the address", async (_name, html, init, url) => {
    const taken = click(html, init);
    await flush();
    expect(taken).toBe(true);
    expect(core.ops).toEqual([{ name: "opener.openUrl", args: { url } }]);
  });

  it.each([
    ["a plain click", '<a href="https://example.org/">x</a>', {}],
    ["meta held", '<a href="https://example.org/" target="_blank">x</a>', { metaKey: true }],
    ["alt held", '<a href="https://example.org/" target="_blank">x</a>', { altKey: true }],
    ["the middle button", '<a href="https://example.org/" target="_blank">x</a>', { button: 1 }],
    ["another scheme", '<a href="ftp://example.org/" target="_blank">x</a>', {}],
    ["a telnet address", '<a href="telnet://example.org/" target="_blank">x</a>', {}],
    ["a script", '<a href="javascript:void(0)" target="_blank">x</a>', {}],
    ["an anchor without address", '<a target="_blank">x</a>', {}],
    ["no anchor", '<span target="_blank">x</span>', {}],
  ])("%s is left to the page", (_name, html, init) => {
    expect(click(html, init)).toBe(false);
    expect(core.ops).toEqual([]);
  });

  it("a click the page already handled opens nothing, and a refused opening is not reported", async () => {
    click('<a href="https://example.org/" target="_blank">x</a>', {}, true);
    expect(core.ops).toEqual([]);
    core.on("op:opener.openUrl", () => Promise.reject("Erro do shell: recusado"));
    click('<a href="https://example.org/" target="_blank">x</a>');
    await flush();
    expect(core.ops).toHaveLength(1);
  });
});

it("opens links of the same schemes the page opens with the system", () => {
  expect(LINK_SCHEMES).toEqual(SYSTEM_OPENABLE);
});

