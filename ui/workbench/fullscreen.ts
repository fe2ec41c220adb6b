import { shellOp } from "../state/core";

/** Switches the main window's full screen through the shell; when the shell cannot, the document's
 * own full screen is switched instead. */
export async function toggleFullscreen(): Promise<void> {
  try {
    const now = await shellOp<boolean>("window.isFullscreen");
    await shellOp("window.setFullscreen", { fullscreen: !now });
    return;
  } catch {
    // the document's own full screen below
  }
  try {
    if (document.fullscreenElement) await document.exitFullscreen();
    else await document.documentElement.requestFullscreen();
  } catch {
    // not reported
  }
}
