"""Measures a trained denoiser, and a bilateral filter tuned to each gain, on
photographs that training never saw.

    python3 evaluate.py --photos DIR [--weights CKPT or .weights...] [--bilateral]

Each photograph becomes one raw frame: linear RGB mosaicked into quads, white
at 0.3 of full scale, the sensor's noise of one 10-bit frame at the gain,
promoted to 14 bits, or of a six-frame merge kept at 14 bits. The frame then takes the library's road: the 14-bit
forward table, one zero-filled 512 x 512 tile, the network, the stored dither
of half an 8-bit step, and the 16-bit inverse table back to 14 bits. The gain
in dB is the noisy frame's squared error over the result's, pooled over all
photographs; the mean shift is that of the result against the clean frame.
"""

import argparse
import glob
import itertools
import json
import math
import os

import numpy as np
import torch
import torch.nn.functional as F
from PIL import Image

from common import FULL_SCALE_10, LibraryCoding, add_sensor_noise, mosaic, srgb_to_linear, stored_network

# (gain, frames merged): the single frames the targets name, and six-frame
# merges at the same gains, the nearly clean one of which the network must
# not make worse.
CASES = ((4, 1), (16, 1), (64, 1), (4, 6), (16, 6), (64, 6))
WHITE = 0.3
TILE = 512
DITHER = 0.001961
# 10-bit codes promoted to the library's 14 bits.
PROMOTE = 16.0


def load_scenes(folder):
    """Clean raw planes (N, 4, H, W) on the full scale."""
    paths = sorted(glob.glob(os.path.join(folder, "*.jpg")) + glob.glob(os.path.join(folder, "*.png")))
    rgb = [torch.from_numpy(srgb_to_linear(np.asarray(Image.open(p).convert("RGB")))).permute(2, 0, 1) for p in paths]
    return torch.stack([mosaic(c) for c in rgb]) * WHITE, [os.path.basename(p) for p in paths]


def noisy_frames(clean, gain, frames, seed):
    g = torch.Generator().manual_seed(seed)
    raw = add_sensor_noise(clean, torch.tensor(float(gain)), torch.tensor(float(frames)), g)
    return torch.round(raw * FULL_SCALE_10 * PROMOTE).to(torch.int64)


def dither_pattern(seed=7):
    rng = np.random.default_rng(seed)
    return rng.uniform(-DITHER, DITHER, size=(TILE, TILE)).astype(np.float32)


def run_network(net, frames14, coding, dither):
    """The library's road for frames smaller than one tile."""
    n, c, h, w = frames14.shape
    x = np.zeros((n, c, TILE, TILE), np.float32)
    x[:, :, :h, :w] = coding.to_network(frames14.numpy())
    with torch.no_grad():
        y = torch.cat([net(torch.from_numpy(x[i : i + 5])) for i in range(0, n, 5)]).numpy()
    return coding.from_network(y, dither[None, None]).astype(np.int64)[:, :, :h, :w]


def bilateral(frames14, coding, sigma_s, sigma_r):
    """Bilateral filter of each plane in the network's gamma coding, with the
    range weight taken over the four planes of a quad together."""
    x = torch.from_numpy(coding.to_network(frames14.numpy()))
    r = max(1, math.ceil(2 * sigma_s))
    pad = F.pad(x, (r, r, r, r), mode="reflect")
    h, w = x.shape[-2:]
    num = torch.zeros_like(x)
    den = torch.zeros_like(x[:, :1])
    for dy, dx in itertools.product(range(-r, r + 1), repeat=2):
        s = pad[:, :, r + dy : r + dy + h, r + dx : r + dx + w]
        wgt = math.exp(-(dy * dy + dx * dx) / (2 * sigma_s**2)) * torch.exp(
            -(s - x).pow(2).sum(1, keepdim=True) / (4 * 2 * sigma_r**2)
        )
        num += wgt * s
        den += wgt
    return coding.from_network((num / den).numpy()).astype(np.int64)


def score(result, frames14, clean14):
    err = float(((result - clean14) ** 2).mean())
    ref = float(((frames14 - clean14) ** 2).mean())
    per_image = 10 * np.log10(((frames14 - clean14) ** 2).mean(axis=(1, 2, 3)) / ((result - clean14) ** 2).mean(axis=(1, 2, 3)))
    shift = float(result.mean() / clean14.mean() - 1.0)
    worst = float(np.abs(result.mean(axis=(1, 2, 3)) / clean14.mean(axis=(1, 2, 3)) - 1.0).max())
    return {"db": 10 * math.log10(ref / err), "db_per_image_mean": float(per_image.mean()),
            "db_per_image_min": float(per_image.min()), "mean_shift": shift, "worst_image_shift": worst}


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--photos", required=True)
    ap.add_argument("--weights", nargs="*", default=[])
    ap.add_argument("--bilateral", action="store_true")
    ap.add_argument("--json")
    ap.add_argument("--cases", type=int, nargs="*", help="indices into CASES")
    args = ap.parse_args()
    torch.set_num_threads(2)
    clean, _ = load_scenes(args.photos)
    clean14 = (clean * FULL_SCALE_10 * PROMOTE).double().numpy()
    coding = LibraryCoding()
    dither = dither_pattern()
    report = {}
    for gain, frames in [CASES[i] for i in args.cases] if args.cases else CASES:
        frames14 = noisy_frames(clean, gain, frames, seed=gain + 100 * frames)
        row = {}
        for path in args.weights:
            net = stored_network(path)
            net.eval()
            row[os.path.basename(path)] = score(run_network(net, frames14, coding, dither), frames14.numpy(), clean14)
        if args.bilateral and frames == 1:
            # Tuned on every fourth photograph, then measured on all of them.
            tune = slice(0, None, 4)
            best = None
            for ss, sr in itertools.product((1.0, 1.6, 2.4), (0.015, 0.025, 0.04, 0.06, 0.09)):
                s = score(bilateral(frames14[tune], coding, ss, sr), frames14[tune].numpy(), clean14[tune])
                if best is None or s["db"] > best[0]:
                    best = (s["db"], ss, sr)
            _, ss, sr = best
            row["bilateral"] = dict(score(bilateral(frames14, coding, ss, sr), frames14.numpy(), clean14),
                                    sigma_s=ss, sigma_r=sr)
        report[f"gain {gain}, {frames} frame(s)"] = row
        for name, s in row.items():
            extra = f" sigma_s {s['sigma_s']} sigma_r {s['sigma_r']}" if "sigma_s" in s else ""
            print(f"gain {gain:2d} x{frames} {name:24s} {s['db']:6.2f} dB (per image mean {s['db_per_image_mean']:.2f}, "
                  f"min {s['db_per_image_min']:.2f}) mean shift {100 * s['mean_shift']:+.3f}% "
                  f"(worst image {100 * s['worst_image_shift']:.3f}%){extra}", flush=True)
    if args.json:
        with open(args.json, "w") as f:
            json.dump(report, f, indent=1)


if __name__ == "__main__":
    main()
