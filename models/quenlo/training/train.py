"""Trains the denoiser blind: no noise level goes in, and batches mix single
frames and merges over a range of gains.

    python3 train.py --cache DIR --out CKPT --minutes M [--init CKPT or .weights] [--resume]
                     [--gain-min 1 --gain-max 80] [--lr 3e-3] [--curriculum 0.5]
                     [--zero-fill 0] [--warmup 0] [--high-gain-share 0 --high-gain-min 16]
                     [--average DECAY] [--residual3 N] [--uneven-share 0 [--uneven-of-merges]]
                     [--lamp-share 0] [--agree 0] [--branches 0] [--threads 3]

A training sample is a crop of a photograph, flipped and turned at random,
optionally halved in size (which gives each quad its own clean colours),
turned back into camera colours (divided by white-balance gains) or left
balanced, exposed so that white lands between 2% and 120% of full scale, and
mosaicked into four quad planes. Noise is the sensor's at a gain drawn
log-uniformly, averaged over 1 to 16 frames. A curriculum over the first half
of the run starts on single frames at gains of 8 and more and widens to the
full range with 40% merges. The loss is the logarithm of the sample's squared
error in linear light over that of its noisy input (each plus one squared
10-bit code), so noise levels count alike; the learning rate follows a cosine
over the time budget, counted only while steps run, after a linear warm-up of
--warmup minutes (a run continuing from stored weights starts Adam afresh).
With --high-gain-share, that share of the samples draws its gain log-uniform
from --high-gain-min up instead, for the noisiest frames are the ones where
a blind network has most to learn. With --zero-fill, that
share of the samples keeps only a random top-left part of the crop and zeros
the rest, as the library fills a tile around a frame smaller than one tile;
only the picture counts in their loss.

With --uneven-share, that share of the samples is a merge of 4 to 16 frames whose noise is uneven
inside the crop, as a burst merge leaves it around motion: in one or two discs or ellipses the other
frames were rejected, so only the reference frame (or little more) counts there, and the weight of the
other frames climbs back to full over a soft edge of up to ten quads, in blocks of 2 x 2 quads as the
merge weighs them or smoothly. A merge whose reference weighs 1 and its n - 1 other frames a each has
the noise of (1 + (n - 1) a)^2 / (1 + (n - 1) a^2) frames; where only the reference counts the
samples are its 10-bit codes. With --uneven-of-merges the share is taken of the merges alone, so
that single frames keep their share of the mix.

With --lamp-share, that share of the samples is a night shot: the picture raised to a power of 1 to 3
(most of it dark, its brightest parts standing out), half of the time with its colours exchanged,
exposed so that white lands between 0.5% and 40% of full scale, and in three of four of them one to
four lamps of any tint added whose cores clip and whose glow falls off over several of their radii.
Clipped cores look noise-free to a blind network and a dark surround looks quiet; these samples
teach it that neither tells the noise of what lies beside them.

The library fills a tile past the frame's right and bottom edges with zeros on one road and with
the frame's mirror image on another, and the two should agree but near those edges. With --agree,
every cut sample of --zero-fill goes into the network a second time with its picture mirrored past
the cut, and the log of the squared difference of the two results, more than 32 quads inside the
picture, over the noisy input's error there, is added to the loss with that weight.

A checkpoint is written every two minutes and at the end, with the optimiser's state and the
time spent; `--resume` goes on from the checkpoint at --out where it stopped, on the same
schedule, so a stopped run loses at most two minutes. With --average the checkpoint also holds a
running average of the weights with that decay per step, which evaluation and export then take:
it is what the weights wander around at a rate that is still high.

With --residual3 the network gains that many residual convolutions at its deepest level (1/8 of
the tile, where a weight costs the fewest operations). Grown from --init, they start at zero, so
the run begins from exactly what the stored network computes; a resumed run takes their number
from its checkpoint.

With --branches K every 3 x 3 convolution trains with linear branches beside it: a 1 x 1
convolution and a 1 x 1 expansion to K times the wider of its channel counts followed by a 3 x 3
convolution back, each with its own bias and the convolution's stride. Their sum is one 3 x 3
convolution again, which is what each step computes with and what the running average keeps, so
the network that is evaluated and exported has the same graph, weights and operations; only
training has more parameters. The branches' last factors start at zero, and the run checks that
it first computes what --init does. Check the fold with check_fold.py.
"""

