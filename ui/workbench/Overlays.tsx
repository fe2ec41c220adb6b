import { useEffect, useLayoutEffect, useRef, useState } from "react";
import { ShieldAlert, ShieldQuestionMark, X } from "lucide-react";
import { commands, type HostKeyRequest } from "../state/core";
import { useUiStore, type MenuState, type OpenConfirm, type OpenPrompt } from "../state/uiStore";
import { ModalFrame } from "../dialogs/ModalFrame";

export function ContextMenu() {
  const menu = useUiStore((s) => s.menu);
  return menu ? <MenuView menu={menu} /> : null;
}

function MenuView({ menu }: { menu: MenuState }) {
  const closeMenu = useUiStore((s) => s.closeMenu);
  const ref = useRef<HTMLDivElement>(null);
  const [pos, setPos] = useState({ x: 0, y: 0 });

  useLayoutEffect(() => {
    const el = ref.current;
    const w = el?.offsetWidth ?? 0;
    const h = el?.offsetHeight ?? 0;
    setPos({ x: Math.min(menu.x, window.innerWidth - w - 4), y: Math.min(menu.y, window.innerHeight - h - 4) });
  }, [menu]);

  useEffect(() => {
    const onDown = (e: MouseEvent) => {
      if (ref.current && !ref.current.contains(e.target as globalThis.Node)) closeMenu();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") closeMenu();
    };
    const onBlur = () => closeMenu();
    window.addEventListener("mousedown", onDown, true);
    window.addEventListener("keydown", onKey);
    window.addEventListener("blur", onBlur);
    return () => {
      window.removeEventListener("mousedown", onDown, true);
      window.removeEventListener("keydown", onKey);
      window.removeEventListener("blur", onBlur);
    };
  }, [closeMenu]);

  return (
    <div ref={ref} className="context-menu" style={{ left: pos.x, top: pos.y }} onContextMenu={(e) => e.preventDefault()}>
      {menu.items.map((item, i) =>
        item.separator ? (
          <div key={i} className="menu-sep" />
        ) : (
          <button
            key={i}
            type="button"
            className={"menu-item" + (item.danger ? " danger" : "")}
            disabled={item.disabled}
            onClick={() => {
              closeMenu();
              item.onClick();
            }}
          >
            <span className="menu-icon">{item.icon}</span>
            <span className="menu-label">{item.label}</span>
            {item.shortcut && <span className="menu-shortcut">{item.shortcut}</span>}
          </button>
        ),
      )}
    </div>
  );
}

/** The part of a file name before its extension: from the start up to the last "." after the first character. */
export function promptSelection(value: string, secret: boolean): [number, number] {
  const dot = value.lastIndexOf(".");
  if (!secret && dot > 0) return [0, dot];
  return [0, value.length];
}

export function PromptDialog() {
  const req = useUiStore((s) => s.promptReq);
  return req ? <PromptForm key={req.id} req={req} /> : null;
}

function PromptForm({ req }: { req: OpenPrompt }) {
  const [value, setValue] = useState(req.initial ?? "");
  const [save, setSave] = useState(false);
  return (
    <ModalFrame
      title={req.title}
      width={420}
      onClose={() => req.resolve(null)}
      footer={
        <>
          <button type="button" className="btn" onClick={() => req.resolve(null)}>Cancelar</button>
          <button type="submit" className="btn primary" form="prompt-form">OK</button>
        </>
      }
    >
      <form
        id="prompt-form"
        onSubmit={(e) => {
          e.preventDefault();
          req.resolve({ value, save });
        }}
      >
        <p>{req.message}</p>
        <input
          autoFocus
          type={req.secret ? "password" : "text"}
          value={value}
          onChange={(e) => setValue(e.target.value)}
          onFocus={(e) => {
            const [a, b] = promptSelection(e.target.value, !!req.secret);
            e.target.setSelectionRange(a, b);
          }}
        />
        {req.allowSave && (
          <label className="check">
            <input type="checkbox" checked={save} onChange={(e) => setSave(e.target.checked)} />
            Salvar no cofre
          </label>
        )}
      </form>
    </ModalFrame>
  );
}

export function ConfirmDialog() {
  const req = useUiStore((s) => s.confirmReq);
  return req ? <ConfirmView req={req} /> : null;
}

