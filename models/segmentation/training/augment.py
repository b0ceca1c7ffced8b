"""Training samples: pasted people and skies, crops, and night-time degradations.

The real input is a thumbnail of a night capture: dark or brightened from dark, noisy, often lit
by warm street lamps. `night` makes such a copy from a daylight picture in linear light.
"""

import numpy as np
from PIL import Image, ImageFilter


def resize(array, size, nearest=False):
    mode = Image.NEAREST if nearest else Image.BILINEAR
    return np.asarray(Image.fromarray(array).resize(size, mode))


def soft_edge(mask):
    """Alpha of a pasted region: the binary mask with a one-pixel soft border."""
    image = Image.fromarray(mask).filter(ImageFilter.GaussianBlur(1.0))
    return np.asarray(image).astype(np.float32)[..., None] / 255.0


def paste_person(rng, rgb, mask, donor_rgb, donor_mask, heights=(0.3, 1.0), relight=0.0):
    """Pastes the people of a donor picture, scaled and moved, onto a background.

    `heights` is the range of their height as a share of the frame; `relight` up to that share
    pulls their mean colour towards the background's, so the seam is not a cue."""
    ys, xs = np.nonzero(donor_mask > 127)
    if len(ys) == 0:
        return rgb, mask
    y0, y1, x0, x1 = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
    side = rgb.shape[0]
    height = int(side * rng.uniform(*heights))
    width = int(np.clip(height * (x1 - x0) / (y1 - y0) * rng.uniform(0.8, 1.25), 8, side))
    height = max(height, 8)
    piece = resize(donor_rgb[y0:y1, x0:x1], (width, height))
    alpha_mask = resize(donor_mask[y0:y1, x0:x1], (width, height), nearest=True)
    top = rng.integers(0, max(1, side - height // 2))
    left = rng.integers(-width // 3, max(1, side - 2 * width // 3))
    out_rgb, out_mask = rgb.astype(np.float32), mask.copy()
    ty0, ty1 = top, min(side, top + height)
    tx0, tx1 = max(0, left), min(side, left + width)
    py0, px0 = 0, tx0 - left
    region = (slice(ty0, ty1), slice(tx0, tx1))
    src = (slice(py0, py0 + ty1 - ty0), slice(px0, px0 + tx1 - tx0))
    alpha = soft_edge(alpha_mask)[src]
    piece = piece.astype(np.float32)
    if relight > 0:
        share = rng.uniform(0, relight)
        inside = alpha_mask[src] > 127
        if inside.any():
            own = piece[src][inside].mean(axis=0)
            back = out_rgb[region].reshape(-1, 3).mean(axis=0)
            gain = (back + 8) / (own + 8)
            piece = piece * (1 - share + share * gain)
    out_rgb[region] = alpha * piece[src] + (1 - alpha) * out_rgb[region]
    out_mask[region] = np.maximum(out_mask[region], alpha_mask[src])
    return np.clip(out_rgb, 0, 255).astype(np.uint8), out_mask


def replace_sky(rng, rgb, sky, donor_rgb, donor_sky):
    """Fills the sky of a picture with the sky of another, stretched over the frame."""
    ys, xs = np.nonzero(donor_sky > 127)
    if len(ys) == 0 or not (sky > 127).any():
        return rgb
    y0, y1, x0, x1 = ys.min(), ys.max() + 1, xs.min(), xs.max() + 1
    side = rgb.shape[0]
    texture = resize(donor_rgb[y0:y1, x0:x1], (side, side)).astype(np.float32)
    alpha = soft_edge(sky)
    return np.clip(alpha * texture + (1 - alpha) * rgb, 0, 255).astype(np.uint8)


def crop(rng, arrays, size, min_scale):
    """One random crop, squashed to size x size, applied to a picture and its masks alike."""
    side = arrays[0].shape[0]
    scale = rng.uniform(min_scale, 1.0)
    aspect = np.exp(rng.uniform(-0.25, 0.25))
    h = int(np.clip(side * scale / np.sqrt(aspect), 32, side))
    w = int(np.clip(side * scale * np.sqrt(aspect), 32, side))
    y, x = rng.integers(0, side - h + 1), rng.integers(0, side - w + 1)
    flip = rng.random() < 0.5
    out = []
    for k, a in enumerate(arrays):
        piece = resize(np.ascontiguousarray(a[y:y + h, x:x + w]), (size, size), nearest=k > 0)
        out.append(piece[:, ::-1].copy() if flip else piece)
    return out


def colour_jitter(rng, rgb):
    x = rgb.astype(np.float32) / 255.0
    grey = x.mean(axis=2, keepdims=True)
    x = grey + (x - grey) * rng.uniform(0.6, 1.3)
    x = (x - 0.5) * rng.uniform(0.75, 1.25) + 0.5 + rng.uniform(-0.08, 0.08)
    return np.clip(x, 0, 1)


def lamp(rng, shape):
    """A smooth pool of light, as one street lamp gives: brightest near a point, falling off."""
    h, w = shape
    cy, cx = rng.uniform(-0.3, 1.3) * h, rng.uniform(-0.3, 1.3) * w
    radius = rng.uniform(0.4, 1.2) * max(h, w)
    yy, xx = np.mgrid[0:h, 0:w].astype(np.float32)
    d2 = ((yy - cy) ** 2 + (xx - cx) ** 2) / radius ** 2
    floor = rng.uniform(0.05, 0.4)
    return (floor + (1 - floor) / (1 + 3 * d2))[..., None].astype(np.float32)


def night(rng, x, light_pool=0.0):
    """A night copy of an image in 0..1: darker, colour-cast, noisy, maybe brightened again."""
    linear = x ** 2.2
    exposure = np.exp(rng.uniform(np.log(0.02), np.log(0.7)))
    cast = np.array([rng.uniform(0.9, 1.6), 1.0, rng.uniform(0.55, 1.1)], np.float32)
    if rng.random() < 0.25:
        cast = cast[::-1]  # cold light: blue-white lamps, moonlight
    linear = linear * exposure * cast / cast.mean()
    if rng.random() < light_pool:
        linear = linear * lamp(rng, linear.shape[:2])
    # Signal-dependent shot noise and a read-noise floor, as a small sensor gives at high gain.
    shot = rng.uniform(0.0005, 0.01)
    read = rng.uniform(1e-6, 2e-4)
    noisy = linear + rng.standard_normal(linear.shape).astype(np.float32) * np.sqrt(shot * linear + read)
    if rng.random() < 0.3:
        noisy = np.asarray(Image.fromarray((np.clip(noisy, 0, 1) ** (1 / 2.2) * 255).astype(np.uint8))
                           .filter(ImageFilter.GaussianBlur(rng.uniform(0.5, 1.2)))).astype(np.float32)
        noisy = (noisy / 255.0) ** 2.2
    if rng.random() < 0.5:
        noisy = noisy * min(0.18 / max(noisy.mean(), 1e-4), 1 / exposure)
    return np.clip(np.clip(noisy, 0, 1) ** (1 / 2.2), 0, 1)


def photometric(rng, rgb, night_share, light_pool=0.0, keep_clean=False):
    """The picture jittered and, a `night_share` of the time, made a night copy; with `keep_clean`
    also the jittered picture before the night copy's darkening, noise and cast."""
    x = colour_jitter(rng, rgb)
    clean = x
    if rng.random() < night_share:
        x = night(rng, x, light_pool)
    out = (x * 255 + rng.uniform(0, 1, x.shape)).clip(0, 255).astype(np.uint8)
    if keep_clean:
        return out, (clean * 255 + 0.5).clip(0, 255).astype(np.uint8)
    return out
