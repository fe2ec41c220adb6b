import { useEffect, useRef, useState, type ReactNode } from "react";
import { KeyRound } from "lucide-react";
import { commands, errorText } from "../state/core";
import { useVaultStore } from "../state/vaultStore";

export const MIN_MASTER_PASSWORD = 8;

export function VaultGate({ children }: { children: ReactNode }) {
  const status = useVaultStore((s) => s.status);
  const error = useVaultStore((s) => s.error);
  const mounted = useRef(false);

  useEffect(() => {
    void useVaultStore.getState().refresh();
  }, []);

  if (status === null) {
    return <div className="fatal">{error !== null ? "Erro ao acessar o cofre: " + error : "Carregando…"}</div>;
  }
  if (status.unlocked) mounted.current = true;
  const locked = !status.unlocked;
  // Under the lock screen the workbench is inert: no focus, key or pointer reaches it.
  return (
    <>
      {mounted.current && (
        <div className="gate-content" inert={locked}>
          {children}
        </div>
      )}
      {locked && <LockScreen create={!status.exists} />}
    </>
  );
}

export function LockScreen({ create }: { create: boolean }) {
  const [password, setPassword] = useState("");
  const [confirm, setConfirm] = useState("");
  const [error, setError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  const busyRef = useRef(false);

  const submit = async () => {
    if (busyRef.current) return;
    setError(null);
    if (create) {
      if (password.length < MIN_MASTER_PASSWORD) {
        setError("Use pelo menos " + MIN_MASTER_PASSWORD + " caracteres.");
        return;
      }
      if (confirm !== password) {
        setError("As senhas não conferem.");
        return;
      }
    }
    busyRef.current = true;
    setBusy(true);
    try {
      if (create) await commands.vaultCreate(password);
      else await commands.vaultUnlock(password);
      setPassword("");
      setConfirm("");
      await useVaultStore.getState().refresh();
    } catch (e) {
      setError(errorText(e));
    } finally {
      busyRef.current = false;
      setBusy(false);
    }
  };

  return (
    // Keys typed here stop at the lock screen, so the window-wide handlers of the workbench beneath
    // (Escape closing a dialog, ...) never see them; F11 is taken earlier, in the capture phase.
    <div className="lock-screen" onKeyDown={(e) => e.stopPropagation()}>
      <form
        className="lock-card"
        onSubmit={(e) => {
          e.preventDefault();
          void submit();
        }}
      >
        <div className="lock-logo">
          <KeyRound size={28} /> Skarvel
        </div>
        <h2>{create ? "Criar senha mestre" : "Cofre bloqueado"}</h2>
        <p className="muted">
          {create
            ? "As senhas e frases-chave das conexões ficam em um cofre criptografado por esta senha. Ela não pode ser recuperada."
            : "Digite a senha mestre para desbloquear."}
        </p>
        <input type="password" autoFocus placeholder="Senha mestre" value={password} onChange={(e) => setPassword(e.target.value)} />
        {create && <input type="password" placeholder="Confirmar senha" value={confirm} onChange={(e) => setConfirm(e.target.value)} />}
        {error !== null && <div className="form-error">{error}</div>}
        <button type="submit" className="btn primary" disabled={busy || password === ""}>
          {busy ? "Aguarde…" : create ? "Criar cofre" : "Desbloquear"}
        </button>
      </form>
    </div>
  );
}