function ConfirmView({ req }: { req: OpenConfirm }) {
  return (
    <ModalFrame
      title={req.title}
      width={440}
      onClose={() => req.resolve(false)}
      footer={
        <>
          <button type="button" className="btn" onClick={() => req.resolve(false)}>Cancelar</button>
          <button type="button" autoFocus className={req.danger ? "btn danger" : "btn primary"} onClick={() => req.resolve(true)}>
            {req.confirmLabel ?? "Confirmar"}
          </button>
        </>
      }
    >
      <p>{req.message}</p>
    </ModalFrame>
  );
}

export function hostKeyTexts(r: HostKeyRequest) {
  const certificate = r.kind === "rdp" || r.kind === "ftps";
  const tag = r.kind === "rdp" ? "RDP" : "FTPS";
  const changed = r.previous !== null && r.previous !== undefined;
  const title = changed
    ? "ATENÇÃO: " + (certificate ? "o certificado " + tag : "a chave do host") + " mudou"
    : certificate ? "Certificado desconhecido (" + tag + ")" : "Host desconhecido";
  const text = changed
    ? "A identificação do servidor é diferente da salva anteriormente. Isso pode indicar um ataque (man-in-the-middle) ou que o servidor foi reinstalado."
    : certificate
      ? "Primeira conexão com este servidor. Ele usa um certificado que não é de uma autoridade conhecida (comum em servidores internos). Confira a impressão digital antes de aceitar."
      : "Primeira conexão com este servidor. Confira a impressão digital antes de aceitar.";
  const accept = changed ? (certificate ? "Aceitar novo certificado" : "Aceitar nova chave") : "Aceitar e salvar";
  const previousLabel = certificate ? "Certificado anterior" : "Chave anterior";
  return { certificate, changed, title, text, accept, previousLabel };
}

export function HostKeyPrompt() {
  const req = useUiStore((s) => s.hostKeys[0]);
  return req ? <HostKeyView key={req.requestId} req={req} /> : null;
}

function HostKeyView({ req }: { req: HostKeyRequest }) {
  const dropHostKey = useUiStore((s) => s.dropHostKey);
  const answered = useRef(false);
  const t = hostKeyTexts(req);
  const answer = (accept: boolean) => {
    if (answered.current) return;
    answered.current = true;
    commands.hostkeyRespond(req.requestId, accept).catch(() => {});
    dropHostKey(req.requestId);
  };
  return (
    <ModalFrame
      title={t.title}
      width={560}
      onClose={() => answer(false)}
      footer={
        <>
          <button type="button" className="btn" autoFocus onClick={() => answer(false)}>Rejeitar</button>
          <button type="button" className={t.changed ? "btn danger" : "btn primary"} onClick={() => answer(true)}>{t.accept}</button>
        </>
      }
    >
      <div className={"hostkey" + (t.changed ? " changed" : "")}>
        {t.changed ? <ShieldAlert size={32} /> : <ShieldQuestionMark size={32} />}
        <div>
          <p>{t.text}</p>
          <dl>
            <dt>Servidor</dt>
            <dd className="mono">{req.host}:{req.port}</dd>
            <dt>Algoritmo</dt>
            <dd className="mono">{req.algorithm}</dd>
            <dt>Impressão digital</dt>
            <dd className="mono">{req.fingerprint}</dd>
            {t.changed && req.previous && (
              <>
                <dt>{t.previousLabel}</dt>
                <dd className="mono">{req.previous.fingerprint}</dd>
              </>
            )}
          </dl>
        </div>
      </div>
    </ModalFrame>
  );
}

export function ToastList() {
  const toasts = useUiStore((s) => s.toasts);
  const dismiss = useUiStore((s) => s.dismissToast);
  return (
    <div className="toasts">
      {toasts.map((t) => (
        <div key={t.id} className={"toast " + t.kind}>
          <span>{t.text}</span>
          <button type="button" className="icon-btn" onClick={() => dismiss(t.id)}>
            <X size={14} />
          </button>
        </div>
      ))}
    </div>
  );
}

export function OverlayRoot() {
  return (
    <>
      <ContextMenu />
      <PromptDialog />
      <ConfirmDialog />
      <HostKeyPrompt />
      <ToastList />
    </>
  );
}
