// Creates or changes a project or a folder: its name and its look.
import { useState, type FormEvent } from "react";
import { findNode, newId, type Folder } from "../state/model";
import { useUiStore } from "../state/uiStore";
import { useWorkspaceStore } from "../state/workspaceStore";
import { IconPicker, type Look } from "./IconPicker";
import { Field, ModalFrame } from "./ModalFrame";
import { registerDialog } from "./registry";

type Props =
  | { kind: "project"; projectId?: string }
  | { kind: "folder"; projectId: string; parentId: string | null; folderId?: string };

/** The look with every key named, absent ones as undefined, so that a store update takes removed keys away. */
const lookFields = (l: Look) => ({ icon: l.icon, color: l.color, iconImage: l.iconImage });

function pickLook(n: Look | null | undefined): Look {
  const out: Look = {};
  if (n?.icon !== undefined) out.icon = n.icon;
  if (n?.color !== undefined) out.color = n.color;
  if (n?.iconImage !== undefined) out.iconImage = n.iconImage;
  return out;
}

export function ProjectFolderDialog(props: Props) {
  const close = useUiStore((s) => s.closeDialog);
  const [existing] = useState(() => {
    const project = useWorkspaceStore.getState().workspace?.projects.find((p) => p.id === props.projectId);
    if (props.kind === "project") return project ?? null;
    const node = project && props.folderId ? findNode(project.nodes, props.folderId) : null;
    return node && node.kind === "folder" ? node : null;
  });
  const [name, setName] = useState(existing?.name ?? "");
  const [look, setLook] = useState<Look>(() => pickLook(existing));
  const [error, setError] = useState<string | null>(null);
  const noun = props.kind === "project" ? "projeto" : "pasta";
  const title = existing ? `Editar ${noun}` : props.kind === "project" ? "Novo projeto" : "Nova pasta";

  const submit = (e: FormEvent) => {
    e.preventDefault();
    const trimmed = name.trim();
    if (!trimmed) return setError("Informe um nome.");
    const store = useWorkspaceStore.getState();
    if (props.kind === "project") {
      if (existing) {
        store.updateProject(existing.id, { name: trimmed, ...lookFields(look) });
        close();
      } else if (store.addProject({ name: trimmed, ...look }) !== null) close();
      return;
    }
    if (existing) {
      store.updateNode(props.projectId, existing.id, { name: trimmed, ...lookFields(look) });
      close();
      return;
    }
    const folder: Folder = { kind: "folder", id: newId(), name: trimmed, ...look, expanded: true, children: [] };
    if (store.addNode(props.projectId, props.parentId, folder)) close();
  };

  return (
    <ModalFrame title={title} onClose={close} width={460}
      footer={<>
        <button type="button" className="btn" onClick={close}>Cancelar</button>
        <button type="submit" form="node-form" className="btn primary">Salvar</button>
      </>}>
      <form id="node-form" className="form-grid" onSubmit={submit}>
        <Field label="Nome"><input autoFocus value={name} onChange={(e) => setName(e.target.value)} /></Field>
        <Field label="Ícone e cor" group>
          <IconPicker {...look} fallback={props.kind === "project" ? "briefcase" : "folder"} onChange={setLook} />
        </Field>
        {error && <div className="form-error">{error}</div>}
      </form>
    </ModalFrame>
  );
}

registerDialog("project", (p) => <ProjectFolderDialog kind="project" {...p} />);
registerDialog("folder", (p) => <ProjectFolderDialog kind="folder" {...p} />);
