"""Trains the portrait or the scene network for a given number of minutes.

    train.py portrait|portrait_compact|scene --data DIR --cache DIR --minutes M [--threads N] [--resume] [--lr R]
             [--average DECAY]

The learning rate follows a cosine over the time given, so a run ends annealed whenever it is
told to end. `--resume` goes on from the stored weights; `--average` stores a running average
of the weights instead of the last ones. A checkpoint is written to the cache folder every two
minutes and at the end.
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
        # Pictures with no person (sky) at all whose guessed masks are wrong train with an empty
        # mask: they are the hard negatives, what the guesser and the networks mistake for one.
        empty_person = set(common.read_list("empty_person.txt"))
        empty_sky = set(common.read_list("empty_sky.txt"))
        self.person, self.sky = {}, {}
        for i, stem in enumerate(stems):
            if stem in holdout:
                continue
            if cache["has_person_hand"][i]:
                self.person[i] = cache["person_hand"][i]
            elif stem in kept_person:
                self.person[i] = cache["person_guess"][i]
            elif stem in empty_person:
                self.person[i] = np.zeros_like(cache["person_guess"][i])
            if cache["has_sky_hand"][i]:
                self.sky[i] = cache["sky_hand"][i]
            elif stem in kept_sky:
                self.sky[i] = cache["sky_guess"][i]
            elif stem in empty_sky:
                self.sky[i] = np.zeros_like(cache["sky_guess"][i])
        self.person_donors = [i for i, m in self.person.items() if (m > 127).mean() > 0.03]
        self.empty_ids = [i for i, m in self.person.items() if (m > 127).mean() < 0.002]
        self.sky_donors = [i for i, m in self.sky.items() if (m > 127).mean() > 0.15]
        # Dusk and sunset skies, warm or dark, are few and the ones the networks lose at night.
        self.dusk_ids = [i for i, m in self.sky.items() if is_dusk(cache["rgb"][i], m)]
        dusk = set(self.dusk_ids)
        self.dusk_donors = [i for i in self.sky_donors if i in dusk]
        # Sky-free pictures that are easy to mistake: those whose guessed sky was wrong (walls,
        # ceilings, plain backgrounds, the false skies the networks make too) and the hand-labelled
        # ones, mostly rooms.
        self.sky_free_hard = [i for i, m in self.sky.items() if cache["stem"][i] in empty_sky
                              or (cache["has_sky_hand"][i] and not (m > 127).any())]
        # Pale rooms whose guessed sky is rightly empty: their bright gray walls read as overcast.
        rooms = set(common.read_list("sky_free_rooms.txt"))
        self.sky_free_rooms = [i for i, m in self.sky.items() if cache["stem"][i] in rooms
                               and not (m > 127).any()]
        # Pale objects and surfaces whose guessed sky is rightly empty but which the networks mark
        # as sky: plates, tabletops, a mask, courts and water seen from above.
        objects = set(common.read_list("sky_free_objects.txt"))
        self.sky_free_objects = [i for i, m in self.sky.items() if cache["stem"][i] in objects
                                 and not (m > 127).any()]
        # Hand-drawn masks are the surest: they come up twice as often.
        self.person_ids = list(self.person) + [i for i in self.person if cache["has_person_hand"][i]]
        self.sky_ids = list(self.sky) + [i for i in self.sky if cache["has_sky_hand"][i]]


def is_dusk(rgb, sky):
    """Whether a picture's sky, at least 5% of the frame, is warm (more red than blue) or dark."""
    inside = sky > 127
    if inside.mean() < 0.05:
        return False
    r, g, b = rgb[inside].astype(np.float32).mean(0)
    return r - b > 10 or (r + g + b) / 3 < 90


# How portrait samples are made. "plain" is the first recipe; "paste" starts a third of the samples
# from a picture without people, pastes people more often (sometimes two), matches their light to
# the background's, and lights a share of the night copies with a pool of lamp light. "close" is
# "paste" with closer views: crops down to 35% of the side and people up to 1.4 frames tall.
PORTRAIT_RECIPES = {
    "plain": dict(empty=0.0, paste=0.5, second=0.0, heights=(0.3, 1.0), relight=0.0, night=0.65,
                  light_pool=0.0, crop=0.6),
    "paste": dict(empty=0.3, paste=0.5, second=0.3, heights=(0.35, 1.1), relight=0.6, night=0.7,
                  light_pool=0.4, crop=0.6),
    "close": dict(empty=0.3, paste=0.5, second=0.3, heights=(0.35, 1.4), relight=0.6, night=0.7,
                  light_pool=0.4, crop=0.35),
}


