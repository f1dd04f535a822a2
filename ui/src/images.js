// Images joined to a message: the accepted data URLs and the sizes tried when they are encoded.
// Pure: no DOM.
const SAFE_IMAGE_RE = /^data:image\/(?:png|jpeg|webp|gif|bmp);base64,[A-Za-z0-9+/]*={0,2}$/;

/** Only inline images of the five accepted types are ever shown. */
export function isSafeImageUrl(url) {
  return typeof url === "string" && SAFE_IMAGE_RE.test(url);
}

export const MAX_IMAGES_PER_MESSAGE = 4;

export const IMAGE_MAX_SIDE = 1600;

export const IMAGE_QUALITY = 0.85;

export const IMAGE_TARGET_CHARS = 900000;

export const IMAGE_SOURCE_MAX_BYTES = 30 * 1024 * 1024;

const IMAGE_ATTEMPTS = 4;

/** The sides and JPEG qualities tried in turn until an export fits. */
export function imageSchedule() {
  const out = [];
  let side = IMAGE_MAX_SIDE;
  let quality = IMAGE_QUALITY;
  for (let i = 0; i < IMAGE_ATTEMPTS; i++) {
    out.push({ side, quality });
    side = Math.round(side * 0.8);
    quality = Math.max(0.6, Math.round((quality - 0.1) * 100) / 100);
  }
  return out;
}

/** The canvas size for an image of `width` × `height` whose longer side must not exceed `side`. */
export function scaledSize(width, height, side) {
  const scale = Math.min(1, side / Math.max(width, height));
  return { width: Math.max(1, Math.round(width * scale)), height: Math.max(1, Math.round(height * scale)) };
}
