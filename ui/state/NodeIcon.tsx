import {
  Box, Briefcase, Bug, BuildingComplex, Cable, Camera, Cloud, Code, Container, Cpu, Database, Factory, FlaskConical,
  Flag, Flame, Folder, FolderOpen, FolderSync, FolderUp, GitBranch, Globe, HardDrive, Heart, House, KeyRound,
  Laptop, Layers, Leaf, Lock, Monitor, Network, Package, Radio, Rocket, Router, Server, Shield, SquareChevronRight,
  SquareTerminal, Star, Wifi, Wrench, Zap, type LucideIcon,
} from "lucide-react";

import { safeColour, safeIconImage } from "./model";


/** The icon keys a project, folder or connection may store, in the picker's order. */
export const NodeIcons: Record<string, LucideIcon> = {
  folder: Folder,
  "folder-open": FolderOpen,
  server: Server,
  terminal: SquareTerminal,
  database: Database,
  cloud: Cloud,
  monitor: Monitor,
  laptop: Laptop,
  router: Router,
  network: Network,
  "hard-drive": HardDrive,
  cpu: Cpu,
  container: Container,
  box: Box,
  package: Package,
  layers: Layers,
  globe: Globe,
  wifi: Wifi,
  radio: Radio,
  cable: Cable,
  shield: Shield,
  lock: Lock,
  key: KeyRound,
  factory: Factory,
  building: BuildingComplex,
  house: House,
  briefcase: Briefcase,
  code: Code,
  "git-branch": GitBranch,
  bug: Bug,
  flask: FlaskConical,
  wrench: Wrench,
  rocket: Rocket,
  zap: Zap,
  flame: Flame,
  leaf: Leaf,
  star: Star,
  heart: Heart,
  flag: Flag,
  camera: Camera,
  "folder-sync": FolderSync,
  "folder-up": FolderUp,
  "square-chevron": SquareChevronRight,
};

export const NodeIconKeys = Object.keys(NodeIcons);

export function NodeIcon(props: { icon?: string; color?: string; image?: string; fallback?: string; size?: number }) {
  const size = props.size ?? 16;
  const image = safeIconImage(props.image);
  if (image) {
    return (
      <img src={image} width={size} height={size} draggable={false} alt=""
        style={{ width: size, height: size, objectFit: "contain", flexShrink: 0 }} />
    );
  }
  const known = (k?: string) => (k && Object.prototype.hasOwnProperty.call(NodeIcons, k) ? NodeIcons[k] : undefined);
  const Icon = known(props.icon) ?? known(props.fallback) ?? Server;
  return <Icon size={size} strokeWidth={1.75} color={safeColour(props.color) ?? "currentColor"} />;
}
