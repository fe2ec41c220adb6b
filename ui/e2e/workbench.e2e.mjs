// The workbench against the real core: frame measures, split layouts, tree and tab dragging, menus
// at the window's edge, full screen, the tunnels manager, the WSL section and the lock screen.
import { chmodSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { box, check, enter, eventually, near, sampleWorkspace, writeWorkspace } from "./workspace.mjs";
import { waitForOutput } from "./terminalSteps.mjs";

const NEEDS = ["vault_create", "workspace_save"];

const row = (page, name) => page.locator(".tree .row", { has: page.locator(".label", { hasText: new RegExp(`^${name}$`) }) });
const tabTitles = (page) => page.locator(".tab .tab-title").allInnerTexts();

async function openTabs(page, names) {
  for (const n of names) await row(page, n).dblclick();
  await page.waitForFunction((count) => document.querySelectorAll(".tab").length === count, names.length);
}

async function chooseSplit(page, label) {
  await page.getByTitle("Dividir a tela (até 4 terminais)").click();
  await page.locator(".context-menu .menu-item", { hasText: label }).click();
}

/** The boxes of the split panes by grid area. */
async function paneBoxes(page) {
  return page.evaluate(() => {
    const out = {};
    for (const el of document.querySelectorAll(".tab-content > .split-pane")) {
      if (getComputedStyle(el).display === "none") continue;
      const r = el.getBoundingClientRect();
      out[el.style.gridArea.split(" ")[0]] = { x: r.x, y: r.y, w: r.width, h: r.height };
    }
    return out;
  });
}

/** Presses the mouse on a row, moves in steps to the target row and (unless told otherwise) releases. */
async function dragRow(page, from, onto, { release = true, steps = 8 } = {}) {
  const a = await box(row(page, from));
  const b = await box(row(page, onto));
  await page.mouse.move(a.x + 40, a.y + a.height / 2);
  await page.mouse.down();
  await page.mouse.move(a.x + 42, a.y + a.height / 2 + 2);
  await page.mouse.move(b.x + 60, b.y + b.height / 2, { steps });
  if (release) await page.mouse.up();
  return b;
}

const nodesOnDisk = (appData) => JSON.parse(readFileSync(join(appData, "workspace.json"), "utf8")).projects[0].nodes;

export const tests = [
  {
    name: "frame measures, split layouts and the main screens at 1280x800",
    needs: NEEDS,
    prepare: (appData) => writeWorkspace(appData),
    async run(page, { shot }) {
      await enter(page);
      const top = await box(page.locator(".top-bar"));
      const activity = await box(page.locator(".activity-bar"));
      const sidebar = await box(page.locator(".sidebar"));
      const status = await box(page.locator(".status-bar"));
      check(top.height === 32 && activity.width === 48 && sidebar.width === 280 && status.height === 22,
        `bars: top ${top.height}, activity ${activity.width}, sidebar ${sidebar.width}, status ${status.height}`);
      check(sidebar.x === 48 && status.y + status.height === 800, "the sidebar follows the activity bar; the status bar ends the window");
      check((await page.locator(".wsl-section").count()) === 0, "without wsl.exe the WSL section is hidden");
      await page.getByText("Dê dois cliques numa conexão da barra lateral para abrir o terminal.").waitFor();
      await shot("01-welcome-tree");

      await openTabs(page, ["web-01", "db-01", "bastion"]);
      check(JSON.stringify(await tabTitles(page)) === JSON.stringify(["web-01", "db-01", "bastion"]), "three tabs");
      await shot("02-tabs");

      await chooseSplit(page, "3 painéis (1 grande + 2)");
      const m = await paneBoxes(page);
      check(m.p0 && m.p1 && m.p2, "main3 shows three panes: " + JSON.stringify(m));
      near(m.p0.w / m.p1.w, 1.4, 0.01, "main3: left column to right column");
      near(m.p1.x - (m.p0.x + m.p0.w), 2, 0.5, "main3: gap between columns");
      near(m.p0.h, m.p1.h + m.p2.h + 2, 0.5, "main3: the left pane is as high as both right panes and the gap");
      near(m.p2.y - (m.p1.y + m.p1.h), 2, 0.5, "main3: gap between rows");
      const gapColour = await page.locator(".tab-content").evaluate((el) => getComputedStyle(el).backgroundColor);
      check(gapColour === "rgb(60, 60, 60)", "the gaps show the border colour: " + gapColour);
      const outline = await page.locator(".split-pane.pane-focused").evaluate((el) => getComputedStyle(el).outline);
      check(outline.includes("rgb(0, 127, 212)") && outline.includes("1px"), "the focused pane's outline: " + outline);
      await shot("03-split-main3");

      for (const [label, want] of [["2 lado a lado", "cols2"], ["2 empilhados", "rows2"], ["4 painéis (grade 2×2)", "grid4"]]) {
        await page.getByText("Exibir").click();
        await page.locator(".context-menu .menu-item", { hasText: "Dividir: " + label }).click();
        const p = await paneBoxes(page);
        if (want === "cols2") {
          near(p.p0.w, p.p1.w, 0.5, "cols2: equal columns");
          near(p.p0.y, p.p1.y, 0.5, "cols2: one row");
        } else if (want === "rows2") {
          near(p.p0.h, p.p1.h, 0.5, "rows2: equal rows");
          near(p.p1.y - (p.p0.y + p.p0.h), 2, 0.5, "rows2: gap");
        } else {
          check((await page.locator(".empty-pane").count()) === 1, "grid4 with three tabs has one empty pane");
          const empty = await box(page.locator(".empty-pane"));
          check(empty.x === p.p3.x && empty.y === p.p3.y, "grid4: the empty pane is the fourth");
          near(p.p0.w, p.p1.w, 0.5, "grid4: equal columns");
          near(p.p0.h, p.p2.h, 0.5, "grid4: equal rows");
          near(p.p3.x - (p.p2.x + p.p2.w), 2, 0.5, "grid4: gap");
        }
      }
      await shot("04-split-grid4");

      await page.getByTitle("Gerenciador de túneis", { exact: true }).first().click();
      await page.getByRole("heading", { name: "Gerenciador de túneis" }).waitFor();
      await chooseSplit(page, "Um painel");
      await page.locator(".tunnels-view tr[data-tunnel-id]").first().waitFor();
      check((await page.locator(".tunnels-view tr[data-tunnel-id]").count()) === 4, "four tunnels listed");
      check((await page.locator('tr[data-tunnel-id="t-remote"] button[title="Túnel remoto ainda não suportado"]').isDisabled()), "remote start disabled");
      check((await page.locator('tr[data-tunnel-id="t-orphan"] td').nth(4).innerText()) === "(conexão removida)", "orphan tunnel");
      await shot("05-tunnels");

      const infra = await box(row(page, "Infraestrutura"));
      await page.mouse.click(infra.x + 100, infra.y + 10, { button: "right" });
      const menu = await box(page.locator(".context-menu"));
      check(menu.x === infra.x + 100 && menu.y === infra.y + 10, `a menu away from the edges opens at the pointer: ${menu.x},${menu.y}`);
      await shot("06-project-menu");
      await page.keyboard.press("Escape");
      await page.locator(".context-menu").waitFor({ state: "detached" });

      await page.getByText("Skarvel 0.5.1").click();
      await page.getByRole("dialog", { name: "Sobre o Skarvel" }).waitFor();
      await page.locator(".about-version", { hasText: "linux" }).waitFor();
      await shot("07-about");
    },
  },
  {
    name: "the project tree: drag and drop with the ghost, Escape cancels, a drop is saved",
    needs: NEEDS,
    prepare: (appData) => writeWorkspace(appData),
    async run(page, { appData, shot }) {
      await enter(page);
      await dragRow(page, "painel", "Homologação", { release: false });
      const ghost = page.locator(".drag-ghost");
      check((await ghost.innerText()) === "painel", "the ghost names the dragged item");
      check((await ghost.getAttribute("class")) === "drag-ghost", "the ghost has a target over a folder");
      check((await row(page, "Homologação").getAttribute("class")).includes("drop-over"), "the folder row is marked");
      check(await page.evaluate(() => document.body.classList.contains("tree-dragging")), "the body shows the grabbing cursor");
      await shot("08-tree-drag");
      await page.mouse.up();
      await row(page, "painel").waitFor();
      check((await row(page, "painel").evaluate((el) => el.style.paddingLeft)) === "30px", "painel is one level down now");
      await page.waitForFunction(() => true);
      const onDisk = async () => nodesOnDisk(appData).find((n) => n.id === "f-hml").children.map((c) => c.id);
      for (let i = 0; i < 50 && !(await onDisk()).includes("c-panel"); i++) await page.waitForTimeout(100);
      check((await onDisk()).includes("c-panel"), "the move is saved");

      await dragRow(page, "bastion", "Produção", { release: false });
      await page.keyboard.press("Escape");
      await page.mouse.up();
      check((await page.locator(".drag-ghost").count()) === 0, "no ghost after Escape");
      check((await row(page, "bastion").evaluate((el) => el.style.paddingLeft)) === "18px", "Escape moved nothing");
      check(!(await row(page, "bastion").getAttribute("class")).includes("selected"), "the release after Escape selects nothing");

      await dragRow(page, "lab-01", "Produção");
      await page.getByText("Mover entre projetos ainda não é suportado.").waitFor();

      // a short press is a click: it selects
      const b = await box(row(page, "bastion"));
      await page.mouse.move(b.x + 40, b.y + 10);
      await page.mouse.down();
      await page.mouse.move(b.x + 43, b.y + 11);
      await page.mouse.up();
      check((await row(page, "bastion").getAttribute("class")).includes("selected"), "a press under 5 pixels selects");
    },
  },
  {
    name: "the connection menu places a desktop shortcut and tells where",
    needs: [...NEEDS, "create_desktop_shortcut"],
    prepare: (appData) => writeWorkspace(appData),
    env(dataHome) {
      // the dev host's home and desktop folder lie inside the test's own folder
      mkdirSync(join(dataHome, "home", "Desktop"), { recursive: true });
      return { HOME: join(dataHome, "home"), XDG_CONFIG_HOME: join(dataHome, "config") };
    },
    async run(page, { appData }) {
      await enter(page);
      await row(page, "web-01").click({ button: "right" });
      await page.locator(".context-menu .menu-item", { hasText: "Criar atalho na área de trabalho" }).click();
      const toast = page.locator(".toast.success");
      await toast.waitFor();
      const text = await toast.innerText();
      const path = text.replace(/^Atalho criado: /, "").trim();
      check(text.startsWith("Atalho criado: ") && path.startsWith(join(appData, "..", "home", "Desktop") + "/"), "toast: " + text);
      check(readFileSync(path, "utf8").includes("--open"), "the shortcut opens the connection");
    },
  },
  {
    name: "the tab strip: dragging reorders, a middle press closes, the split panes follow",
    needs: NEEDS,
    prepare: (appData) => writeWorkspace(appData),
    async run(page) {
      await enter(page);
      await openTabs(page, ["web-01", "db-01", "bastion"]);
      const first = await box(page.locator(".tab").first());
      const third = await box(page.locator(".tab").nth(2));
      await page.mouse.move(first.x + 30, first.y + 15);
      await page.mouse.down();
      await page.mouse.move(first.x + 30, first.y + 45, { steps: 4 });
      await page.mouse.move(first.x + 33, first.y + 15, { steps: 2 });
      check(JSON.stringify(await tabTitles(page)) === '["web-01","db-01","bastion"]', "vertical movement does not reorder");
      await page.mouse.move(third.x + third.width / 2, third.y + 15, { steps: 10 });
      await page.mouse.up();
      const order = await tabTitles(page);
      check(JSON.stringify(order) === '["db-01","bastion","web-01"]', "dragged to the end: " + JSON.stringify(order));
      check((await page.locator(".tab.active .tab-title").innerText()) === "bastion", "the release after a drag activates nothing");

      const middle = await box(page.locator(".tab").nth(1));
      await page.mouse.click(middle.x + 30, middle.y + 15, { button: "middle" });
      await page.waitForFunction(() => document.querySelectorAll(".tab").length === 2);
      check(JSON.stringify(await tabTitles(page)) === '["db-01","web-01"]', "the middle press closed bastion");

      await page.locator(".tab", { hasText: "db-01" }).click({ button: "right" });
      await page.locator(".context-menu .menu-item", { hasText: "Abrir em painel ao lado" }).click();
      await page.locator(".split-pane").nth(1).waitFor();
      const p = await paneBoxes(page);
      near(p.p0.w, p.p1.w, 0.5, "two equal panes side by side");
      await page.locator(".pane-header").first().getByTitle("Fechar este painel (a sessão continua aberta na aba)").click();
      await page.waitForFunction(() => document.querySelector(".tab-content")?.className === "tab-content layout-single");
      check((await page.locator(".tab").count()) === 2, "the tabs stay open");
    },
  },
  {
    name: "a context menu near the bottom-right corner ends 4 pixels inside the window",
    needs: NEEDS,
    // the window's smallest size, a wide sidebar and a long project, so a row lies near the corner
    viewport: { width: 800, height: 500 },
    prepare(appData) {
      const doc = structuredClone(sampleWorkspace);
      const lab = doc.projects[1];
      for (let i = 2; i <= 16; i++) lab.nodes.push({ ...structuredClone(lab.nodes[0]), id: "c-lab" + i, name: "lab-" + String(i).padStart(2, "0") });
      writeWorkspace(appData, doc);
    },
    async run(page, { shot }) {
      await page.evaluate(() => localStorage.setItem("skarvel.sidebar", "600"));
      await enter(page);
      const last = row(page, "lab-16");
      await last.scrollIntoViewIfNeeded();
      const r = await box(last);
      check(r.y + r.height > 440, "the row lies near the bottom: " + r.y);
      await page.mouse.click(r.x + r.width - 10, r.y + 10, { button: "right" });
      const menu = await box(page.locator(".context-menu"));
      near(menu.x + menu.width, 796, 0.5, "right edge");
      near(menu.y + menu.height, 496, 0.5, "bottom edge");
      await shot("09-menu-clamped");
    },
  },
  {
    name: "F11 switches full screen (the dev host refuses the shell's switch, so the page's own is used)",
    needs: NEEDS,
    prepare: (appData) => writeWorkspace(appData),
    async run(page) {
      await enter(page);
      await page.keyboard.press("F11");
      await page.waitForFunction(() => document.fullscreenElement === document.documentElement);
      await page.keyboard.press("F11");
      await page.waitForFunction(() => document.fullscreenElement === null);
      await page.getByText("Exibir").click();
      await page.locator(".context-menu .menu-item", { hasText: "Tela cheia" }).click();
      await page.waitForFunction(() => document.fullscreenElement !== null);
    },
  },
  {
    name: "the WSL section lists what wsl.exe reports and opens terminals on it",
    needs: [...NEEDS, "wsl_list"],
    prepare: (appData) => writeWorkspace(appData),
    env(dataHome) {
      const bin = join(dataHome, "bin");
      mkdirSync(bin, { recursive: true });
      writeFileSync(join(bin, "wsl.exe"), [
        "#!/bin/sh",
        'if [ "$1" = "--list" ]; then',
        "  printf '  NAME      STATE           VERSION\\n* Ubuntu    Running         2\\n  Debian    Stopped         2\\n'",
        "  exit 0",
        "fi",
        "echo ready; sleep 5",
      ].join("\n") + "\n");
      chmodSync(join(bin, "wsl.exe"), 0o755);
      return { PATH: bin + ":" + process.env.PATH };
    },
    async run(page, { shot }) {
      await enter(page);
      await page.getByText("WSL — ESTE COMPUTADOR").waitFor();
      const rows = page.locator(".wsl-section > .row:not(.project-row)");
      check(JSON.stringify(await rows.allInnerTexts()) === JSON.stringify(["Ubuntu · padrão", "Debian"]), "distributions: " + (await rows.allInnerTexts()));
      check((await rows.first().locator(".live-dot").count()) === 1, "the running one has a live dot");
      await shot("10-wsl");
      await rows.first().dblclick();
      await rows.first().click({ button: "right" });
      await page.locator(".context-menu .menu-item", { hasText: "Abrir como root" }).click();
      await page.waitForFunction(() => document.querySelectorAll(".tab").length === 2);
      check(JSON.stringify(await tabTitles(page)) === '["Ubuntu","Ubuntu (root)"]', "tabs: " + (await tabTitles(page)));
      // The new terminal takes the focus once it opens: only then is the filter typed into.
      await waitForOutput(page, "ready");
      const filter = page.getByPlaceholder("Filtrar por nome, host, usuário ou tipo");
      await filter.click();
      await filter.fill("deb");
      await eventually(() => rows.allInnerTexts(), ["Debian"], "the filter applies to the distributions");
    },
  },
  {
    name: "under the lock screen the workbench takes no focus; the engine's menu stays in text fields",
    needs: NEEDS,
    prepare: (appData) => writeWorkspace(appData),
    async run(page) {
      await enter(page);
      await page.evaluate(() => {
        window.__menus = [];
        window.addEventListener("contextmenu", (e) => window.__menus.push([e.target.tagName, e.defaultPrevented]));
      });
      await page.locator(".status-bar").click({ button: "right" });
      await page.getByPlaceholder("Filtrar por nome, host, usuário ou tipo").click({ button: "right" });
      const menus = await page.evaluate(() => window.__menus);
      check(JSON.stringify(menus) === '[["FOOTER",true],["INPUT",false]]', "engine menus: " + JSON.stringify(menus));

      await page.getByTitle("Bloquear cofre").click();
      await page.getByRole("heading", { name: "Cofre bloqueado" }).waitFor();
      await page.getByPlaceholder("Senha mestre").focus();
      for (const key of ["Tab", "Tab", "Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab", "Shift+Tab"]) {
        await page.keyboard.press(key);
        const inside = await page.evaluate(() => !!document.activeElement?.closest(".app"));
        check(!inside, `${key} moved the focus into the workbench under the lock screen`);
      }
      await page.getByPlaceholder("Senha mestre").fill("correct horse battery");
      await page.getByRole("button", { name: "Desbloquear" }).click();
      await page.locator(".lock-screen").waitFor({ state: "detached" });
      await page.getByTitle("Bloquear cofre").focus();
      check(await page.evaluate(() => document.activeElement?.title === "Bloquear cofre"), "after unlocking the workbench takes the focus again");
    },
  },
];
