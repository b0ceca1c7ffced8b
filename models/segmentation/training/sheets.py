"""Contact sheets of the guessed masks, for sorting them by eye.

    sheets.py --data DIR --cache DIR --out DIR [--kind person|sky] [--sorted kept|empty|rejected]
              [--marked SHARE]

Each tile shows a picture with its guessed mask tinted (people red, sky yellow) and a number;
the numbers index the list written beside the sheets, so a kept mask is noted by its stem. The
tile's frame tells how the picture is sorted now: green kept, blue trained with an empty mask,
gray rejected. `--sorted` shows one of these groups alone; `--marked` only the masks that mark at
least that share of the frame (0 for those that mark nothing), so that the wrong marks of a large
group come to the eye together.
"""

import argparse
import os

import numpy as np
from PIL import Image, ImageDraw

import common

TILE = 128
COLUMNS, ROWS = 8, 6
FRAME = {"kept": (0, 200, 0), "empty": (0, 90, 255), "rejected": (128, 128, 128)}
TINT = {"person": (255, 0, 0), "sky": (255, 220, 0)}


def tile(rgb, mask, tint, number, frame):
    small = np.asarray(Image.fromarray(rgb).resize((TILE, TILE), Image.BILINEAR)).astype(np.float32)
    m = np.asarray(Image.fromarray(mask).resize((TILE, TILE), Image.NEAREST)) > 127
    small[m] = 0.45 * small[m] + 0.55 * np.array(tint, np.float32)
    image = Image.fromarray(small.astype(np.uint8))
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, TILE - 1, TILE - 1], outline=frame, width=3)
    draw.rectangle([0, 0, 24, 11], fill=(0, 0, 0))
    draw.text((2, 0), str(number), fill=(255, 255, 0))
    return image


def sorting(kind):
    """How each stem with a guessed mask of this kind is sorted now."""
    state = {s: "kept" for s in common.read_list(f"kept_{kind}.txt")}
    state.update((s, "empty") for s in common.read_list(f"empty_{kind}.txt"))
    return state


def write_sheets(cache, indices, kind, state, out):
    per_sheet = COLUMNS * ROWS
    names = []
    for start in range(0, len(indices), per_sheet):
        sheet = Image.new("RGB", (COLUMNS * TILE, ROWS * TILE))
        for k, i in enumerate(indices[start:start + per_sheet]):
            group = state.get(cache["stem"][i], "rejected")
            t = tile(cache["rgb"][i], cache[kind + "_guess"][i], TINT[kind], start + k, FRAME[group])
            sheet.paste(t, ((k % COLUMNS) * TILE, (k // COLUMNS) * TILE))
        name = os.path.join(out, f"{kind}_{start // per_sheet:02d}.png")
        sheet.save(name)
        names.append(name)
    with open(os.path.join(out, kind + "_index.txt"), "w") as f:
        for number, i in enumerate(indices):
            f.write(f"{number} {cache['stem'][i]} {state.get(cache['stem'][i], 'rejected')}\n")
    return names


def chosen(cache, kind, state, args):
    """Training pictures (not held out, without a hand-drawn mask) that the options select."""
    holdout = set(common.read_list("holdout.txt"))
    picked = []
    for i, stem in enumerate(cache["stem"]):
        if stem in holdout or cache["has_" + kind + "_hand"][i]:
            continue
        if args.sorted and state.get(stem, "rejected") != args.sorted:
            continue
        share = (cache[kind + "_guess"][i] > 127).mean()
        if args.marked is not None and (share < args.marked if args.marked > 0 else share > 0):
            continue
        picked.append(i)
    return picked


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--out", required=True)
    parser.add_argument("--kind", choices=TINT, action="append",
                        help="which masks (default: both)")
    parser.add_argument("--sorted", choices=FRAME, help="only the pictures sorted so")
    parser.add_argument("--marked", type=float,
                        help="only masks marking at least this share of the frame (0: none)")
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    cache = common.build_cache(args.data, args.cache)
    for kind in args.kind or list(TINT):
        state = sorting(kind)
        for name in write_sheets(cache, chosen(cache, kind, state, args), kind, state, args.out):
            print(name)


if __name__ == "__main__":
    main()