import argparse
import copy
import math
import os
import time

import numpy as np
import torch

from common import (Denoiser, add_sensor_noise, decode, encode, flops_per_tile, load_checkpoint, load_exported, mosaic,
                    parameter_count, plain_state, residual3_in)

MERGES = torch.tensor([2.0, 3.0, 4.0, 6.0, 8.0, 12.0, 16.0])
# One squared 10-bit code, in squared full scales: errors far below it count
# little, so nearly clean merges do not pin the network to the identity.
EPS = (1.0 / 1023.0) ** 2


class Synth:
    def __init__(self, images, patch, gain_min, gain_max, seed, curriculum, zero_fill=0.0, high_share=0.0,
                 high_min=16.0, uneven_share=0.0, uneven_of_merges=False, lamp_share=0.0):
        self.images = images
        self.lamp_share = lamp_share
        self.uneven_share = uneven_share
        self.uneven_of_merges = uneven_of_merges
        self.high_share = high_share
        self.log_high_min = math.log(max(high_min, gain_min))
        self.curriculum = curriculum
        self.zero_fill = zero_fill
        self.patch = patch
        self.log_gain = (math.log(gain_min), math.log(gain_max))
        self.rng = np.random.default_rng(seed)
        self.gen = torch.Generator().manual_seed(seed)

    def crop(self):
        """A linear RGB crop of 2 x patch pixels a side."""
        side = 2 * self.patch
        while True:
            img = self.images[self.rng.integers(len(self.images))]
            halve = self.rng.random() < 0.35 and min(img.shape[:2]) >= 2 * side
            need = 2 * side if halve else side
            if min(img.shape[:2]) >= need:
                break
        y = self.rng.integers(img.shape[0] - need + 1)
        x = self.rng.integers(img.shape[1] - need + 1)
        c = torch.from_numpy(img[y : y + need, x : x + need].astype(np.float32)).permute(2, 0, 1)
        if halve:
            c = torch.nn.functional.avg_pool2d(c[None], 2)[0]
        c = torch.rot90(c, int(self.rng.integers(4)), (1, 2))
        if self.rng.random() < 0.5:
            c = c.flip(2)
        return c

    def camera_colours(self, rgb):
        if self.rng.random() < 0.6:
            red, blue = self.rng.uniform(1.5, 2.6), self.rng.uniform(1.2, 2.2)
            rgb = rgb * torch.tensor([1.0 / red, 1.0, 1.0 / blue])[:, None, None]
        return rgb

    def batch(self, size, progress):
        """A batch for the point `progress` (0 to 1) of the run. The first
        `curriculum` of the run widens from single frames at gains of 8 and
        more, where denoising is learnt fastest, to the full blind mix."""
        ramp = min(1.0, progress / self.curriculum) if self.curriculum > 0 else 1.0
        clean = []
        for _ in range(size):
            rgb = self.camera_colours(self.crop())
            if self.lamp_share > 0 and self.rng.random() < self.lamp_share:
                # A night shot: the picture's contrast raised, so that most of it is dark and
                # only its brightest parts stand out, exposed darkly, and most often lamps in it.
                white = math.exp(self.rng.uniform(math.log(0.005), math.log(0.4)))
                rgb = rgb.clamp(min=0.0) ** self.rng.uniform(1.0, 3.0) * white
                if self.rng.random() < 0.5:  # lights at night come in any colour
                    rgb = rgb[torch.from_numpy(self.rng.permutation(3))]
                if self.rng.random() < 0.75:
                    rgb = rgb + self.lamps()
            else:
                white = math.exp(self.rng.uniform(math.log(0.02), math.log(1.2)))
                rgb = rgb * white
            clean.append(mosaic(rgb).clamp(0.0, 1.0))
        clean = torch.stack(clean)
        low = max(self.log_gain[0], (1.0 - ramp) * math.log(8.0))
        log_gain = torch.empty(size).uniform_(low, self.log_gain[1], generator=self.gen)
        if self.high_share > 0:  # drawn only then, so that runs without it repeat the earlier ones
            high = torch.empty(size).uniform_(max(low, self.log_high_min), self.log_gain[1], generator=self.gen)
            log_gain = torch.where(torch.rand(size, generator=self.gen) < self.high_share, high, log_gain)
        gain = torch.exp(log_gain)
        frames = torch.where(
            torch.rand(size, generator=self.gen) < 1.0 - 0.4 * ramp,
            torch.ones(size),
            MERGES[torch.randint(len(MERGES), (size,), generator=self.gen)],
        )
        shape = (size, 1, 1, 1)
        frames = frames.view(shape)
        if self.uneven_share > 0:  # drawn only then, so that runs without it repeat the earlier ones
            frames = frames.expand(size, 1, self.patch, self.patch).clone()
            for i in range(size):
                drawn = self.rng.random() < self.uneven_share
                if drawn and (not self.uneven_of_merges or frames[i, 0, 0, 0] > 1):
                    frames[i, 0] = self.uneven_frames()
        noisy = add_sensor_noise(clean, gain.view(shape), frames, self.gen)
        return clean, noisy, self.picture_masks(size)

    def lamps(self):
        """Light of one to four lamps on a crop (3 x 2 patch x 2 patch, on the raw full scale):
        a core far above full scale, so that it clips, falling off over a glow that spans several
        times its radius, in any tint."""
        side = 2 * self.patch
        y, x = torch.meshgrid(torch.arange(side, dtype=torch.float32) + 0.5,
                              torch.arange(side, dtype=torch.float32) + 0.5, indexing="ij")
        light = torch.zeros(3, side, side)
        for _ in range(int(self.rng.integers(1, 5))):
            cy, cx = self.rng.uniform(-0.1 * side, 1.1 * side, size=2)
            radius = math.exp(self.rng.uniform(math.log(1.5), math.log(side / 12)))
            peak = math.exp(self.rng.uniform(math.log(1.5), math.log(20.0)))
            power = self.rng.uniform(1.0, 2.5)
            halo = self.rng.uniform(0.0, 0.04)
            q2 = ((y - cy) ** 2 + (x - cx) ** 2) / (radius * radius)
            profile = (1.0 + q2) ** -power + halo / (1.0 + q2 / 16.0)
            tint = torch.from_numpy(self.rng.uniform(0.1, 1.0, size=3).astype(np.float32))
            light += peak * profile * (tint / tint.max())[:, None, None]
        return light

    def uneven_frames(self):
        """Frames merged at each quad of a crop (patch x patch) where a merge rejected the other
        frames around moving things: full weight outside one or two elliptic regions, little or
        none inside, a soft edge between."""
        p = self.patch
        y, x = torch.meshgrid(torch.arange(p, dtype=torch.float32) + 0.5, torch.arange(p, dtype=torch.float32) + 0.5,
                              indexing="ij")
        width = self.rng.uniform(0.0, 10.0)  # quads from no weight to full weight
        outside = torch.ones(p, p)
        for _ in range(1 if self.rng.random() < 0.7 else 2):
            cy, cx = self.rng.uniform(0, p, size=2)
            ry, rx = self.rng.uniform(p / 16, p / 3, size=2)
            turn = self.rng.uniform(0, math.pi)
            u = ((x - cx) * math.cos(turn) + (y - cy) * math.sin(turn)) / rx
            v = (-(x - cx) * math.sin(turn) + (y - cy) * math.cos(turn)) / ry
            # Roughly the distance in quads outside the ellipse's edge.
            dist = (torch.sqrt(u * u + v * v) - 1.0) * min(rx, ry)
            ramp = (dist / width).clamp(0.0, 1.0) if width > 0.5 else (dist > 0).float()
            outside = torch.minimum(outside, ramp)
        if self.rng.random() < 0.5:  # the merge's blocks of 2 x 2 quads
            outside = torch.nn.functional.avg_pool2d(outside[None, None], 2)[0, 0]
            outside = outside.repeat_interleave(2, 0).repeat_interleave(2, 1)[:p, :p]
        n = float(MERGES[2:][self.rng.integers(len(MERGES) - 2)])
        inside = 0.0 if self.rng.random() < 0.6 else self.rng.uniform(0.0, 0.15)
        a = inside + (1.0 - inside) * outside
        return (1.0 + (n - 1.0) * a) ** 2 / (1.0 + (n - 1.0) * a * a)

    def picture_masks(self, size):
        """Where each sample holds picture (1) rather than the zeros that fill the rest of a
        tile around a frame smaller than one tile (the frame at its top left). A share
        `zero_fill` of the samples keeps only a random top-left part."""
        mask = torch.ones(size, 1, self.patch, self.patch)
        for i in range(size):
            if self.rng.random() < self.zero_fill:
                h, w = self.rng.integers(self.patch // 4, self.patch + 1, size=2)
                if self.rng.random() < 0.3:
                    h = self.patch  # a frame cut at one side only
                elif self.rng.random() < 0.3:
                    w = self.patch
                mask[i, :, h:, :] = 0.0
                mask[i, :, :, w:] = 0.0
        return mask


def log_ratio_loss(net, clean, noisy, mask, agree=0.0):
    """The zero-filled part of a sample goes into the network, but only the picture counts.

    With `agree`, the cut samples go in a second time with their picture mirrored past its cut
    edges in place of the zeros, and the log of the squared difference of the two results, more
    than `AGREE_REACH` quads inside the picture, over the noisy input's error there, is added with
    that weight: what lies past a frame's edge should not change the result far inside it."""
    out = decode(net(encode(noisy * mask)))
    count = mask.sum(dim=(1, 2, 3)) * clean.shape[1]
    err = ((out - clean).pow(2) * mask).sum(dim=(1, 2, 3)) / count
    ref = ((noisy - clean).pow(2) * mask).sum(dim=(1, 2, 3)) / count
    loss = (torch.log(err + EPS) - torch.log(ref + EPS)).mean()
    if agree > 0:
        far = far_inside(mask)
        cut = far.sum(dim=(1, 2, 3)) > 0
        if cut.any():
            far, idx = far[cut], cut.nonzero()[:, 0]
            other = decode(net(encode(mirror_fill(noisy[idx], mask[idx]))))
            n = far.sum(dim=(1, 2, 3)) * clean.shape[1]
            diff = ((out[idx] - other).pow(2) * far).sum(dim=(1, 2, 3)) / n
            noise = ((noisy[idx] - clean[idx]).pow(2) * far).sum(dim=(1, 2, 3)) / n
            loss = loss + agree * (torch.log(diff + EPS / 16) - torch.log(noise + EPS)).sum() / len(clean)
    return loss


# Quads from a cut edge beyond which the fill past it should not change the result.
AGREE_REACH = 32


def reflected(n, size):
    """Indices 0 .. size - 1 reflected into [0, n) without repeating the edge."""
    i = torch.arange(size)
    if n == 1:
        return torch.zeros(size, dtype=torch.long)
    period = 2 * (n - 1)
    i = i % period
    return torch.where(i < n, i, period - i)


def picture_size(mask):
    return int(mask[0, :, 0].sum()), int(mask[0, 0, :].sum())


def mirror_fill(noisy, mask):
    """Each sample's picture (its top-left part) mirrored past its cut edges."""
    out = noisy.clone()
    for i in range(len(noisy)):
        h, w = picture_size(mask[i])
        out[i] = noisy[i][:, reflected(h, noisy.shape[2])][:, :, reflected(w, noisy.shape[3])]
    return out


def far_inside(mask):
    """The part of each cut sample's picture more than AGREE_REACH quads from its cut edges."""
    far = torch.zeros_like(mask)
    side = mask.shape[2]
    for i in range(len(mask)):
        h, w = picture_size(mask[i])
        if h == side and w == side:
            continue
        fh = h if h == side else h - AGREE_REACH
        fw = w if w == side else w - AGREE_REACH
        if fh > 0 and fw > 0:
            far[i, :, :fh, :fw] = 1.0
    return far


def plain_copy(net):
    """A copy of the network without its linear branches, folded into its convolutions: what
    the running average keeps, so that it is the network the library runs."""
    if net.branches is None:
        return copy.deepcopy(net)
    plain = Denoiser(widths=net.widths, residual3=len(net.r3))
    plain.load_state_dict(plain_state(net.state_dict()))
    return plain


def check_branches_start(net, init, synth):
    """A network given linear branches must first compute what it computed without them."""
    plain = Denoiser(widths=net.widths, residual3=len(net.r3))
    if init and init.endswith(".weights"):
        load_exported(plain, init)
    elif init:
        load_checkpoint(plain, init, key="net")
    else:
        plain.load_state_dict(plain_state(net.state_dict()))
    _, noisy, _ = synth.batch(2, 1.0)
    with torch.no_grad():
        a, b = net(encode(noisy)), plain(encode(noisy))
    err = float((a - b).abs().max())
    print(f"branches at their start: largest difference {err:.1e}", flush=True)
    assert err < 1e-6, "the branches do not start at zero"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--cache", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--minutes", type=float, required=True)
    ap.add_argument("--init")
    ap.add_argument("--gain-min", type=float, default=1.0)
    ap.add_argument("--gain-max", type=float, default=80.0)
    ap.add_argument("--lr", type=float, default=3e-3)
    ap.add_argument("--patch", type=int, default=64)
    ap.add_argument("--batch", type=int, default=12)
    ap.add_argument("--seed", type=int, default=1)
    ap.add_argument("--curriculum", type=float, default=0.5, help="share of the run that widens the mix")
    ap.add_argument("--zero-fill", type=float, default=0.0, help="share of samples in a zero-filled tile")
    ap.add_argument("--warmup", type=float, default=0.0, help="minutes of linear warm-up of the rate")
    ap.add_argument("--high-gain-share", type=float, default=0.0, help="share of samples at the highest gains")
    ap.add_argument("--high-gain-min", type=float, default=16.0, help="lowest gain of those samples")
    ap.add_argument("--uneven-share", type=float, default=0.0,
                    help="share of samples merged with uneven noise, as around motion")
    ap.add_argument("--uneven-of-merges", action="store_true",
                    help="take the uneven share of the merges only, not of the single frames")
    ap.add_argument("--lamp-share", type=float, default=0.0,
                    help="share of samples exposed darkly with bright lamps added")
    ap.add_argument("--agree", type=float, default=0.0,
                    help="weight of the cut samples' agreement with their picture mirrored past the cut")
    ap.add_argument("--resume", action="store_true", help="go on from the checkpoint at --out")
    ap.add_argument("--average", type=float, default=0.0, help="decay of a running average of the weights")
    ap.add_argument("--residual3", type=int, default=0,
                    help="residual convolutions at the deepest level; more than --init holds grows it")
    ap.add_argument("--branches", type=int, default=0,
                    help="train every 3 x 3 convolution with linear branches this many times as wide beside it")
    ap.add_argument("--threads", type=int, default=3)
    args = ap.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)

    data = np.load(f"{args.cache}/train.npz")
    images = [data[k] for k in sorted(data.files)]
    synth = Synth(images, args.patch, args.gain_min, args.gain_max, args.seed, args.curriculum, args.zero_fill,
                  args.high_gain_share, args.high_gain_min, args.uneven_share, args.uneven_of_merges,
                  args.lamp_share)
    residual3 = args.residual3
    if args.resume and os.path.exists(args.out):
        residual3 = residual3_in(args.out)
    net = Denoiser(residual3=residual3, branches=args.branches)
    if args.init and args.init.endswith(".weights"):
        load_exported(net, args.init)
    elif args.init:
        load_checkpoint(net, args.init, key="net")
    print(f"{parameter_count(net)} weights, {flops_per_tile(net) / 1e9:.2f} GFLOP a 512 x 512 tile", flush=True)
    if args.branches and not args.resume:
        check_branches_start(net, args.init, synth)
    opt = torch.optim.Adam(net.parameters(), lr=args.lr)
    average = None

    # Time counts only while steps run, so a paused run keeps its schedule.
    budget = args.minutes * 60.0
    elapsed, since_save, tick = 0.0, 0.0, time.time()
    step, running = 0, 0.0
    if args.resume and os.path.exists(args.out):
        state = torch.load(args.out)
        net.load_state_dict(state["net"])
        if "opt" in state:
            opt.load_state_dict(state["opt"])
        step, elapsed = state["step"], state.get("elapsed", 0.0)
        if args.average > 0:
            average = plain_copy(net)
            if "average" in state:
                average.load_state_dict(state["average"])
        print(f"resumed at step {step}, {elapsed / 60:.1f} min", flush=True)

    if args.average > 0 and average is None:
        average = plain_copy(net)

    def checkpoint():
        state = {"net": net.state_dict(), "opt": opt.state_dict(), "step": step, "elapsed": elapsed,
                 "args": vars(args)}
        if average is not None:
            state["average"] = average.state_dict()
        torch.save(state, args.out + ".part")
        os.replace(args.out + ".part", args.out)
    while elapsed < budget:
        now = time.time()
        elapsed += min(now - tick, 5.0)
        since_save += min(now - tick, 5.0)
        tick = now
        warm = args.warmup * 60.0
        if elapsed < warm:
            lr = args.lr * max(elapsed, 1.0) / warm
        else:
            lr = 1e-5 + 0.5 * (args.lr - 1e-5) * (1.0 + math.cos(math.pi * (elapsed - warm) / (budget - warm)))
        for g in opt.param_groups:
            g["lr"] = lr
        clean, noisy, mask = synth.batch(args.batch, elapsed / budget)
        loss = log_ratio_loss(net, clean, noisy, mask, args.agree)
        opt.zero_grad()
        loss.backward()
        torch.nn.utils.clip_grad_norm_(net.parameters(), 1.0)
        opt.step()
        if average is not None and net.branches is not None:
            with torch.no_grad():
                folded = plain_state(net.state_dict())
                for name, a in average.named_parameters():
                    a.mul_(args.average).add_(folded[name], alpha=1.0 - args.average)
        elif average is not None:
            with torch.no_grad():
                for a, p in zip(average.parameters(), net.parameters()):
                    a.mul_(args.average).add_(p, alpha=1.0 - args.average)
        step += 1
        running = 0.98 * running + 0.02 * loss.item() if step > 1 else loss.item()
        if step % 50 == 0:
            db = -10.0 * running / math.log(10.0)
            print(f"step {step} t {elapsed / 60:.1f} min lr {lr:.2e} loss {running:.4f} ({db:.2f} dB)", flush=True)
        if since_save > 120:
            checkpoint()
            since_save = 0.0
    checkpoint()
    print(f"done: {step} steps", flush=True)


if __name__ == "__main__":
    main()
