// What can be taken out of a terminal tab: its whole output (to the clipboard or a text file) and a
// PNG snapshot of its screen. The tab menu and the View menu reach these through terminalActions.
import { chooseSavePath } from "../../dialogs/nativeDialogs";
import { commands, errorText } from "../../state/core";
import { useTabsStore } from "../../state/tabsStore";
import { terminalWidgetOptions } from "../../state/terminalSettings";
import { useUiStore } from "../../state/uiStore";
import { useWorkspaceStore } from "../../state/workspaceStore";
import { joinLocalPath } from "../files/paths";
import { provideTerminalActions } from "../terminalActions";
import { bufferText, outputFileName } from "./bufferText";
import { writeClipboardText } from "./clipboard";
import { TerminalRegistry } from "./registry";
import { tabTerminalSettings } from "./settings";
import { renderTerminalPng } from "./snapshotImage";

const toast = (kind: "error" | "info" | "success", text: string) => useUiStore.getState().toast(kind, text);

/** The tab's output text; null (after telling the user when it is empty) when there is nothing. */
function outputOf(tabId: string): string | null {
  const widget = TerminalRegistry.get(tabId);
  if (!widget) return null;
  const text = bufferText(widget.buffer.active);
  if (text === "") {
    toast("info", "O terminal está vazio.");
    return null;
  }
  return text;
}

export async function copyTerminalOutput(tabId: string): Promise<void> {
  const text = outputOf(tabId);
  if (text === null) return;
  try {
    await writeClipboardText(text);
    const n = text.split("\n").length - 1;
    toast("success", `Saída copiada (${n} linha${n === 1 ? "" : "s"}).`);
  } catch (e) {
    toast("error", "Não foi possível copiar: " + errorText(e));
  }
}

export async function saveTerminalOutput(tabId: string, title: string): Promise<void> {
  const text = outputOf(tabId);
  if (text === null) return;
  try {
    const path = await chooseSavePath({
      title: "Salvar saída do terminal",
      defaultPath: outputFileName(title),
      filters: [
        { name: "Texto", extensions: ["txt", "log"] },
        { name: "Todos os arquivos", extensions: ["*"] },
      ],
    });
    if (!path) return;
    await commands.saveTextFile(path, text);
    toast("success", "Saída salva em " + path);
  } catch (e) {
    toast("error", "Não foi possível salvar: " + errorText(e));
  }
}

export async function snapshotTerminal(tabId: string): Promise<void> {
  const widget = TerminalRegistry.get(tabId);
  const tab = useTabsStore.getState().tabs.find((t) => t.id === tabId);
  const workspace = useWorkspaceStore.getState().workspace;
  if (!widget || !tab || tab.kind !== "terminal" || !workspace) return;
  const options = terminalWidgetOptions(tabTerminalSettings(workspace, tab.connectionId));
  let image: string;
  try {
    image = renderTerminalPng(widget, options);
  } catch (e) {
    toast("error", "Não foi possível gerar o snapshot: " + errorText(e));
    return;
  }
  const name = outputFileName(tab.title).replace(/\.txt$/, ".png");
  const { defaultDir, alwaysUseDefault } = workspace.settings.snapshot ?? { defaultDir: null, alwaysUseDefault: false };
  let path: string | null;
  try {
    if (alwaysUseDefault && defaultDir) {
      path = joinLocalPath(defaultDir, name);
    } else {
      path = await chooseSavePath({
        title: "Salvar snapshot do terminal",
        defaultPath: defaultDir ? joinLocalPath(defaultDir, name) : name,
        filters: [{ name: "Imagem PNG", extensions: ["png"] }],
      });
    }
    if (!path) return;
    await commands.saveBinaryFile(path, image);
    toast("success", "Snapshot salvo em " + path);
  } catch (e) {
    toast("error", "Não foi possível salvar o snapshot: " + errorText(e));
  }
}

provideTerminalActions({ copyOutput: copyTerminalOutput, saveOutput: saveTerminalOutput, snapshot: snapshotTerminal });