def portrait_sample(rng, pools, size, recipe="plain", clean=False):
    """A portrait sample: the network's input and the truth, and with `clean` also the input as it
    was before the night copy was made of it (the same crop and colours)."""
    r, c = PORTRAIT_RECIPES[recipe], pools.c
    if rng.random() < r["empty"]:
        i = pools.empty_ids[rng.integers(len(pools.empty_ids))]
        pastes = 1 + (rng.random() < r["second"])
    else:
        i = pools.person_ids[rng.integers(len(pools.person_ids))]
        pastes = int(rng.random() < r["paste"])
    rgb, mask = c["rgb"][i], pools.person[i]
    for _ in range(pastes):
        d = pools.person_donors[rng.integers(len(pools.person_donors))]
        rgb, mask = augment.paste_person(rng, rgb, mask, c["rgb"][d], pools.person[d], r["heights"],
                                         r["relight"])
    rgb, mask = augment.crop(rng, [rgb, mask], size, r["crop"])
    planes = lambda image: image[..., ::-1].astype(np.float32).transpose(2, 0, 1)
    truth = (mask > 127).astype(np.int64)
    if clean:
        rgb, before = augment.photometric(rng, rgb, r["night"], r["light_pool"], keep_clean=True)
        return planes(rgb), truth, planes(before)
    rgb = augment.photometric(rng, rgb, r["night"], r["light_pool"])
    return planes(rgb), truth


def scene_sample(rng, pools, size, dusk=0.0, hard=0.0, rooms=0.0, objects=0.0, clean=False):
    """A scene sample; a `dusk` share of the pictures, and of the skies put in place of theirs,
    are dusk and sunset skies, a `hard` share of the pictures are the sky-free hard negatives, a
    `rooms` share the pale sky-free rooms and an `objects` share the pale sky-free objects. With
    `clean` the input before the night copy was made of it comes too, as `portrait_sample`'s."""
    c = pools.c
    draw = rng.random()
    if draw < hard and pools.sky_free_hard:
        ids = pools.sky_free_hard
    elif draw < hard + dusk and pools.dusk_ids:
        ids = pools.dusk_ids
    elif draw < hard + dusk + rooms and pools.sky_free_rooms:
        ids = pools.sky_free_rooms
    elif draw < hard + dusk + rooms + objects and pools.sky_free_objects:
        ids = pools.sky_free_objects
    else:
        ids = pools.sky_ids
    i = ids[rng.integers(len(ids))]
    rgb, sky = c["rgb"][i], pools.sky[i]
    if rng.random() < 0.4:
        donors = pools.dusk_donors if rng.random() < dusk and pools.dusk_donors else pools.sky_donors
        d = donors[rng.integers(len(donors))]
        rgb = augment.replace_sky(rng, rgb, sky, c["rgb"][d], pools.sky[d])
    if rng.random() < 0.2:
        d = pools.person_donors[rng.integers(len(pools.person_donors))]
        rgb, person = augment.paste_person(rng, rgb, np.zeros_like(sky), c["rgb"][d], pools.person[d])
        sky = np.where(person > 127, 0, sky).astype(np.uint8)
    rgb, sky = augment.crop(rng, [rgb, sky], size, 0.6)
    truth = (sky > 127).astype(np.int64)
    if clean:
        rgb, before = augment.photometric(rng, rgb, 0.65, keep_clean=True)
        return common.scene_input(rgb), truth, common.scene_input(before)
    rgb = augment.photometric(rng, rgb, 0.65)
    return common.scene_input(rgb), truth


TASKS = {
    "portrait": (graph.portrait_layers, portrait_sample, (288, 352, 416)),
    "portrait_compact": (graph.portrait_compact_layers, portrait_sample, (288, 352, 416)),
    "scene": (graph.scene_layers, scene_sample, (320, 384)),
}


def dice_loss(logits, target):
    """Cross-entropy plus half a soft Dice loss on class 1."""
    ce = F.cross_entropy(logits, target)
    p = F.softmax(logits, dim=1)[:, 1]
    t = (target == 1).float()
    dice = 1 - (2 * (p * t).sum() + 1) / (p.sum() + t.sum() + 1)
    return ce + 0.5 * dice


def lovasz_hinge(margin, truth):
    """Lovasz hinge of one picture: a convex surrogate of 1 - IoU of class 1, from the score
    margin (class 1 minus class 0) and the 0/1 truth, both flat."""
    errors = 1 - margin * (2 * truth - 1)
    errors, order = torch.sort(errors, descending=True)
    sorted_truth = truth[order]
    total = sorted_truth.sum()
    intersection = total - sorted_truth.cumsum(0)
    union = total + (1 - sorted_truth).cumsum(0)
    jaccard = 1 - intersection / union
    jaccard[1:] = jaccard[1:] - jaccard[:-1]
    return torch.dot(F.relu(errors), jaccard)


