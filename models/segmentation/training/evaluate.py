"""Measures the stored networks on the held-out hand-labelled photographs.

    evaluate.py --data DIR --cache DIR [--sheets DIR] [--only portrait|scene] [--models DIR]
                [--per-photo]

Each photograph is measured as it is, darkened by 3 EV with noise, and darkened by 5 EV with
noise and brightened again, as a night thumbnail may arrive. Prints a Markdown table, and with
`--per-photo` one more with a line for each photograph: the held-out sets are small, and a mean
over them moves with a single picture.
"""

import argparse
import os

import numpy as np
from PIL import Image

import common
import graph
import pipeline

HERE = os.path.dirname(os.path.abspath(__file__))
MODELS = os.path.dirname(HERE)


def degrade(rgb, condition, seed):
    """A fixed night copy: linear light scaled, warm cast, shot and read noise."""
    if condition == "clean":
        return rgb
    rng = np.random.default_rng(seed)
    exposure, brighten = {"dark": (1 / 8, False), "night": (1 / 32, True)}[condition]
    cast = np.array([1.3, 1.0, 0.7], np.float32)
    linear = (rgb.astype(np.float32) / 255) ** 2.2 * exposure * cast / cast.mean()
    noisy = linear + rng.standard_normal(linear.shape).astype(np.float32) * np.sqrt(0.004 * linear + 5e-5)
    noisy = np.clip(noisy, 0, 1)
    if brighten:
        noisy = np.clip(noisy * 0.18 / noisy.mean(), 0, 1)
    return (noisy ** (1 / 2.2) * 255 + 0.5).astype(np.uint8)


def iou(a, b):
    union = (a | b).sum()
    return (a & b).sum() / union if union else 1.0


def load(data, folder, stem):
    rgb = np.asarray(Image.open(os.path.join(data, "labelled", "images", stem + ".jpg")).convert("RGB"))
    mask = np.asarray(Image.open(os.path.join(data, "labelled", folder, stem + ".png"))) > 127
    return rgb, mask


def squash(mask, size):
    return np.asarray(Image.fromarray(mask.astype(np.uint8) * 255).resize((size, size), Image.NEAREST)) > 127


def mean_mask(cache):
    """The average person mask of the training photographs with large people, best threshold."""
    holdout = set(common.read_list("holdout.txt"))
    masks = [cache["person_hand"][i] > 127 for i, s in enumerate(cache["stem"])
             if cache["has_person_hand"][i] and s not in holdout and (cache["person_hand"][i] > 127).mean() > 0.1]
    average = np.mean(masks, axis=0)
    best = max(np.arange(0.1, 0.9, 0.05), key=lambda t: np.mean([iou(average >= t, m) for m in masks]))
    return average, best, len(masks)


# The sizes each copy is measured at: the portrait network's models, and model 958's own network.
PORTRAIT_SIZES = {"clean": (512, 384, 640), "dark": (512,), "night": (512,)}
COMPACT_SIZES = {"clean": (640,), "dark": (640,), "night": (640,)}


def portrait_figures(data, cache, reference, conditions, sheet, sizes=PORTRAIT_SIZES):
    rows = {r["file"][:-4]: float(r["person_fraction"]) for r in common.coco_rows(data)}
    stems = [s for s in common.read_list("holdout.txt") if rows[s] > 0.1]
    average, threshold, count = mean_mask(cache)
    out = {"images": len(stems), "mean_mask_train_images": count, "mean_mask_threshold": threshold,
           "photos": {stem: {} for stem in stems}}
    for condition in conditions:
        for size in sizes[condition]:
            scores, baseline = [], []
            for k, stem in enumerate(stems):
                rgb, label = load(data, "person", stem)
                mask, small = pipeline.portrait_mask(reference, degrade(rgb, condition, k), size)
                truth = squash(label, size)
                scores.append(iou(mask >= 128, truth))
                out["photos"][stem]["share"] = truth.mean()
                out["photos"][stem][(condition, size)] = scores[-1]
                base = np.asarray(Image.fromarray((average * 255).astype(np.uint8)).resize((size, size), Image.BILINEAR))
                baseline.append(iou(base >= threshold * 255, truth))
                if sheet is not None and size == 512:
                    sheet.append((small, mask >= 128, truth))
            out[(condition, size)] = (np.mean(scores), np.median(scores), np.mean(baseline))
    return out


def scene_figures(data, reference, conditions, sheet):
    stems = [s for s in common.read_list("holdout.txt")
             if os.path.exists(os.path.join(data, "labelled", "sky", s + ".png"))]
    out = {"photos": {stem: {} for stem in stems}}
    for condition in conditions:
        with_sky, marked_free, false_marked, free_pixels = [], [], 0, 0
        for k, stem in enumerate(stems):
            rgb, label = load(data, "sky", stem)
            labels, upright = pipeline.scene_labels(reference, degrade(rgb, condition, k)[..., ::-1])
            sky = labels == pipeline.SKY_LABEL
            truth = squash(label, 384)
            if truth.any():
                with_sky.append(iou(sky, truth))
            else:
                marked_free.append(sky.mean())
            out["photos"][stem]["share"] = truth.mean()
            out["photos"][stem][condition] = with_sky[-1] if truth.any() else marked_free[-1]
            false_marked += (sky & ~truth).sum()
            free_pixels += (~truth).sum()
            if sheet is not None:
                sheet.append((upright, sky, truth))
        out[condition] = (len(with_sky), np.mean(with_sky), np.median(with_sky), len(marked_free),
                          np.mean(marked_free), false_marked / free_pixels)
    return out


