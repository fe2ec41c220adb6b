// Writes THIRD_PARTY_NOTICES.txt from the packages whose code or styles really went into the bundle.
import { execFileSync } from "node:child_process";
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

// The libraries of the native program, as Debian installs them (tools/setup.sh): their licence
// texts are the packages' copyright files.
const NATIVE: { name: string; pkg: string; licence: string }[] = [
  { name: "Asio", pkg: "libasio-dev", licence: "BSL-1.0" },
  { name: "Boost", pkg: "libboost1.74-dev", licence: "BSL-1.0" },
  { name: "Brotli", pkg: "libbrotli1", licence: "MIT" },
  { name: "FreeRDP", pkg: "libfreerdp2-2", licence: "Apache-2.0" },
  { name: "GLib", pkg: "libglib2.0-0", licence: "LGPL-2.1-or-later" },
  { name: "GTK", pkg: "libgtk-3-0", licence: "LGPL-2.1-or-later" },
  { name: "ICU", pkg: "libicu72", licence: "ICU" },
  { name: "libargon2", pkg: "libargon2-1", licence: "CC0-1.0 OR Apache-2.0" },
  { name: "libfmt", pkg: "libfmt9", licence: "MIT" },
  { name: "libidn2", pkg: "libidn2-0", licence: "LGPL-3.0-or-later OR GPL-2.0-or-later" },
  { name: "libsoup", pkg: "libsoup-3.0-0", licence: "LGPL-2.0-or-later" },
  { name: "libssh", pkg: "libssh-4", licence: "LGPL-2.1-or-later" },
  { name: "MIT Kerberos", pkg: "libkrb5-3", licence: "MIT" },
  { name: "nlohmann/json", pkg: "nlohmann-json3-dev", licence: "MIT" },
  { name: "OpenSSL", pkg: "libssl3", licence: "Apache-2.0" },
  { name: "tl::expected", pkg: "libexpected-dev", licence: "CC0-1.0" },
  { name: "WebKitGTK", pkg: "libwebkit2gtk-4.1-0", licence: "LGPL-2.1-or-later AND BSD-2-Clause" },
  { name: "WinPR", pkg: "libwinpr2-2", licence: "Apache-2.0" },
  { name: "zlib", pkg: "zlib1g", licence: "Zlib" },
];

interface Component { name: string; version: string; licence: string; text: string }

function nativeComponents(): Component[] {
  const out: Component[] = [];
  for (const n of NATIVE) {
    const file = `/usr/share/doc/${n.pkg}/copyright`;
    let version = "";
    try {
      version = execFileSync("dpkg-query", ["-W", "-f=${Version}", n.pkg], { encoding: "utf8" });
    } catch {
      version = "";
    }
    if (!version || !existsSync(file)) {
      console.warn(`notices: ${n.name} (${n.pkg}) is not installed here; left out`);
      continue;
    }
    const upstream = version.replace(/^\d+:/, "").replace(/-[^-]*$/, "");
    out.push({ name: n.name, version: upstream, licence: n.licence, text: readFileSync(file, "utf8").trim() });
  }
  return out;
}

function packageComponent(root: string): Component {
  const pkg = JSON.parse(readFileSync(join(root, "package.json"), "utf8"));
  const licence = typeof pkg.license === "string" ? pkg.license : pkg.license?.type ?? "UNKNOWN";
  return { name: pkg.name, version: pkg.version, licence, text: licenceText(root) };
}

export function renderNotices(roots: string[]): string {
  const parts = [
    "Skarvel — avisos de componentes de terceiros",
    RULE,
    "O Skarvel inclui os componentes de código aberto abaixo, cada um sob sua própria licença.",
    "",
  ];
  const all = [...roots.map(packageComponent), ...nativeComponents()].sort((a, b) =>
    a.name.toLowerCase() < b.name.toLowerCase() ? -1 : a.name.toLowerCase() > b.name.toLowerCase() ? 1 : 0,
  );
  for (const c of all) {
    parts.push(SECTION_RULE, `${c.name} ${c.version} (${c.licence})`, SECTION_RULE, "", c.text, "");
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
