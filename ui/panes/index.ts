// Loads every pane of panes/ (each file <Name>Pane.tsx registers its view in registry.tsx).
import.meta.glob("./*Pane.tsx", { eager: true });
