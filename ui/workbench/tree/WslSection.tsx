// The last block of the project tree: the WSL distributions of this computer, each opened as a
// terminal without a saved connection.
import { useEffect, useState } from "react";
import { ChevronDown, ChevronRight, Laptop, Play, RefreshCw, ShieldAlert, SquareChevronRight } from "lucide-react";
import type { WslDistro } from "../../state/core";
import { openWslDistro, useWslListStore } from "../../state/wslListStore";
import { useUiStore } from "../../state/uiStore";
import { RowAction } from "./RowAction";

export const WSL_EXPANDED_KEY = "skarvel.wsl.expanded";

function readExpanded(): boolean {
  try {
    return localStorage.getItem(WSL_EXPANDED_KEY) !== "0";
  } catch {
    return true;
  }
}

function storeExpanded(open: boolean): void {
  try {
    localStorage.setItem(WSL_EXPANDED_KEY, open ? "1" : "0");
  } catch {
    // the flag still applies for this run
  }
}

/** The distributions a filter text lists: all for an empty query or one that is part of "wsl". */
export function listedDistros(distros: WslDistro[], filter: string): WslDistro[] {
  const q = filter.trim().toLowerCase();
  if (q === "" || "wsl".includes(q)) return distros;
  return distros.filter((d) => d.name.toLowerCase().includes(q));
}

function distroTooltip(d: WslDistro): string {
  return `${d.name}${d.isDefault ? " (padrão)" : ""} — WSL ${d.version ?? "?"}, ${d.running ? "em execução" : "parada"}\nDuplo clique para abrir o terminal`;
}

export function WslSection({ filter }: { filter: string }) {
  const distros = useWslListStore((s) => s.distros);
  const [expanded, setExpanded] = useState(readExpanded);

  useEffect(() => {
    const store = useWslListStore.getState();
    if (!store.loaded) void store.load();
  }, []);

  const listed = listedDistros(distros, filter);
  if (listed.length === 0) return null;
  const open = expanded || filter.trim() !== "";

  return (
    <div className="wsl-section">
      <div
        className="row project-row"
        title="Distribuições do WSL instaladas neste computador"
        onClick={() => {
          storeExpanded(!expanded);
          setExpanded(!expanded);
        }}
      >
        {open ? <ChevronDown size={14} /> : <ChevronRight size={14} />}
        <Laptop size={14} />
        <span className="label">WSL — ESTE COMPUTADOR</span>
        <span className="row-actions">
          <RowAction title="Atualizar lista" icon={<RefreshCw size={13} />} onClick={() => void useWslListStore.getState().load()} />
        </span>
      </div>
      {open &&
        listed.map((d) => (
          <div
            key={d.name}
            className="row"
            style={{ paddingLeft: 18 }}
            title={distroTooltip(d)}
            onDoubleClick={() => void openWslDistro(d.name)}
            onContextMenu={(e) => {
              e.preventDefault();
              useUiStore.getState().openMenu(e.clientX, e.clientY, [
                { label: "Abrir terminal", icon: <Play size={14} />, onClick: () => void openWslDistro(d.name) },
                { label: "Abrir como root", icon: <ShieldAlert size={14} />, onClick: () => void openWslDistro(d.name, "root") },
              ]);
            }}
          >
            <span className="chevron-space" />
            <SquareChevronRight size={16} color="#4ec9b0" />
            <span className="label">
              {d.name}
              {d.isDefault && <span className="small muted"> · padrão</span>}
            </span>
            {d.running && <span className="live-dot" title="Em execução" />}
          </div>
        ))}
    </div>
  );
}
