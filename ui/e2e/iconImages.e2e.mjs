// An own icon image the way a person picks one: the project dialog's "Imagem própria…", the native
// dialog answered by the dev host's stand-in, the file read by the core, scaled by Chromium's canvas
// and stored in workspace.json; the stored PNG's pixels are read back.
import { mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import { join } from "node:path";
import { readPng, writePng } from "./png.mjs";
import { check, enter, writeWorkspace } from "./workspace.mjs";

const NEEDS = ["vault_create", "workspace_save", "read_image_file"];

const RED = [220, 30, 30, 255];
const BLUE = [30, 60, 220, 255];
const GREEN = [30, 200, 60, 255];
const WHITE = [255, 255, 255, 255];
const hex = ([r, g, b]) => "#" + [r, g, b].map((v) => v.toString(16).padStart(2, "0")).join("");

/** Every pixel of the rows (or columns) of `range` passes `test`; the first one that does not is named. */
function everyPixel(png, xs, ys, test, what) {
  for (const y of ys) for (const x of xs) check(test(x, y), `${what}: pixel ${x},${y} is ${png.pixel(x, y)} with alpha ${png.alpha(x, y)}`);
}
const span = (from, to) => Array.from({ length: to - from + 1 }, (_, i) => from + i);
const ALL = span(0, 63);

const CASES = [
  {
    // twice as wide as high: drawn 64 x 32 at y = 16, transparent above and below
    name: "largo 128x64", width: 128, height: 64,
    colourAt: (x) => (x < 64 ? RED : BLUE),
    verify(png) {
      everyPixel(png, ALL, [...span(0, 15), ...span(48, 63)], (x, y) => png.alpha(x, y) === 0, "above and below the picture");
      everyPixel(png, ALL, span(16, 47), (x, y) => png.alpha(x, y) === 255, "the picture is opaque");
      everyPixel(png, span(0, 29), span(16, 47), (x, y) => png.pixel(x, y) === hex(RED), "its left half");
      everyPixel(png, span(34, 63), span(16, 47), (x, y) => png.pixel(x, y) === hex(BLUE), "its right half");
    },
  },
  {
    // smaller than the square: enlarged to fill it, a quadrant of 8 x 8 becoming 32 x 32
    name: "pequeno 16x16", width: 16, height: 16,
    colourAt: (x, y) => (y < 8 ? (x < 8 ? RED : GREEN) : x < 8 ? BLUE : WHITE),
    verify(png) {
      everyPixel(png, ALL, ALL, (x, y) => png.alpha(x, y) === 255, "the whole square is covered");
      for (const [x, y, colour] of [[0, 0, RED], [27, 27, RED], [36, 0, GREEN], [63, 27, GREEN], [0, 36, BLUE], [27, 63, BLUE], [36, 36, WHITE], [63, 63, WHITE]])
        check(png.pixel(x, y) === hex(colour), `pixel ${x},${y} is ${png.pixel(x, y)}, not ${hex(colour)}`);
    },
  },
  {
    // one pixel wide: drawn 1 wide (never 0) and 64 high at x = 31.5, so on columns 31 and 32 only
    // (Chromium puts it whole on column 32), together as opaque as one column
    name: "fino 1x1000", width: 1, height: 1000,
    colourAt: () => GREEN,
    verify(png) {
      everyPixel(png, [...span(0, 30), ...span(33, 63)], ALL, (x, y) => png.alpha(x, y) === 0, "beside the line");
      everyPixel(png, [31], ALL, (x, y) => Math.abs(png.alpha(31, y) + png.alpha(32, y) - 255) <= 2, "one column's worth of line");
      everyPixel(png, [31, 32], ALL, (x, y) => png.alpha(x, y) === 0 || png.pixel(x, y) === hex(GREEN), "the line's colour");
    },
  },
];

let local = null;
const answerNextDialog = (value) => writeFileSync(join(local.standins, "dialog-answer.json"), JSON.stringify(value));
const lastDialog = () => JSON.parse(readFileSync(join(local.standins, "dialog-request.json"), "utf8"));

/** The stored iconImage of the project of that name, once the workspace file holds it. */
async function storedImage(page, appData, name) {
  for (let i = 0; i < 100; i++) {
    const doc = JSON.parse(readFileSync(join(appData, "workspace.json"), "utf8"));
    const project = doc.projects.find((p) => p.name === name);
    if (project) return project.iconImage;
    await page.waitForTimeout(100);
  }
  throw new Error(`the project ${name} was never saved`);
}

export const tests = [
  {
    name: "own icon images: Chromium scales 128x64, 16x16 and 1x1000 to 64x64, read back from workspace.json",
    needs: NEEDS,
    prepare(appData) {
      writeWorkspace(appData);
      const root = mkdtempSync(join(tmpdir(), "skarvel-e2e-icons-"));
      local = { root, standins: join(root, "standins") };
      mkdirSync(local.standins);
      for (const c of CASES) writeFileSync(join(root, `${c.width}x${c.height}.png`), writePng(c.width, c.height, c.colourAt));
      writeFileSync(join(root, "quebrada.png"), "isto não é uma imagem\n");
    },
    env: () => ({ SKARVEL_DEVHOST_STANDINS: local.standins }),
    async run(page, { appData, shot }) {
      try {
        await enter(page);
        for (const [i, c] of CASES.entries()) {
          await page.getByTitle("Novo projeto", { exact: true }).click();
          const dialog = page.getByRole("dialog", { name: "Novo projeto" });
          await dialog.getByLabel("Nome", { exact: true }).fill(c.name);
          // every image saved before is offered again
          check((await dialog.locator("button.image-choice").count()) === i, `${c.name}: ${i} earlier images offered`);
          answerNextDialog(join(local.root, `${c.width}x${c.height}.png`));
          await dialog.getByRole("button", { name: "Imagem própria…", exact: true }).click();
          await dialog.locator("span.image-choice.selected img").waitFor();
          const request = lastDialog();
          check(request.op === "dialog.open" && request.args.title === "Escolher imagem para o ícone"
            && JSON.stringify(request.args.filters) === '[{"name":"Imagens","extensions":["png","jpg","jpeg","svg","ico","gif","webp","bmp"]}]',
          "the open dialog: " + JSON.stringify(request));
          if (i === 0) {
            // a press on the caption or between the icons picks no icon: the image stays
            await dialog.getByText("Ícone e cor", { exact: true }).click();
            await dialog.locator(".icon-grid").click({ position: { x: 31, y: 10 } });
            check((await dialog.locator("span.image-choice.selected").count()) === 1 && (await dialog.locator(".icon-grid button.selected").count()) === 0,
              "the caption and the grid's gaps changed the look");
            await shot("40-project-dialog-own-image");
          }
          await dialog.getByRole("button", { name: "Salvar" }).click();
          await dialog.waitFor({ state: "detached" });

          const stored = await storedImage(page, appData, c.name);
          check(typeof stored === "string" && stored.startsWith("data:image/png;base64,"), `${c.name}: stored ${String(stored).slice(0, 40)}`);
          const png = readPng(Buffer.from(stored.slice("data:image/png;base64,".length), "base64"));
          check(png.width === 64 && png.height === 64, `${c.name}: ${png.width}x${png.height}`);
          c.verify(png);
          // the tree draws the image in place of the icon
          await page.locator(".tree .row", { hasText: c.name }).locator(`img[src="${stored}"]`).waitFor();
        }
        await shot("41-tree-own-images");

        // a file the browser cannot decode: the interface's own text under the image row, the look unchanged
        await page.getByTitle("Novo projeto", { exact: true }).click();
        const dialog = page.getByRole("dialog", { name: "Novo projeto" });
        answerNextDialog(join(local.root, "quebrada.png"));
        await dialog.getByRole("button", { name: "Imagem própria…", exact: true }).click();
        await dialog.locator(".icon-picker .form-error", { hasText: "não foi possível abrir a imagem" }).waitFor();
        check((await dialog.locator("span.image-choice").count()) === 0, "no image is chosen");
        check((await dialog.locator(".icon-grid button.selected").getAttribute("title")) === "briefcase", "the fallback icon stays selected");
        await shot("42-project-dialog-bad-image");
      } finally {
        rmSync(local.root, { recursive: true, force: true });
      }
    },
  },
];
