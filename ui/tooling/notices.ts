// Writes THIRD_PARTY_NOTICES.txt from the packages whose code or styles really went into the bundle.
import { existsSync, readFileSync, readdirSync } from "node:fs";
import { join } from "node:path";
import type { Plugin } from "vite";

const RULE = "=".repeat(78);
const SECTION_RULE = "-".repeat(78);

function packageRoot(id: string): string | null {
  const clean = id.replace(/^\0/, "").split("?")[0];
  const at = clean.lastIndexOf("/node_modules/");
  if (at < 0) return null;
  const rest = clean.slice(at + "/node_modules/".length).split("/");
  const name = rest[0].startsWith("@") ? rest.slice(0, 2).join("/") : rest[0];
  return clean.slice(0, at + "/node_modules/".length) + name;
}

function licenceText(root: string): string {
  const file = readdirSync(root).find((f) => /^(licen[cs]e|copying)(\.(md|txt))?$/i.test(f));
  if (!file) throw new Error(`no licence file in ${root}`);
  return readFileSync(join(root, file), "utf8").trim();
}

export function renderNotices(roots: string[]): string {
  const parts = [
    "Skarvel — avisos de componentes de terceiros",
    RULE,
    "O Skarvel inclui os componentes de código aberto abaixo, cada um sob sua própria licença.",
    "",
  ];
  const pkgs = roots
    .map((root) => ({ root, pkg: JSON.parse(readFileSync(join(root, "package.json"), "utf8")) }))
    .sort((a, b) => (a.pkg.name < b.pkg.name ? -1 : a.pkg.name > b.pkg.name ? 1 : 0));
  for (const { root, pkg } of pkgs) {
    const licence = typeof pkg.license === "string" ? pkg.license : pkg.license?.type ?? "UNKNOWN";
    parts.push(SECTION_RULE, `${pkg.name} ${pkg.version} (${licence})`, SECTION_RULE, "", licenceText(root), "");
  }
  return parts.join("\n");
}

export function thirdPartyNotices(): Plugin {
  return {
    name: "skarvel-third-party-notices",
    apply: "build",
    generateBundle(_options, bundle) {
      const roots = new Set<string>();
      const add = (id: string) => {
        const r = packageRoot(id);
        if (r && existsSync(join(r, "package.json"))) roots.add(r);
      };
      for (const out of Object.values(bundle)) {
        if (out.type !== "chunk") continue;
        for (const id of Object.keys(out.modules)) {
          if (out.modules[id].renderedLength > 0) add(id);
        }
      }
      // Style sheets imported from packages are folded into the one sheet.
      for (const id of this.getModuleIds()) if (/\.css($|\?)/.test(id)) add(id);
      this.emitFile({ type: "asset", fileName: "THIRD_PARTY_NOTICES.txt", source: renderNotices([...roots]) });
    },
  };
}
