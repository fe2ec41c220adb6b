// What the interface says about the build: its version, where its makers are reached, and the
// prepared bug-report mail.

/** The interface's version, the same as the core's (`app_info`). */
export const APP_VERSION = "0.5.1";

export const ProductInfo = {
  author: "Equipe Skarvel",
  site: "https://skarvel.app",
  contactEmail: "contato@skarvel.app",
} as const;

/** A "mailto:" link to the contact address with the bug report's subject and body filled in. */
export function bugReportMailLink(version: string, system: string): string {
  const subject = "Bug no Skarvel " + version;
  const body = [
    "Versão: " + version,
    "Sistema: " + system,
    "",
    "O que aconteceu:",
    "",
    "O que era esperado:",
    "",
    "Passos para reproduzir:",
    "1.",
    "2.",
  ]
    .map((line) => line + "\n")
    .join("");
  return "mailto:" + ProductInfo.contactEmail + "?subject=" + encodeURIComponent(subject) + "&body=" + encodeURIComponent(body);
}

/** The host name of the product's site (the Help menu's label). */
export function siteHost(): string {
  return new URL(ProductInfo.site).host;
}
