"""Goes on training a stored network (graph and weights files) with its normalisations frozen.

    finetune.py portrait|scene --data DIR --cache DIR --minutes M [--threads N] [--lr R]
                [--average DECAY] [--recipe plain|paste] [--loss dice|boundary|negatives|sky-free] [--warmup SHARE]
                [--dusk SHARE] [--hard SHARE] [--rooms SHARE] [--objects SHARE]
                [--sizes S,S,..] [--grown-lr SCALE] [--start DIR] [--resume]

The stored weights have their batch normalisations folded in; here every normalisation starts
as the identity (the folded bias in its shift) and keeps fixed statistics, so the network is
exactly the stored one at the first step. The result is written to the cache folder as
`train.py` writes it, for `export.py`. `--resume` goes on from that checkpoint instead of the
stored network (a stopped run), with a new schedule over the minutes given.
"""

import argparse
import copy
import functools
import os

import numpy as np
import torch

import common
import graph
import train


def seeded(task, graph_path, weights_path):
    """The task's network holding a stored network's weights.

    The stored convolutions fill the network's in order. When the stored graph lacks the
    network's grown blocks (see `graph.Builder.wide_block`), these start from a fixed draw with
    their projections' scales at zero, so the network computes exactly what the stored one does.
    """
    net = graph.GraphNet(train.TASKS[task][0]())
    stored = [l for l in graph.parse(graph_path) if l["op"] == "conv"]
    convs = [l for l in net.layers if l["op"] == "conv"]
    grow = len(stored) < len(convs)
    if grow:
        convs = [l for l in convs if not graph.is_grown(l)]
    if len(stored) != len(convs):
        raise SystemExit(f"{graph_path} has {len(stored)} convolutions, the network {len(convs)}")
    values = torch.from_numpy(np.fromfile(weights_path, "<f4"))
    with torch.no_grad():
        for layer, s in zip(convs, stored):
            conv = net.convs[layer["name"]]
            if (s["in"], s["out"], s["kernel"], s["groups"]) != (layer["in"], layer["out"],
                                                                layer["kernel"], layer["groups"]):
                raise SystemExit(f"stored layer {s['name']} does not fit {layer['name']}")
            n = conv.weight.numel()
            conv.weight.copy_(values[s["weights"]:s["weights"] + n].view_as(conv.weight))
            bias = values[s["bias"]:s["bias"] + layer["out"]]
            if layer["bn"]:
                identity(net.norms[layer["name"]], bias)
            else:
                conv.bias.copy_(bias)
        draw = torch.Generator().manual_seed(0)
        for layer in (l for l in net.layers if grow and graph.is_grown(l)):
            conv = net.convs[layer["name"]]
            fan_in = conv.weight[0].numel()
            conv.weight.copy_(torch.randn(conv.weight.shape, generator=draw) * np.sqrt(2.0 / fan_in))
            identity(net.norms[layer["name"]], torch.zeros(layer["out"]))
            if layer["role"] == "grown projection":
                net.norms[layer["name"]].weight.zero_()
    return net


def identity(norm, shift):
    """A normalisation with fixed statistics that scales by 1 and adds `shift`."""
    norm.weight.fill_(1.0)
    norm.bias.copy_(shift)
    norm.running_mean.zero_()
    norm.running_var.fill_(1.0 - norm.eps)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("task", choices=train.TASKS)
    parser.add_argument("--data", required=True)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--minutes", type=float, required=True)
    parser.add_argument("--threads", type=int, default=1)
    parser.add_argument("--batch", type=int, default=12)
    parser.add_argument("--lr", type=float, default=1e-3)
    parser.add_argument("--seed", type=int, default=2)
    parser.add_argument("--average", type=float, default=0.995)
    parser.add_argument("--recipe", choices=train.PORTRAIT_RECIPES, default="plain",
                        help="how portrait samples are made")
    parser.add_argument("--loss", choices=train.LOSSES, default="dice")
    parser.add_argument("--dusk", type=float, default=0.0,
                        help="share of scene pictures and replaced skies drawn from dusk skies")
    parser.add_argument("--hard", type=float, default=0.0,
                        help="share of scene pictures drawn from the sky-free hard negatives")
    parser.add_argument("--rooms", type=float, default=0.0,
                        help="share of scene pictures drawn from the pale sky-free rooms")
    parser.add_argument("--objects", type=float, default=0.0,
                        help="share of scene pictures drawn from the pale sky-free objects")
    parser.add_argument("--warmup", type=float, default=0.0, help="share of the time to warm up")
    parser.add_argument("--sizes", help="training sizes, comma-separated (default: the task's)")
    parser.add_argument("--grown-lr", type=float, default=1.0,
                        help="learning rate of grown blocks as a multiple of the others'")
    parser.add_argument("--start", help="folder of the graph and weights files to start from "
                        "(default: the stored ones)")
    parser.add_argument("--resume", action="store_true", help="go on from the cache's checkpoint")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    models = args.start or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    net = seeded(args.task, os.path.join(models, f"{args.task}.graph"),
                 os.path.join(models, f"{args.task}.weights"))
    checkpoint = os.path.join(args.cache, f"{args.task}.pt")
    if args.resume and os.path.exists(checkpoint):
        net.load_state_dict(torch.load(checkpoint))
        print(f"resumed from {checkpoint}", flush=True)
    net.train()
    for norm in net.norms.values():
        norm.eval()  # fixed statistics: the folded form stays exact
    _, make_sample, sizes = train.TASKS[args.task]
    if args.task == "portrait":
        make_sample = functools.partial(make_sample, recipe=args.recipe)
    else:
        make_sample = functools.partial(make_sample, dusk=args.dusk, hard=args.hard,
                                        rooms=args.rooms, objects=args.objects)
    if args.sizes:
        sizes = tuple(int(s) for s in args.sizes.split(","))
    pools = train.Pools(common.build_cache(args.data, args.cache))
    train.run(net, pools, make_sample, sizes, args, rng, checkpoint, copy.deepcopy(net))


if __name__ == "__main__":
    main()
