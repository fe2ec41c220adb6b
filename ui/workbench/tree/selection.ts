/** The selected row of the project tree, kept by the sidebar while it is shown. */
export interface TreeSelection { projectId: string; nodeId: string }

export type SelectFn = (s: TreeSelection) => void;
