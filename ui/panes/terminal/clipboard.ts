// The desktop shell's clipboard text.
import { shellOp } from "../../state/core";

export function writeClipboardText(text: string): Promise<void> {
  return shellOp<null>("clipboard.writeText", { text }).then(() => undefined);
}

export async function readClipboardText(): Promise<string> {
  const text = await shellOp<unknown>("clipboard.readText");
  return typeof text === "string" ? text : "";
}
