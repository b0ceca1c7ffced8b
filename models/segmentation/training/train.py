"""Trains the portrait or the scene network for a given number of minutes.

    train.py portrait|scene --data DIR --cache DIR --minutes M [--threads N] [--resume] [--lr R]
             [--average DECAY]

The learning rate follows a cosine over the time given, so a run ends annealed whenever it is
told to end. `--resume` goes on from the stored weights; `--average` stores a running average
of the weights instead of the last ones. A checkpoint is written to the cache folder every few minutes and at the end.
"""

import argparse
import copy
import os
import time

import numpy as np
import torch
import torch.nn.functional as F

import augment
import common
import graph


class Pools:
    """Which pictures, with which masks, each network learns from."""

    def __init__(self, cache):
        self.c = cache
        stems = list(cache["stem"])
        holdout = set(common.read_list("holdout.txt"))
        kept_person = set(common.read_list("kept_person.txt"))
        kept_sky = set(common.read_list("kept_sky.txt"))
        self.person, self.sky = {}, {}
        for i, stem in enumerate(stems):
            if stem in holdout:
                continue
            if cache["has_person_hand"][i]:
                self.person[i] = cache["person_hand"][i]
            elif stem in kept_person:
                self.person[i] = cache["person_guess"][i]
            if cache["has_sky_hand"][i]:
                self.sky[i] = cache["sky_hand"][i]
            elif stem in kept_sky:
                self.sky[i] = cache["sky_guess"][i]
        self.person_donors = [i for i, m in self.person.items() if (m > 127).mean() > 0.03]
        self.sky_donors = [i for i, m in self.sky.items() if (m > 127).mean() > 0.15]
        # Hand-drawn masks are the surest: they come up twice as often.
        self.person_ids = list(self.person) + [i for i in self.person if cache["has_person_hand"][i]]
        self.sky_ids = list(self.sky) + [i for i in self.sky if cache["has_sky_hand"][i]]


def portrait_sample(rng, pools, size):
    c = pools.c
    i = pools.person_ids[rng.integers(len(pools.person_ids))]
    rgb, mask = c["rgb"][i], pools.person[i]
    if rng.random() < 0.5:
        d = pools.person_donors[rng.integers(len(pools.person_donors))]
        rgb, mask = augment.paste_person(rng, rgb, mask, c["rgb"][d], pools.person[d])
    rgb, mask = augment.crop(rng, [rgb, mask], size, 0.6)
    rgb = augment.photometric(rng, rgb, 0.65)
    return rgb[..., ::-1].astype(np.float32).transpose(2, 0, 1), (mask > 127).astype(np.int64)


def scene_sample(rng, pools, size):
    c = pools.c
    i = pools.sky_ids[rng.integers(len(pools.sky_ids))]
    rgb, sky = c["rgb"][i], pools.sky[i]
    if rng.random() < 0.4:
        d = pools.sky_donors[rng.integers(len(pools.sky_donors))]
        rgb = augment.replace_sky(rng, rgb, sky, c["rgb"][d], pools.sky[d])
    if rng.random() < 0.2:
        d = pools.person_donors[rng.integers(len(pools.person_donors))]
        rgb, person = augment.paste_person(rng, rgb, np.zeros_like(sky), c["rgb"][d], pools.person[d])
        sky = np.where(person > 127, 0, sky).astype(np.uint8)
    rgb, sky = augment.crop(rng, [rgb, sky], size, 0.6)
    rgb = augment.photometric(rng, rgb, 0.65)
    return common.scene_input(rgb), (sky > 127).astype(np.int64)


TASKS = {
    "portrait": (graph.portrait_layers, portrait_sample, (288, 352, 416)),
    "scene": (graph.scene_layers, scene_sample, (320, 384)),
}


def loss_of(logits, target):
    ce = F.cross_entropy(logits, target)
    p = F.softmax(logits, dim=1)[:, 1]
    t = (target == 1).float()
    dice = 1 - (2 * (p * t).sum() + 1) / (p.sum() + t.sum() + 1)
    return ce + 0.5 * dice


def save(net, path):
    torch.save(net.state_dict(), path + ".part")
    os.replace(path + ".part", path)


def run(net, pools, make_sample, sizes, args, rng, checkpoint, average=None):
    """Trains for args.minutes on a cosine from args.lr; stores `average` (a running average of
    the weights with decay args.average) when given, else the last weights."""
    params = [p for p in net.parameters() if p.requires_grad]
    optimiser = torch.optim.AdamW(params, lr=args.lr, weight_decay=1e-4)
    print(f"{len(params)} trainable tensors, {sum(p.numel() for p in params)} parameters, "
          f"{len(pools.person_ids)} person and {len(pools.sky_ids)} sky draws", flush=True)
    stored = average if average is not None else net
    start = time.time()
    budget = args.minutes * 60
    last_save, step, running = start, 0, None
    while True:
        elapsed = time.time() - start
        if elapsed >= budget:
            break
        lr = args.lr * (0.02 + 0.98 * 0.5 * (1 + np.cos(np.pi * elapsed / budget)))
        for group in optimiser.param_groups:
            group["lr"] = lr
        size = sizes[rng.integers(len(sizes))]
        samples = [make_sample(rng, pools, size) for _ in range(args.batch)]
        x = torch.from_numpy(np.stack([s[0] for s in samples]))
        y = torch.from_numpy(np.stack([s[1] for s in samples]))
        loss = loss_of(net(x, logits=True), y)
        optimiser.zero_grad()
        loss.backward()
        optimiser.step()
        if average is not None:
            with torch.no_grad():
                for a, b in zip(average.state_dict().values(), net.state_dict().values()):
                    if a.dtype.is_floating_point:
                        a.mul_(args.average).add_(b, alpha=1 - args.average)
                    else:
                        a.copy_(b)
        running = loss.item() if running is None else 0.98 * running + 0.02 * loss.item()
        step += 1
        if step % 50 == 0:
            print(f"step {step} {elapsed / 60:.1f} min lr {lr:.5f} loss {running:.4f}", flush=True)
        if time.time() - last_save > 180:
            save(stored, checkpoint)
            last_save = time.time()
    save(stored, checkpoint)
    print(f"done after {step} steps", flush=True)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("task", choices=TASKS)
    parser.add_argument("--data", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--minutes", type=float, required=True)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--batch", type=int, default=12)
    parser.add_argument("--lr", type=float, default=3e-3)
    parser.add_argument("--resume", action="store_true")
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--average", type=float, default=0.0,
                        help="keep and store an exponential average of the weights with this decay")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)

    make_layers, make_sample, sizes = TASKS[args.task]
    pools = Pools(common.build_cache(args.data, args.cache))
    net = graph.GraphNet(make_layers())
    checkpoint = os.path.join(args.cache, f"{args.task}.pt")
    if args.resume and os.path.exists(checkpoint):
        net.load_state_dict(torch.load(checkpoint))
    run(net, pools, make_sample, sizes, args, rng, checkpoint,
        copy.deepcopy(net) if args.average > 0 else None)


if __name__ == "__main__":
    main()