def write_sheet(path, tiles):
    """A picture and two masks side by side, four pictures a line."""
    size = 128
    rows = []
    for image, mask, truth in tiles:
        parts = [np.asarray(Image.fromarray(image).resize((size, size)))]
        for m in (mask, truth):
            parts.append(np.repeat(np.asarray(Image.fromarray(m.astype(np.uint8) * 255).resize((size, size)))[..., None], 3, 2))
        rows.append(np.concatenate(parts, 1))
    while len(rows) % 4:
        rows.append(np.zeros_like(rows[0]))
    lines = [np.concatenate(rows[k:k + 4], 1) for k in range(0, len(rows), 4)]
    Image.fromarray(np.concatenate(lines, 0)).save(path)


def gb82_sheet(data, portrait, scene, path):
    """Both networks on the evaluation-only pictures, which have no masks: for looking at."""
    folder = os.path.join(data, "photos", "gb82")
    tiles = []
    for name in sorted(f for f in os.listdir(folder) if f.endswith(".jpg")):
        rgb = np.asarray(Image.open(os.path.join(folder, name)).convert("RGB"))
        mask, small = pipeline.portrait_mask(portrait, rgb, 512)
        labels, _ = pipeline.scene_labels(scene, rgb[..., ::-1])
        tiles.append((small, mask >= 128, labels == pipeline.SKY_LABEL))
    write_sheet(path, tiles)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--sheets", help="folder for pictures of the results")
    parser.add_argument("--only", choices=("portrait", "scene"))
    parser.add_argument("--models", default=MODELS, help="folder of the graph and weights files")
    parser.add_argument("--per-photo", action="store_true", help="a line for each photograph too")
    args = parser.parse_args()
    conditions = ("clean", "dark", "night")
    if args.only != "scene":
        cache = common.build_cache(args.data, args.cache)
        portrait = graph.Reference(os.path.join(args.models, "portrait.graph"),
                                   os.path.join(args.models, "portrait.weights"))
        tiles = [] if args.sheets else None
        p = portrait_figures(args.data, cache, portrait, conditions, tiles)
        print(f"Portrait: {p['images']} held-out photographs with people over 10% of the frame; the mean "
              f"mask is the average of {p['mean_mask_train_images']} such training masks, "
              f"cut at {p['mean_mask_threshold']:.2f}.\n")
        print("| copy | size | mean IoU | median IoU | mean mask IoU |\n|---|---|---|---|---|")
        compact_path = os.path.join(args.models, "portrait_compact")
        if os.path.exists(compact_path + ".graph"):
            compact = graph.Reference(compact_path + ".graph", compact_path + ".weights")
            c = portrait_figures(args.data, cache, compact, conditions, None, COMPACT_SIZES)
            for key in [k for k in c if isinstance(k, tuple)]:
                p[(key[0], f"{key[1]} (958)")] = c[key]
                for stem, row in c["photos"].items():
                    p["photos"][stem][(key[0], f"{key[1]} (958)")] = row[key]
        for key, value in p.items():
            if isinstance(key, tuple):
                mean, median, base = value
                print(f"| {key[0]} | {key[1]} | {mean:.3f} | {median:.3f} | {base:.3f} |")
        if args.per_photo:
            keys = [k for k in p if isinstance(k, tuple)]
            print("\n| photograph | person share | " + " | ".join(f"{c} {n}" for c, n in keys) +
                  " |\n|---|---|" + "---|" * len(keys))
            for stem, row in p["photos"].items():
                print(f"| {stem} | {row['share'] * 100:.1f}% | " +
                      " | ".join(f"{row[k]:.3f}" for k in keys) + " |")
        if tiles is not None:
            write_sheet(os.path.join(args.sheets, "portrait_holdout.png"), tiles)
    if args.only != "portrait":
        scene = graph.Reference(os.path.join(args.models, "scene.graph"), os.path.join(args.models, "scene.weights"))
        tiles = [] if args.sheets else None
        s = scene_figures(args.data, scene, conditions, tiles)
        print("\n| copy | with sky | mean sky IoU | median | without sky | mean marked there | "
              "non-sky pixels marked |\n|---|---|---|---|---|---|---|")
        for condition, (n, mean, median, m, marked, false) in ((c, s[c]) for c in conditions):
            print(f"| {condition} | {n} | {mean:.3f} | {median:.3f} | {m} | {marked * 100:.2f}% | {false * 100:.2f}% |")
        if args.per_photo:
            print("\nSky IoU where the photograph shows sky, else the share marked as sky:\n\n"
                  "| photograph | sky share | " + " | ".join(conditions) + " |\n|---|---|" +
                  "---|" * len(conditions))
            for stem, row in sorted(s["photos"].items(), key=lambda item: -item[1]["share"]):
                cells = [f"{row[c]:.3f}" if row["share"] else f"{row[c] * 100:.2f}%" for c in conditions]
                print(f"| {stem} | {row['share'] * 100:.1f}% | " + " | ".join(cells) + " |")
        if tiles is not None:
            write_sheet(os.path.join(args.sheets, "scene_holdout.png"), tiles)
    if args.sheets and args.only is None:
        gb82_sheet(args.data, portrait, scene, os.path.join(args.sheets, "gb82.png"))


if __name__ == "__main__":
    main()
