import type { MouseEvent, ReactNode } from "react";

/** A small icon button on a row; its click does not reach the row beneath. */
export function RowAction({ title, onClick, icon }: { title: string; onClick: (e: MouseEvent<HTMLButtonElement>) => void; icon: ReactNode }) {
  return (
    <button
      type="button"
      className="icon-btn"
      title={title}
      onClick={(e) => {
        e.stopPropagation();
        onClick(e);
      }}
    >
      {icon}
    </button>
  );
}
