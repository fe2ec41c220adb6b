// The running and recently finished transfers of every session, oldest first, with progress bars.
import { ArrowDownToLine, ArrowUpFromLine } from "lucide-react";
import { useFileBrowserStore } from "./fileBrowserStore";
import { formatBytes, transferPercent } from "./listing";

export function TransferList() {
  const transfers = useFileBrowserStore((s) => s.transfers);
  if (transfers.length === 0) return null;
  return (
    <div className="sftp-transfers">
      {transfers.map((t) => {
        const percent = transferPercent(t.done, t.total, t.status === "done");
        const tip = t.status === "error" ? t.error : `${formatBytes(t.done)} de ${formatBytes(t.total)}`;
        const state = t.status === "error" ? "erro" : t.status === "done" ? "ok" : `${percent}%`;
        return (
          <div key={t.id} className={`transfer ${t.status}`} title={tip} data-transfer-id={t.id} data-direction={t.direction}>
            <div className="transfer-line">
              {t.direction === "up" ? <ArrowUpFromLine size={12} /> : <ArrowDownToLine size={12} />}
              <span className="transfer-name name">{t.name}</span>
              <span className="transfer-state">{state}</span>
            </div>
            <div className="bar">
              <div className="fill" style={{ width: percent + "%" }} />
            </div>
          </div>
        );
      })}
    </div>
  );
}
