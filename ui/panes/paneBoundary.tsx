// A pane whose view fails while drawing shows the failure in its own place; the window and the
// other panes go on.
import { Component, type ComponentType, type ReactNode } from "react";
import type { Tab } from "../state/tabsStore";
import { PaneRoot, type PaneProps } from "./registry";

interface BoundaryProps {
  pane: PaneProps<Tab>;
  children: ReactNode;
}

class PaneBoundary extends Component<BoundaryProps, { failure: string | null }> {
  state = { failure: null as string | null };

  static getDerivedStateFromError(error: unknown) {
    return { failure: error instanceof Error ? error.message : String(error) };
  }

  componentDidCatch() {
    // shown by render; nothing more to do
  }

  render() {
    if (this.state.failure === null) return this.props.children;
    const { tab, slot } = this.props.pane;
    return (
      <PaneRoot tab={tab} slot={slot} className="failed-pane">
        <div className="pane-message">
          <p className="form-error">Este painel falhou: {this.state.failure}</p>
        </div>
      </PaneRoot>
    );
  }
}

/** The view with its own error boundary, for registerPane. */
export function withPaneBoundary<P extends PaneProps<any>>(View: ComponentType<P>): ComponentType<P> {
  function Guarded(props: P) {
    return (
      <PaneBoundary pane={props as PaneProps<Tab>}>
        <View {...props} />
      </PaneBoundary>
    );
  }
  Guarded.displayName = `Guarded(${View.displayName ?? View.name})`;
  return Guarded;
}
