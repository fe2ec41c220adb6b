// The file browser of one session: toolbar, path box, error line, sortable columns, the list with
// its selection, keys and menus, and the status line. Its state lives in FileBrowserStore.
import {
  ArrowDownToLine, ArrowUp, ArrowUpFromLine, ChevronDown, ChevronUp, Copy, Eye, EyeOff, File, FileArchive, FileCode,
  FileImage, FileSymlink, FileText, Folder, FolderOpen, FolderPlus, FolderSymlink, House, Pencil, RefreshCw, Trash,
  type LucideIcon,
} from "lucide-react";
import { useEffect, useMemo, useState, type KeyboardEvent, type MouseEvent, type ReactNode } from "react";
import type { RemoteEntry } from "../../state/core";
import { useUiStore, type MenuItem } from "../../state/uiStore";
import { useWorkspaceStore } from "../../state/workspaceStore";
import { writeClipboardText } from "../terminal/clipboard";
import { useFileBrowserStore } from "./fileBrowserStore";
import { fileTypeOf, formatBytes, formatModified, formatSizeKb, sortListing, type FileType, type SortKey, type SortOrder } from "./listing";

const TYPE_ICONS: Record<FileType, { icon: LucideIcon; colour?: string }> = {
  folder: { icon: Folder, colour: "#dcb67a" },
  "folder-link": { icon: FolderSymlink, colour: "#dcb67a" },
  link: { icon: FileSymlink, colour: "#75beff" },
  archive: { icon: FileArchive, colour: "#e8ab53" },
  code: { icon: FileCode, colour: "#4ec9b0" },
  image: { icon: FileImage, colour: "#b180d7" },
  text: { icon: FileText },
  file: { icon: File },
};

const M = 14;
const copyText = (text: string) => void writeClipboardText(text).catch(() => {});

function Tool(props: { title: string; onClick: () => void; disabled?: boolean; children: ReactNode }) {
  return (
    <button type="button" className="icon-btn tool" title={props.title} disabled={props.disabled} onClick={props.onClick}>
      {props.children}
    </button>
  );
}

