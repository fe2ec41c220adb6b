// Loads every dialog of dialogs/ (each dialog's file registers it with the router through
// registerDialog); the frame and the router themselves are not dialogs.
import.meta.glob(["./*.tsx", "!./DialogRouter.tsx", "!./ModalFrame.tsx"], { eager: true });
