// Fails the build unless dist/ holds exactly the page, the bridge's script, one script, one style sheet
// and the notices, and the page loads the bridge before its own script.
import { readdirSync, statSync, readFileSync } from "node:fs";
import { join, relative } from "node:path";

const root = new URL("../dist/", import.meta.url).pathname;
const files = [];
const walk = (d) => {
  for (const f of readdirSync(d)) {
    const p = join(d, f);
    if (statSync(p).isDirectory()) walk(p);
    else files.push(relative(root, p));
  }
};
walk(root);
files.sort();
const js = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]{8}\.js$/.test(f));
const css = files.filter((f) => /^assets\/index-[A-Za-z0-9_-]{8}\.css$/.test(f));
const ok = files.length === 5 && js.length === 1 && css.length === 1 && files.includes("index.html") &&
  files.includes("assets/bridge.js") && files.includes("THIRD_PARTY_NOTICES.txt");
if (!ok) {
  console.error("unexpected interface files: " + files.join(", "));
  process.exit(1);
}
const html = readFileSync(join(root, "index.html"), "utf8");
if (!html.includes(`src="/${js[0]}"`) || !html.includes(`href="/${css[0]}"`)) {
  console.error("index.html does not link the built script and style sheet");
  process.exit(1);
}
const bridgeAt = html.indexOf('<script src="/assets/bridge.js"></script>');
if (bridgeAt < 0 || bridgeAt > html.indexOf("<script type=\"module\"")) {
  console.error("index.html does not load /assets/bridge.js before its own script");
  process.exit(1);
}
console.log("interface files: " + files.join(", "));
