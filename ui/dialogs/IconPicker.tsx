// The look of a project, folder or connection: a built-in icon, a colour, or an image of the user's own.
import { useState } from "react";
import { ImagePlus, X } from "lucide-react";
import { commands, errorText } from "../state/core";
import { collectIconImages, IconColours, safeColour, safeIconImage } from "../state/model";
import { NodeIcon, NodeIconKeys } from "../state/NodeIcon";
import { useWorkspaceStore } from "../state/workspaceStore";
import { chooseFile } from "./nativeDialogs";
import { scaleIconImage } from "./scaleIconImage";

export interface Look { icon?: string; color?: string; iconImage?: string }

const DEFAULT_SWATCH = "#c5c5c5";
const IMAGE_EXTENSIONS = ["png", "jpg", "jpeg", "svg", "ico", "gif", "webp", "bmp"];

/** The look with its absent keys left out. */
function look(icon: string | undefined, color: string | undefined, iconImage: string | undefined): Look {
  const out: Look = {};
  if (icon !== undefined) out.icon = icon;
  if (color !== undefined) out.color = color;
  if (iconImage !== undefined) out.iconImage = iconImage;
  return out;
}

export function IconPicker(props: Look & { fallback: string; onChange: (look: Look) => void }) {
  const { icon, color, iconImage, fallback, onChange } = props;
  const [error, setError] = useState<string | null>(null);
  const workspace = useWorkspaceStore((s) => s.workspace);
  const images = collectIconImages(workspace).filter((i) => safeIconImage(i));
  const selectedIcon = iconImage ? null : (icon ?? fallback);
  const shownColour = safeColour(color);

  const chooseImage = async () => {
    setError(null);
    try {
      const path = await chooseFile({
        title: "Escolher imagem para o ícone",
        filters: [{ name: "Imagens", extensions: IMAGE_EXTENSIONS }],
      });
      if (!path) return;
      const data = await commands.readImageFile(path);
      const png = await scaleIconImage(data, 64);
      onChange(look(icon, color, png));
    } catch (e) {
      setError(errorText(e));
    }
  };

  return (
    <div className="icon-picker">
      <div className="icon-grid">
        {NodeIconKeys.map((key) => (
          <button key={key} type="button" title={key} className={key === selectedIcon ? "selected" : undefined}
            onClick={() => onChange(look(key, color, undefined))}>
            <NodeIcon icon={key} color={shownColour} size={18} />
          </button>
        ))}
      </div>
      <div className="image-row">
        <button type="button" className="btn small-btn" onClick={chooseImage}>
          <ImagePlus size={14} /> Imagem própria…
        </button>
        {images.map((img) => (
          <button key={img} type="button" title="Usar esta imagem" className={img === iconImage ? "image-choice selected" : "image-choice"}
            onClick={() => onChange(look(icon, color, img))}>
            <img src={img} width={20} height={20} alt="" />
          </button>
        ))}
        {iconImage && !images.includes(iconImage) && safeIconImage(iconImage) && (
          <span className="image-choice selected" title="Imagem escolhida">
            <img src={iconImage} width={20} height={20} alt="" />
          </span>
        )}
        {iconImage && (
          <button type="button" className="icon-btn" title="Remover imagem (volta ao ícone)" onClick={() => onChange(look(icon, color, undefined))}>
            <X size={14} />
          </button>
        )}
      </div>
      {error && <div className="form-error">{error}</div>}
      <div className="color-row" title={iconImage ? "A cor vale para os ícones embutidos" : undefined}>
        <button type="button" title="Cor padrão" className={color === undefined ? "swatch none selected" : "swatch none"}
          onClick={() => onChange(look(icon, undefined, iconImage))} />
        {IconColours.map((c) => (
          <button key={c} type="button" title={c} className={c === color ? "swatch selected" : "swatch"} style={{ background: c }}
            onClick={() => onChange(look(icon, c, iconImage))} />
        ))}
        <input type="color" title="Cor personalizada" value={shownColour ?? DEFAULT_SWATCH}
          onChange={(e) => onChange(look(icon, e.target.value, iconImage))} />
      </div>
    </div>
  );
}
