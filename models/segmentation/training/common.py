"""Data set, held-out split and the scene network's input preparation.

Every picture is squashed to a square, as both libraries do with a camera frame, and cached at
CACHE_SIZE pixels a side so that training and evaluation read one array.
"""

import csv
import os
import random

import numpy as np
from PIL import Image

CACHE_SIZE = 384
HERE = os.path.dirname(os.path.abspath(__file__))


def read_list(name):
    path = os.path.join(HERE, name)
    with open(path) as f:
        return [line.split("#")[0].strip() for line in f if line.split("#")[0].strip()]


def coco_rows(data):
    with open(os.path.join(data, "labelled", "index.csv")) as f:
        return list(csv.DictReader(f))


def choose_holdout(data, seed=15):
    """Hand-labelled photographs that no training step may see.

    A third of the people who fill over a tenth of the frame, a third of the other people
    pictures, and 10 pictures with and 11 without sky among those with hand-drawn sky masks.
    """
    rows = coco_rows(data)
    rng = random.Random(seed)
    sky_files = sorted(f[:-4] for f in os.listdir(os.path.join(data, "labelled", "sky")))
    with_sky, without_sky = [], []
    for stem in sky_files:
        mask = np.asarray(Image.open(os.path.join(data, "labelled", "sky", stem + ".png")))
        (with_sky if (mask > 127).any() else without_sky).append(stem)
    chosen = set(rng.sample(with_sky, 10) + rng.sample(without_sky, 11))
    big = sorted(r["file"][:-4] for r in rows if float(r["person_fraction"]) > 0.1)
    rest = sorted(r["file"][:-4] for r in rows if float(r["person_fraction"]) <= 0.1)
    need_big = 15 - len(chosen & set(big))
    chosen |= set(rng.sample([s for s in big if s not in chosen], max(0, need_big)))
    chosen |= set(rng.sample([s for s in rest if s not in chosen], 10))
    return sorted(chosen)


def load_square(path, size, resample):
    image = Image.open(path)
    if image.mode not in ("RGB", "L"):
        image = image.convert("RGB")
    return np.asarray(image.resize((size, size), resample))


def build_cache(data, cache):
    """All pictures except the evaluation-only set, with hand and guessed masks."""
    os.makedirs(cache, exist_ok=True)
    path = os.path.join(cache, "pictures.npz")
    if os.path.exists(path):
        return dict(np.load(path))
    entries = []
    for f in sorted(os.listdir(os.path.join(data, "photos", "cid22"))):
        if f.endswith(".jpg"):
            entries.append((f[:-4], os.path.join(data, "photos", "cid22", f), "cid22"))
    for r in coco_rows(data):
        entries.append((r["file"][:-4], os.path.join(data, "labelled", "images", r["file"]), "coco"))
    n, s = len(entries), CACHE_SIZE
    out = {
        "stem": np.array([e[0] for e in entries]),
        "source": np.array([e[2] for e in entries]),
        "rgb": np.zeros((n, s, s, 3), np.uint8),
        # 255 person, 0 not; -1 (as 1) where no mask of that kind exists.
        "person_hand": np.zeros((n, s, s), np.uint8),
        "sky_hand": np.zeros((n, s, s), np.uint8),
        "person_guess": np.zeros((n, s, s), np.uint8),
        "sky_guess": np.zeros((n, s, s), np.uint8),
        "has_person_hand": np.zeros(n, bool),
        "has_sky_hand": np.zeros(n, bool),
    }
    for i, (stem, image_path, source) in enumerate(entries):
        rgb = load_square(image_path, s, Image.BILINEAR)
        out["rgb"][i] = rgb if rgb.ndim == 3 else np.repeat(rgb[..., None], 3, 2)
        for kind in ("person", "sky"):
            guess = os.path.join(data, "guessed", kind, stem + ".png")
            out[kind + "_guess"][i] = load_square(guess, s, Image.NEAREST)
            hand = os.path.join(data, "labelled", kind, stem + ".png")
            if os.path.exists(hand):
                out[kind + "_hand"][i] = load_square(hand, s, Image.NEAREST)
                out["has_" + kind + "_hand"][i] = True
    np.savez(path, **out)
    return out


# Scene network input ---------------------------------------------------------------------------

SCENE_MEAN = np.array([123.675, 116.28, 103.53], np.float32)
SCENE_STD = np.array([58.395, 57.12, 57.375], np.float32)


def _min3(a, axis):
    """Minimum of each value and its two neighbours along an axis; ends use the two they have."""
    lo = np.minimum(a, np.roll(a, 1, axis))
    lo = np.minimum(lo, np.roll(a, -1, axis))
    first = [slice(None)] * a.ndim
    last = [slice(None)] * a.ndim
    first[axis], last[axis] = 0, -1
    second, before_last = list(first), list(last)
    second[axis], before_last[axis] = 1, -2
    lo[tuple(first)] = np.minimum(a[tuple(first)], a[tuple(second)])
    lo[tuple(last)] = np.minimum(a[tuple(last)], a[tuple(before_last)])
    return lo


def dehaze_inverse(rgb):
    """The scene library's brightening of a night image: dark-channel dehazing of its inverse."""
    inv = 255 - rgb.astype(np.int32)
    dark = _min3(_min3(inv.min(axis=2), 1), 0)
    n = dark.size
    threshold = np.sort(dark.ravel())[::-1][int(3 * n * 0.001 / 3)]
    bright = dark >= threshold
    a = np.float32((inv[bright].sum(axis=1) / 3.0).max())
    if a == 0:
        return rgb.copy()
    t = dark.astype(np.float32) * np.float32(-0.8) / a + np.float32(1)
    t = np.maximum(t, np.float32(0.1))[..., None]
    j = a + (inv.astype(np.float32) - a) / t
    j = np.clip(np.trunc(j), 0, 255).astype(np.int32)
    return (255 - j).astype(np.uint8)


def scene_input(rgb):
    """Planar float input of the scene network from an upright R, G, B image."""
    x = (dehaze_inverse(rgb).astype(np.float32) - SCENE_MEAN) / SCENE_STD
    return np.ascontiguousarray(x.transpose(2, 0, 1))


def shrink_to_scene(bgr):
    """The scene library's four-point shrink of a B, G, R frame to 384 x 384 R, G, B."""
    h, w = bgr.shape[:2]
    sx, sy = np.float32(w / 384), np.float32(h / 384)
    hx, hy = int(0.5 * sx), int(0.5 * sy)
    xs = np.trunc(sx * np.arange(384, dtype=np.float32)).astype(int)
    ys = np.trunc(sy * np.arange(384, dtype=np.float32)).astype(int)
    src = bgr.astype(np.int32)
    total = (src[ys][:, xs] + src[ys][:, xs + hx] + src[ys + hy][:, xs] + src[ys + hy][:, xs + hx])
    return (total >> 2)[..., ::-1].astype(np.uint8)
