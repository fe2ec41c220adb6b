// Which version runs on which system, and how to reach the makers.
import { useEffect, useState, type ReactNode } from "react";
import { Bug, Globe, Mail, SquareTerminal } from "lucide-react";
import { commands, openWithSystem, shellOp, type AppInfo } from "../state/core";
import { APP_VERSION, ProductInfo, bugReportMailLink } from "../state/product";
import { useUiStore } from "../state/uiStore";
import { registerDialog } from "./registry";
import { ModalFrame } from "./ModalFrame";

/** 2025-03-14 → 14/03/2025; an empty text stays empty. */
export function formatBuildDate(text: string | null | undefined): string {
  if (!text) return "";
  return text.split("-").reverse().join("/");
}

// The last answer of app_info, kept for the rest of the run.
let storedInfo: AppInfo | null = null;

export function resetStoredAppInfo(): void {
  storedInfo = null;
}

/** A link opened with the system; when the system cannot open it, its label goes to the clipboard. */
export function ExternalLink({ target, label, icon }: { target: string; label: string; icon: ReactNode }) {
  return (
    <a
      href="#"
      onClick={(e) => {
        e.preventDefault();
        openWithSystem(target).catch(() => shellOp("clipboard.writeText", { text: label }).catch(() => {}));
      }}
    >
      {icon} {label}
    </a>
  );
}

export function AboutDialog() {
  const [info, setInfo] = useState<AppInfo | null>(storedInfo);
  const close = () => useUiStore.getState().closeDialog();

  useEffect(() => {
    let live = true;
    commands
      .appInfo()
      .then((answer) => {
        storedInfo = answer;
        if (live) setInfo(answer);
      })
      .catch(() => {});
    return () => {
      live = false;
    };
  }, []);

  const version = info?.version ?? APP_VERSION;
  const system = info ? `${info.os} ${info.arch}` : "";
  return (
    <ModalFrame
      title="Sobre o Skarvel"
      width={600}
      onClose={close}
      footer={
        <button type="button" className="btn" onClick={close}>
          Fechar
        </button>
      }
    >
      <div className="about">
        <div className="about-hero">
          <div className="about-logo">
            <SquareTerminal size={40} strokeWidth={1.5} />
          </div>
          <div>
            <h2>Skarvel</h2>
            <div className="muted">Gerenciador de conexões SSH, RDP, FTP, web e WSL</div>
            <div className="about-version">
              Versão {version}
              {info && <span className="muted">{` · ${formatBuildDate(info.buildDate)} · ${info.os} ${info.arch}`}</span>}
            </div>
          </div>
        </div>
        <dl className="about-list">
          <dt>Site</dt>
          <dd>
            <ExternalLink target={ProductInfo.site} label={ProductInfo.site.replace(/^https:\/\//, "")} icon={<Globe size={13} />} />
          </dd>
          <dt>Contato</dt>
          <dd>
            <ExternalLink target={"mailto:" + ProductInfo.contactEmail} label={ProductInfo.contactEmail} icon={<Mail size={13} />} />
          </dd>
          <dt>Encontrou um bug?</dt>
          <dd>
            <ExternalLink target={bugReportMailLink(version, system)} label="Enviar relato por e-mail" icon={<Bug size={13} />} />
          </dd>
          <dt>Feito por</dt>
          <dd>{ProductInfo.author}</dd>
        </dl>
      </div>
    </ModalFrame>
  );
}

registerDialog("about", AboutDialog);
