"""Contact sheets of the guessed masks, for sorting them by eye.

    sheets.py --data DIR --cache DIR --out DIR

Each tile shows a picture with its guessed mask tinted (people red, sky yellow) and a number;
the numbers index the list written beside the sheets, so a kept mask is noted by its stem.
"""

import argparse
import os

import numpy as np
from PIL import Image, ImageDraw

import common

TILE = 128
COLUMNS, ROWS = 8, 6


def tile(rgb, mask, tint, number):
    small = np.asarray(Image.fromarray(rgb).resize((TILE, TILE), Image.BILINEAR)).astype(np.float32)
    m = np.asarray(Image.fromarray(mask).resize((TILE, TILE), Image.NEAREST)) > 127
    small[m] = 0.45 * small[m] + 0.55 * np.array(tint, np.float32)
    image = Image.fromarray(small.astype(np.uint8))
    draw = ImageDraw.Draw(image)
    draw.rectangle([0, 0, 24, 11], fill=(0, 0, 0))
    draw.text((2, 0), str(number), fill=(255, 255, 0))
    return image


def write_sheets(cache, indices, kind, tint, out):
    per_sheet = COLUMNS * ROWS
    names = []
    for start in range(0, len(indices), per_sheet):
        sheet = Image.new("RGB", (COLUMNS * TILE, ROWS * TILE))
        for k, i in enumerate(indices[start:start + per_sheet]):
            t = tile(cache["rgb"][i], cache[kind + "_guess"][i], tint, start + k)
            sheet.paste(t, ((k % COLUMNS) * TILE, (k // COLUMNS) * TILE))
        name = os.path.join(out, f"{kind}_{start // per_sheet:02d}.png")
        sheet.save(name)
        names.append(name)
    with open(os.path.join(out, kind + "_index.txt"), "w") as f:
        for number, i in enumerate(indices):
            f.write(f"{number} {cache['stem'][i]}\n")
    return names


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    os.makedirs(args.out, exist_ok=True)
    cache = common.build_cache(args.data, args.cache)
    holdout = set(common.read_list("holdout.txt"))
    usable = [i for i, s in enumerate(cache["stem"]) if s not in holdout]
    person = [i for i in usable if not cache["has_person_hand"][i]]
    sky = [i for i in usable if not cache["has_sky_hand"][i]]
    for name in write_sheets(cache, person, "person", (255, 0, 0), args.out):
        print(name)
    for name in write_sheets(cache, sky, "sky", (255, 220, 0), args.out):
        print(name)


if __name__ == "__main__":
    main()