export function FileBrowser({ sessionId }: { sessionId: string }) {
  const browser = useFileBrowserStore((s) => s.browsers[sessionId]);
  const store = useFileBrowserStore.getState;
  const showHidden = useWorkspaceStore((s) => s.workspace?.settings?.sftp?.showHidden ?? true);
  const [order, setOrder] = useState<SortOrder>({ key: "name", ascending: true });
  const [pathText, setPathText] = useState("");
  const [anchor, setAnchor] = useState<string | null>(null);

  useEffect(() => {
    void store().ensure(sessionId);
  }, [sessionId]);
  const path = browser?.path ?? "";
  useEffect(() => {
    if (path) setPathText(path);
  }, [path]);

  const visible = useMemo(() => {
    const entries = (browser?.entries ?? []).filter((e) => showHidden || !e.name.startsWith("."));
    return sortListing(entries, order.key, order.ascending);
  }, [browser?.entries, showHidden, order]);
  const selectedSet = useMemo(() => new Set(browser?.selected ?? []), [browser?.selected]);
  const selected = visible.filter((e) => selectedSet.has(e.path));
  const loading = browser?.loading ?? false;

  const select = (paths: string[]) => store().setSelected(sessionId, paths);
  const open = (e: RemoteEntry) => {
    if (e.isDir) void store().load(sessionId, e.path);
    else void store().download(sessionId, [e]);
  };
  const sortBy = (key: SortKey) => setOrder((o) => (o.key === key ? { key, ascending: !o.ascending } : { key, ascending: true }));

  const clickRow = (e: MouseEvent, entry: RemoteEntry) => {
    e.stopPropagation();
    if (e.ctrlKey || e.metaKey) {
      const now = browser?.selected ?? [];
      select(now.includes(entry.path) ? now.filter((p) => p !== entry.path) : [...now, entry.path]);
      setAnchor(entry.path);
    } else if (e.shiftKey && anchor !== null) {
      // An anchor that is no longer shown: the range starts at the first row.
      const from = Math.max(0, visible.findIndex((v) => v.path === anchor));
      const to = visible.findIndex((v) => v.path === entry.path);
      const [a, b] = from <= to ? [from, to] : [to, from];
      select(visible.slice(a, b + 1).map((v) => v.path));
    } else {
      select([entry.path]);
      setAnchor(entry.path);
    }
  };

  const folderItems = (): MenuItem[] => [
    { label: "Enviar arquivos para esta pasta…", icon: <ArrowUpFromLine size={M} />, onClick: () => void store().upload(sessionId) },
    { label: "Nova pasta…", icon: <FolderPlus size={M} />, onClick: () => void store().mkdir(sessionId) },
    { label: "Atualizar", icon: <RefreshCw size={M} />, shortcut: "F5", onClick: () => void store().refresh(sessionId) },
    { separator: true },
    { label: "Copiar caminho da pasta", icon: <Copy size={M} />, onClick: () => copyText(store().browsers[sessionId]?.path ?? "") },
  ];

  const folderMenu = (e: MouseEvent) => {
    e.preventDefault();
    useUiStore.getState().openMenu(e.clientX, e.clientY, folderItems());
  };

  const rowMenu = (e: MouseEvent, entry: RemoteEntry) => {
    e.preventDefault();
    e.stopPropagation();
    const isSelected = selectedSet.has(entry.path);
    if (!isSelected) select([entry.path]);
    const targets = isSelected ? selected : [entry];
    const one = targets.length === 1;
    const items: MenuItem[] = [];
    if (one && targets[0].isDir) {
      items.push({ label: "Abrir", icon: <FolderOpen size={M} />, shortcut: "Enter", onClick: () => open(targets[0]) });
    } else {
      items.push({
        label: one ? "Baixar…" : `Baixar ${targets.length} arquivos…`,
        icon: <ArrowDownToLine size={M} />,
        onClick: () => void store().download(sessionId, targets),
      });
    }
    items.push(
      { label: "Renomear…", icon: <Pencil size={M} />, shortcut: "F2", disabled: !one, onClick: () => void store().rename(sessionId, entry) },
      {
        label: one ? "Excluir" : `Excluir ${targets.length} itens`,
        icon: <Trash size={M} />,
        danger: true,
        shortcut: "Del",
        onClick: () => void store().remove(sessionId, targets),
      },
      { label: "Copiar caminho", icon: <Copy size={M} />, onClick: () => copyText(targets.map((t) => t.path).join("\n")) },
      { separator: true },
      ...folderItems(),
    );
    useUiStore.getState().openMenu(e.clientX, e.clientY, items);
  };

  const onKey = (e: KeyboardEvent) => {
    let handled = true;
    if (e.key === "Enter" && selected.length === 1) open(selected[0]);
    else if (e.key === "Backspace") void store().goUp(sessionId);
    else if (e.key === "Delete" && selected.length > 0) void store().remove(sessionId, selected);
    else if (e.key === "F2" && selected.length > 0) void store().rename(sessionId, selected[0]);
    else if (e.key === "F5") void store().refresh(sessionId);
    else if ((e.ctrlKey || e.metaKey) && e.key === "a") select(visible.map((v) => v.path));
    else handled = false;
    if (handled) e.preventDefault();
  };

  const column = (key: SortKey, label: string) => (
    <div className={`col ${key} sortable`} onClick={() => sortBy(key)}>
      {label}
      {order.key === key && (order.ascending ? <ChevronUp size={12} /> : <ChevronDown size={12} />)}
    </div>
  );

  return (
    <div className="sftp-browser">
      <div className="sftp-toolbar">
        <Tool title="Pasta acima (Backspace)" disabled={path === "/"} onClick={() => void store().goUp(sessionId)}>
          <ArrowUp size={16} />
        </Tool>
        <Tool title="Pasta inicial" onClick={() => void store().goHome(sessionId)}>
          <House size={16} />
        </Tool>
        <Tool title="Atualizar (F5)" onClick={() => void store().refresh(sessionId)}>
          <RefreshCw size={16} className={loading ? "spin" : undefined} />
        </Tool>
        <span className="sep" />
        <Tool title="Baixar selecionados" disabled={selected.length === 0} onClick={() => void store().download(sessionId, selected)}>
          <ArrowDownToLine size={16} color="#75beff" />
        </Tool>
        <Tool title="Enviar arquivos para esta pasta" onClick={() => void store().upload(sessionId)}>
          <ArrowUpFromLine size={16} color="#89d185" />
        </Tool>
        <span className="sep" />
        <Tool title="Nova pasta" onClick={() => void store().mkdir(sessionId)}>
          <FolderPlus size={16} color="#dcb67a" />
        </Tool>
        <Tool title="Renomear (F2)" disabled={selected.length !== 1} onClick={() => void store().rename(sessionId, selected[0])}>
          <Pencil size={16} />
        </Tool>
        <Tool title="Excluir (Del)" disabled={selected.length === 0} onClick={() => void store().remove(sessionId, selected)}>
          <Trash size={16} color={selected.length > 0 ? "#f14c4c" : undefined} />
        </Tool>
        <span className="sep" />
        <Tool
          title={showHidden ? "Esconder arquivos ocultos" : "Mostrar arquivos ocultos"}
          onClick={() => useWorkspaceStore.getState().updateSftpSettings({ showHidden: !showHidden })}
        >
          {showHidden ? <Eye size={16} /> : <EyeOff size={16} />}
        </Tool>
      </div>
      <form
        className="sftp-path"
        onSubmit={(e) => {
          e.preventDefault();
          if (pathText.trim()) void store().load(sessionId, pathText.trim());
        }}
      >
        <input value={pathText} spellCheck={false} title="Digite um caminho e pressione Enter" onChange={(e) => setPathText(e.target.value)} />
      </form>
      {browser?.error && (
        <div className="sftp-error" title={browser.error}>
          {browser.error}
        </div>
      )}
      <div className="sftp-header">
        {column("name", "Nome")}
        {column("size", "KB")}
        {column("modified", "Modificado")}
      </div>
      <div className="sftp-list" tabIndex={0} onKeyDown={onKey} onClick={() => select([])} onContextMenu={folderMenu}>
        {path !== "" && path !== "/" && (
          <div className="sftp-row" title="Pasta acima" onDoubleClick={() => void store().goUp(sessionId)} onClick={(e) => e.stopPropagation()}>
            <div className="col name">
              <Folder size={15} strokeWidth={1.75} color="#89d185" />
              ..
            </div>
            <div className="col size" />
            <div className="col modified" />
          </div>
        )}
        {visible.map((entry) => {
          const type = TYPE_ICONS[fileTypeOf(entry)];
          const Icon = type.icon;
          const cls = ["sftp-row", selectedSet.has(entry.path) && "selected", entry.name.startsWith(".") && "hidden-file"].filter(Boolean).join(" ");
          const tip = `${entry.name}\n${entry.permissions ?? ""}  ${entry.isDir ? "" : formatBytes(entry.size)}`;
          return (
            <div
              key={entry.path}
              className={cls}
              title={tip}
              data-path={entry.path}
              onClick={(e) => clickRow(e, entry)}
              onDoubleClick={() => open(entry)}
              onContextMenu={(e) => rowMenu(e, entry)}
            >
              <div className="col name">
                <Icon size={15} strokeWidth={1.75} color={type.colour} />
                <span className="entry-name">{entry.name}</span>
              </div>
              <div className="col size">{entry.isDir ? "" : formatSizeKb(entry.size)}</div>
              <div className="col modified">{formatModified(entry.modified)}</div>
            </div>
          );
        })}
        {browser && !loading && !browser.error && visible.length === 0 && <div className="empty sftp-empty">Pasta vazia.</div>}
      </div>
      <div className="sftp-status">
        {loading ? "Carregando…" : `${visible.length} item(ns)` + (selected.length > 0 ? ` · ${selected.length} selecionado(s)` : "")}
      </div>
    </div>
  );
}