def boundary_loss(logits, target):
    """Cross-entropy weighted up near the class boundary and on class 1, plus half the mean
    Lovasz hinge of the pictures, which follows the overlap each picture is measured by."""
    t = (target == 1).float()[:, None]
    band = F.max_pool2d(t, 7, 1, 3) + F.max_pool2d(-t, 7, 1, 3)  # 1 within 3 pixels of an edge
    weight = (1 + 0.5 * t[:, 0]) * (1 + 2 * band[:, 0])
    ce = (F.cross_entropy(logits, target, reduction="none") * weight).sum() / weight.sum()
    margin = logits[:, 1] - logits[:, 0]
    hinge = torch.stack([lovasz_hinge(m.reshape(-1), g.reshape(-1))
                         for m, g in zip(margin, t[:, 0])]).mean()
    return ce + 0.5 * hinge


def negatives_loss(logits, target):
    """Cross-entropy that weights the hard negatives up, plus half a soft Dice loss on class 1.

    A pixel that is not class 1 weighs 1 + 4 p, p the probability the network gives it of class 1,
    so what the network wrongly takes for sky (white walls, plates, bright windows) drives the
    loss; in a picture without any class 1 its pixels weigh twice that, as there a false mark is
    the whole error."""
    t = (target == 1).float()
    p = F.softmax(logits, dim=1)[:, 1]
    empty = (t.flatten(1).sum(1) == 0).float()[:, None, None]
    weight = torch.where(t > 0, torch.ones_like(p), (1 + 4 * p.detach()) * (1 + empty))
    ce = (F.cross_entropy(logits, target, reduction="none") * weight).sum() / weight.sum()
    dice = 1 - (2 * (p * t).sum() + 1) / (p.sum() + t.sum() + 1)
    return ce + 0.5 * dice


def sky_free_loss(logits, target):
    """Cross-entropy plus half a soft Dice loss on class 1, in which only the pictures without any
    class 1 weight their pixels up, by 1 + 2 p (p the probability the network gives of class 1):
    there a false mark is the whole error, while elsewhere a lower weight keeps the network sure of
    faint skies such as dusk."""
    t = (target == 1).float()
    p = F.softmax(logits, dim=1)[:, 1]
    empty = (t.flatten(1).sum(1) == 0).float()[:, None, None]
    weight = 1 + 2 * p.detach() * empty
    ce = (F.cross_entropy(logits, target, reduction="none") * weight).sum() / weight.sum()
    dice = 1 - (2 * (p * t).sum() + 1) / (p.sum() + t.sum() + 1)
    return ce + 0.5 * dice


LOSSES = {"dice": dice_loss, "boundary": boundary_loss, "negatives": negatives_loss,
          "sky-free": sky_free_loss}


def teacher_loss(logits, q):
    """Mean per-pixel divergence of the network's class probabilities from a teacher's, `q`, on
    the same pictures (Kullback-Leibler, teacher to network)."""
    return (torch.xlogy(q, q) - q * F.log_softmax(logits, dim=1)).sum(1).mean()


def save(net, path):
    torch.save(net.state_dict(), path + ".part")
    os.replace(path + ".part", path)


def run(net, pools, make_sample, sizes, args, rng, checkpoint, average=None, teacher=None):
    """Trains for args.minutes: the learning rate rises to args.lr over the first args.warmup
    share of the time, then falls on a cosine. Stores `average` (a running average of the
    weights with decay args.average) when given, else the last weights. A `teacher`, a function
    from a batch of inputs to class probabilities, adds args.teach times `teacher_loss` against
    its probabilities on the same samples, or on their clean inputs where the samples carry them."""
    loss_of = LOSSES[getattr(args, "loss", "dice")]
    warmup = getattr(args, "warmup", 0.0)
    params = [p for p in net.parameters() if p.requires_grad]
    grown = {id(p) for p in net.grown_parameters()}
    groups = [{"params": [p for p in params if id(p) not in grown], "scale": 1.0},
              {"params": [p for p in params if id(p) in grown], "scale": getattr(args, "grown_lr", 1.0)}]
    optimiser = torch.optim.AdamW([g for g in groups if g["params"]], lr=args.lr, weight_decay=1e-4)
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
        if elapsed < warmup * budget:
            lr = args.lr * (0.1 + 0.9 * elapsed / (warmup * budget))
        else:
            phase = (elapsed - warmup * budget) / ((1 - warmup) * budget)
            lr = args.lr * (0.02 + 0.98 * 0.5 * (1 + np.cos(np.pi * phase)))
        for group in optimiser.param_groups:
            group["lr"] = lr * group["scale"]
        size = sizes[rng.integers(len(sizes))]
        samples = [make_sample(rng, pools, size) for _ in range(args.batch)]
        x = torch.from_numpy(np.stack([s[0] for s in samples]))
        y = torch.from_numpy(np.stack([s[1] for s in samples]))
        shown = torch.from_numpy(np.stack([s[2] for s in samples])) if len(samples[0]) > 2 else x
        logits = net(x, logits=True)
        loss = loss_of(logits, y)
        if teacher is not None:
            with torch.no_grad():
                taught = teacher(shown)
            loss = loss + args.teach * teacher_loss(logits, taught)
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
        if time.time() - last_save > 120:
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
