"""Decodes the training photographs once into linear RGB and caches them.

    python3 prepare.py --cache DIR PHOTO_DIR...

Writes DIR/train.npz (one float16 array per photograph, H x W x 3). Grey
photographs are spread to three equal channels.
"""

import argparse
import glob
import os

import numpy as np
from PIL import Image

from common import srgb_to_linear


def load_linear(path):
    with Image.open(path) as im:
        return srgb_to_linear(np.asarray(im.convert("RGB"))).astype(np.float16)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("dirs", nargs="+")
    args = ap.parse_args()
    paths = sorted(p for d in args.dirs for p in glob.glob(os.path.join(d, "*.jpg")) + glob.glob(os.path.join(d, "*.png")))
    os.makedirs(args.cache, exist_ok=True)
    images = {os.path.basename(os.path.dirname(p)) + "/" + os.path.basename(p): load_linear(p) for p in paths}
    np.savez(os.path.join(args.cache, "train.npz"), **images)
    print(f"{len(images)} photographs, {sum(a.size for a in images.values()) / 3e6:.1f} Mpx")


if __name__ == "__main__":
    main()
