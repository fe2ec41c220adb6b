// A password or passphrase of a connection: typed here, sent only to the vault.
import { Field } from "./ModalFrame";

export const SAVED_PLACEHOLDER = "•••••• (salva no cofre — digite para trocar)";

export interface SecretDraft { typed: string; remove: boolean }

export function SecretField(props: {
  label: string;
  hint?: string;
  saved: boolean;
  draft: SecretDraft;
  onChange: (draft: SecretDraft) => void;
}) {
  const { saved, draft, onChange } = props;
  return (
    <>
      <Field label={props.label} hint={props.hint}>
        <input type="password" value={draft.typed} disabled={draft.remove}
          placeholder={saved && !draft.remove ? SAVED_PLACEHOLDER : undefined}
          onChange={(e) => onChange({ ...draft, typed: e.target.value })} />
      </Field>
      {saved && (
        <label className="check small">
          <input type="checkbox" checked={draft.remove} onChange={(e) => onChange({ ...draft, remove: e.target.checked })} />
          Remover valor salvo
        </label>
      )}
    </>
  );
}
