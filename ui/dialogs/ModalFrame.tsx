import { useEffect, useId, useRef, useState, type ReactNode } from "react";
import { X } from "lucide-react";

export function ModalFrame(props: {
  title: string;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  width?: number;
  height?: number;
}) {
  const onClose = useRef(props.onClose);
  onClose.current = props.onClose;
  const [winHeight, setWinHeight] = useState(() => window.innerHeight);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key === "Escape") {
        e.stopPropagation();
        onClose.current();
      }
    };
    window.addEventListener("keydown", onKey);
    return () => window.removeEventListener("keydown", onKey);
  }, []);

  useEffect(() => {
    if (props.height === undefined) return;
    const onResize = () => setWinHeight(window.innerHeight);
    window.addEventListener("resize", onResize);
    return () => window.removeEventListener("resize", onResize);
  }, [props.height]);

  const bodyStyle = props.height !== undefined ? { height: Math.min(props.height, winHeight - 170) } : undefined;

  return (
    <div
      className="modal-backdrop"
      onMouseDown={(e) => {
        if (e.target === e.currentTarget) props.onClose();
      }}
    >
      <div className="modal" role="dialog" aria-label={props.title} style={{ width: props.width ?? 560 }}>
        <div className="modal-header">
          <span>{props.title}</span>
          <button type="button" className="icon-btn" title="Fechar" onClick={props.onClose}>
            <X size={16} />
          </button>
        </div>
        <div className="modal-body" style={bodyStyle}>
          {props.children}
        </div>
        {props.footer !== undefined && props.footer !== null && <div className="modal-footer">{props.footer}</div>}
      </div>
    </div>
  );
}

/** A row of a dialog's list (class "simple-list"): its text, then its buttons at the right. */
export const LIST_ROW = { display: "flex", alignItems: "center", gap: 8 } as const;

/**
 * A captioned control. Around one control it is a label, so pressing the caption focuses the control.
 * Around several (`group`: an icon picker, a list of check boxes) it is a labelled group instead: a
 * label would hand every press on its caption or between the controls to the first of them.
 */
export function Field(props: { label: string; hint?: string; group?: boolean; children?: ReactNode }) {
  const captionId = useId();
  const content = (
    <>
      <span className="field-label" id={props.group ? captionId : undefined}>{props.label}</span>
      {props.children}
      {props.hint && <span className="field-hint">{props.hint}</span>}
    </>
  );
  if (props.group) return <div className="field" role="group" aria-labelledby={captionId}>{content}</div>;
  return <label className="field">{content}</label>;
}

export function DialogTabs(props: { tabs: { id: string; label: string }[]; value: string; onChange: (id: string) => void }) {
  return (
    <div className="dialog-tabs">
      {props.tabs.map((t) => (
        <button key={t.id} type="button" className={t.id === props.value ? "active" : undefined} onClick={() => props.onChange(t.id)}>
          {t.label}
        </button>
      ))}
    </div>
  );
}
