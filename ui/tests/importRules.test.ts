// @vitest-environment node
import { readdirSync, readFileSync, statSync } from "node:fs";
import { dirname, join, relative, resolve, sep } from "node:path";
import { fileURLToPath } from "node:url";
import ts from "typescript";
import { describe, expect, it } from "vitest";

const UI = resolve(dirname(fileURLToPath(import.meta.url)), "..");
const FOLDERS = ["bridge", "state", "dialogs", "panes", "workbench"];

interface Import {
  spec: string;
  typeOnly: boolean;
}

/** Every module a source names: imports, re-exports, dynamic imports and import.meta.glob patterns. */
function importsOf(text: string, fileName = "x.tsx"): Import[] {
  const file = ts.createSourceFile(fileName, text, ts.ScriptTarget.Latest, false, ts.ScriptKind.TSX);
  const out: Import[] = [];
  const literal = (n: ts.Node | undefined) => (n && ts.isStringLiteralLike(n) ? n.text : null);
  const visit = (node: ts.Node) => {
    if (ts.isImportDeclaration(node)) {
      const clause = node.importClause;
      const named = clause?.namedBindings && ts.isNamedImports(clause.namedBindings) ? clause.namedBindings.elements : null;
      const typeOnly = !!clause && (clause.isTypeOnly || (!clause.name && !!named && named.length > 0 && named.every((e) => e.isTypeOnly)));
      out.push({ spec: literal(node.moduleSpecifier)!, typeOnly });
    } else if (ts.isExportDeclaration(node) && node.moduleSpecifier) {
      out.push({ spec: literal(node.moduleSpecifier)!, typeOnly: node.isTypeOnly });
    } else if (ts.isCallExpression(node)) {
      const callee = node.expression;
      const dynamic = callee.kind === ts.SyntaxKind.ImportKeyword;
      const glob = ts.isPropertyAccessExpression(callee) && callee.name.text === "glob" && ts.isMetaProperty(callee.expression);
      const spec = literal(node.arguments[0]);
      if ((dynamic || glob) && spec !== null) out.push({ spec, typeOnly: false });
    }
    ts.forEachChild(node, visit);
  };
  visit(file);
  return out;
}

function sourcesOf(folder: string): string[] {
  const dir = join(UI, folder);
  const out: string[] = [];
  for (const name of readdirSync(dir)) {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) out.push(...sourcesOf(join(folder, name)));
    else if (/\.tsx?$/.test(name)) out.push(path);
  }
  return out;
}

/** The folder of ui/ a relative import lands in (null for packages). */
function folderOf(file: string, spec: string): string | null {
  if (!spec.startsWith(".")) return null;
  return relative(UI, resolve(dirname(file), spec)).split(sep)[0];
}

const sources = FOLDERS.flatMap((f) => sourcesOf(f));

interface Rule {
  name: string;
  from: string[];
  /** Why an import is refused, or null when it is allowed. */
  refuse(target: string, imp: Import): string | null;
}

const rules: Rule[] = [
  {
    name: "state/ never imports workbench/, dialogs/ or panes/",
    from: ["state"],
    refuse: (t) => (["workbench", "dialogs", "panes"].includes(t) ? t : null),
  },
  {
    name: "dialogs/ never imports workbench/",
    from: ["dialogs"],
    refuse: (t) => (t === "workbench" ? t : null),
  },
  {
    // The bridge is a script of its own, loaded before the page: it shares types only.
    name: "bridge/ takes only types from the rest of the interface",
    from: ["bridge"],
    refuse: (t, imp) => (t !== "bridge" && !imp.typeOnly ? t : null),
  },
  {
    // Pages reach the bridge through window.__SKARVEL_BRIDGE__ only: a second copy would be a second bridge.
    name: "nothing else imports bridge/",
    from: FOLDERS.filter((f) => f !== "bridge"),
    refuse: (t) => (t === "bridge" ? t : null),
  },
];

function violations(rule: Rule, files: string[], read = (f: string) => readFileSync(f, "utf8")): string[] {
  const out: string[] = [];
  for (const file of files) {
    const from = relative(UI, file).split(sep)[0];
    if (!rule.from.includes(from)) continue;
    for (const imp of importsOf(read(file), file)) {
      const target = folderOf(file, imp.spec);
      if (target !== null && rule.refuse(target, imp) !== null) out.push(`${relative(UI, file)}: ${imp.spec}`);
    }
  }
  return out;
}

describe("import rules", () => {
  it("scan the sources of every folder", () => {
    for (const f of ["bridge/pageBridge.ts", "state/core.ts", "dialogs/DialogRouter.tsx", "panes/registry.tsx", "workbench/Workbench.tsx"])
      expect(sources).toContain(join(UI, f));
  });

  it.each(rules.map((r) => [r.name, r] as const))("%s", (_name, rule) => {
    expect(violations(rule, sources)).toEqual([]);
  });

  it.each<[string, string, string[]]>([
    ["state/", 'import { PaneArea } from "../workbench/PaneArea";', ["state/bad.ts: ../workbench/PaneArea"]],
    ["state/", 'export * from "../panes/registry";', ["state/bad.ts: ../panes/registry"]],
    ["state/", 'const m = import("../dialogs/DialogRouter");', ["state/bad.ts: ../dialogs/DialogRouter"]],
    ["state/", 'import type { PaneSlot } from "../panes/registry";', ["state/bad.ts: ../panes/registry"]],
    ["state/", 'import.meta.glob("../panes/*Pane.tsx");', ["state/bad.ts: ../panes/*Pane.tsx"]],
    ["state/", 'import { useUiStore } from "./uiStore";\n// import x from "../workbench/Workbench";', []],
    ["dialogs/", 'import {\n  Workbench,\n} from "../workbench/Workbench";', ["dialogs/bad.ts: ../workbench/Workbench"]],
    ["dialogs/", 'import { useUiStore } from "../state/uiStore";', []],
    ["bridge/", 'import type { Transport } from "../state/core";', []],
    ["bridge/", 'import { type Transport, commands } from "../state/core";', ["bridge/bad.ts: ../state/core"]],
    ["bridge/", 'import { createPageBridge } from "./pageBridge";', []],
    ["workbench/", 'import { installBridge } from "../bridge/install";', ["workbench/bad.ts: ../bridge/install"]],
  ])("a file of %s with %j breaks exactly the expected rules", (folder, text, expected) => {
    const file = join(UI, folder, "bad.ts");
    const found = rules.flatMap((r) => violations(r, [file], () => text));
    expect(found).toEqual(expected);
  });
});
