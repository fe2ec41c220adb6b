import "@xterm/xterm/css/xterm.css";
import "./style.css";
import { mountInterface } from "./workbench/InterfaceRoot";

mountInterface();
