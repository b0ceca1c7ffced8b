"""Goes on training a stored network (graph and weights files) with its normalisations frozen.

    finetune.py portrait|portrait_compact|scene --data DIR --cache DIR --minutes M [--threads N] [--lr R]
                [--average DECAY] [--recipe plain|paste] [--loss dice|boundary|negatives|sky-free] [--warmup SHARE]
                [--dusk SHARE] [--hard SHARE] [--rooms SHARE] [--objects SHARE]
                [--sizes S,S,..] [--grown-lr SCALE] [--start DIR] [--resume]
                [--teacher DIR[,DIR..] [--teach WEIGHT] [--teacher-mirror] [--teacher-scales S,S,..]
                 [--teacher-clean]]

The stored weights have their batch normalisations folded in; here every normalisation starts
as the identity (the folded bias in its shift) and keeps fixed statistics, so the network is
exactly the stored one at the first step (a network with fewer or narrower grown blocks than the
stored one starts from what is kept of it). The result is written to the cache folder as
`train.py` writes it, for `export.py`. `--resume` goes on from that checkpoint instead of the
stored network (a stopped run), with a new schedule over the minutes given. `--teacher` names
folders holding stored networks of the task's kind (`portrait.graph/.weights`, or `scene.`), each
of any layout its graph file describes, whose mean class probabilities on the same samples the
network is pulled towards as well: a smaller network taught by the whole one, or a network taught
by several. The teacher may also see each sample mirrored (`--teacher-mirror`) and at other sizes
(`--teacher-scales`, multiples of the sample's side, rounded to 32 pixels), and the clean picture
in place of its night copy (`--teacher-clean`), at the same crop.
"""

import argparse
import copy
import functools
import os

import numpy as np
import torch
import torch.nn.functional as F

import common
import graph
import train


def seeded(task, graph_path, weights_path):
    """The task's network holding a stored network's weights.

    The stored graph is one of the task's known layouts (`STORED_LAYOUTS`), which says which of
    its convolutions belong to grown blocks (see `graph.Builder.wide_block`). The other
    convolutions fill the network's in order. Grown blocks go by the channels they take and give:
    the network's take the stored ones of the same channels in order, keeping the hidden channels
    whose projections weigh most when they are fewer; those the network lacks are dropped, and
    those it has beyond the stored ones start from a fixed draw with their projections' scales at
    zero, so that a grown network computes exactly what the stored one does.
    """
    net = graph.GraphNet(train.TASKS[task][0]())
    stored = [l for l in graph.parse(graph_path) if l["op"] == "conv"]
    roles = stored_roles(task, stored, graph_path)
    plain = [l for l, r in zip(stored, roles) if not r]
    convs = [l for l in net.layers if l["op"] == "conv" and not graph.is_grown(l)]
    if len(plain) != len(convs):
        raise SystemExit(f"{graph_path} has {len(plain)} plain convolutions, the network {len(convs)}")
    values = torch.from_numpy(np.fromfile(weights_path, "<f4"))
    with torch.no_grad():
        for layer, s in zip(convs, plain):
            if (s["in"], s["out"], s["kernel"], s["groups"]) != (layer["in"], layer["out"],
                                                                layer["kernel"], layer["groups"]):
                raise SystemExit(f"stored layer {s['name']} does not fit {layer['name']}")
            fill(net, layer, values, s)
        donors = {}
        for block in grown_blocks(stored, roles):
            donors.setdefault(block_key(block), []).append(block)
        draw = torch.Generator().manual_seed(0)
        net.started_at_zero = set()
        for block in grown_blocks([l for l in net.layers if l["op"] == "conv"]):
            waiting = donors.get(block_key(block), [])
            if waiting:
                take_block(net, block, waiting.pop(0), values)
                continue
            net.started_at_zero |= {layer["name"] for layer in block}
            for layer in block:
                conv = net.convs[layer["name"]]
                fan_in = conv.weight[0].numel()
                conv.weight.copy_(torch.randn(conv.weight.shape, generator=draw) * np.sqrt(2.0 / fan_in))
                identity(net.norms[layer["name"]], torch.zeros(layer["out"]))
            net.norms[block[-1]["name"]].weight.zero_()
    return net


# The layouts a stored network of each task may have: the networks before and after they grew.
STORED_LAYOUTS = {
    "portrait": [graph.portrait_layers, lambda: graph.portrait_layers(edges=0, decoder_wide={}),
                 lambda: graph.portrait_layers({}, 0, {})],
    "portrait_compact": [graph.portrait_layers,
                         lambda: graph.portrait_layers(edges=0, decoder_wide={}),
                         graph.portrait_compact_layers],
    "scene": [graph.scene_layers, lambda: graph.scene_layers({})],
}


# The stored networks a task may start from, the first one there: model 958's network starts from
# the portrait network until it has weights of its own.
STARTS = {"portrait_compact": ("portrait_compact", "portrait")}


def stored_roles(task, stored, graph_path):
    """Whether each stored convolution belongs to a grown block, from the layout it matches."""
    shape = lambda l: (l["in"], l["out"], l["kernel"], l["stride"], l["groups"])
    for make in STORED_LAYOUTS[task]:
        layout = [l for l in make() if l["op"] == "conv"]
        if [shape(l) for l in layout] == [shape(l) for l in stored]:
            return [graph.is_grown(l) for l in layout]
    raise SystemExit(f"{graph_path} is none of the known {task} networks")


def grown_blocks(convs, roles=None):
    """The grown blocks among convolutions, each a list of layers ending in its projection."""
    roles = roles or [graph.is_grown(l) for l in convs]
    blocks, block = [], []
    for layer, grown in zip(convs, roles):
        if grown:
            block.append(layer)
            if len(block) == 3:
                blocks.append(block)
                block = []
    return blocks


def block_key(block):
    return block[0]["in"], block[-1]["out"]


def fill(net, layer, values, s, rows=None):
    """Copies stored layer `s` into the network's `layer`, with only the given output `rows`
    (and, for a convolution after a narrowed one, input columns) when these are fewer."""
    conv = net.convs[layer["name"]]
    k = s["kernel"]
    w = values[s["weights"]:s["weights"] + s["out"] * (s["in"] // s["groups"]) * k * k]
    w = w.view(s["out"], s["in"] // s["groups"], k, k)
    bias = values[s["bias"]:s["bias"] + s["out"]]
    if rows is not None:
        w, bias = w[rows], bias[rows]
    conv.weight.copy_(w)
    if layer["bn"]:
        identity(net.norms[layer["name"]], bias)
    else:
        conv.bias.copy_(bias)


def take_block(net, block, stored, values):
    """A grown block from a stored one of the same channels, narrowed to the hidden channels
    whose projection columns are largest when the network's block has fewer."""
    expand, depthwise, project = stored
    hidden = block[0]["out"]
    w = values[project["weights"]:project["weights"] + project["out"] * project["in"]]
    keep = torch.argsort(w.view(project["out"], project["in"]).norm(dim=0), descending=True)[:hidden]
    keep = torch.sort(keep).values
    fill(net, block[0], values, expand, keep)
    fill(net, block[1], values, depthwise, keep)
    conv = net.convs[block[2]["name"]]
    conv.weight.copy_(w.view(project["out"], project["in"], 1, 1)[:, keep])
    identity(net.norms[block[2]["name"]], values[project["bias"]:project["bias"] + project["out"]])


def identity(norm, shift):
    """A normalisation with fixed statistics that scales by 1 and adds `shift`."""
    norm.weight.fill_(1.0)
    norm.bias.copy_(shift)
    norm.running_mean.zero_()
    norm.running_var.fill_(1.0 - norm.eps)


class Teacher:
    """The mean class probabilities of stored networks over views of a batch: as it is and,
    when asked, mirrored and resized by the given scales, each view's probabilities brought
    back to the batch's geometry."""

    def __init__(self, folders, kind, mirror=False, scales=(1.0,)):
        self.nets = [graph.Reference(os.path.join(f, f"{kind}.graph"), os.path.join(f, f"{kind}.weights"))
                     for f in folders]
        self.flips = (False, True) if mirror else (False,)
        self.scales = scales

    def __call__(self, x):
        side = x.shape[-1]
        total, views = 0, 0
        for scale in self.scales:
            size = max(32, int(round(side * scale / 32)) * 32)
            seen = x if size == side else F.interpolate(x, size=(size, size), mode="bilinear",
                                                        align_corners=False)
            for flip in self.flips:
                for net in self.nets:
                    p = net(seen.flip(3) if flip else seen)
                    p = p.flip(3) if flip else p
                    if size != side:
                        p = F.interpolate(p, size=(side, side), mode="bilinear", align_corners=False)
                    total, views = total + p, views + 1
        return total / views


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
                        help="learning rate of the grown blocks that start at zero as a "
                        "multiple of the others'")
    parser.add_argument("--start", help="folder of the graph and weights files to start from "
                        "(default: the stored ones)")
    parser.add_argument("--resume", action="store_true", help="go on from the cache's checkpoint")
    parser.add_argument("--teacher", help="folders of stored networks to learn from as well, "
                        "comma-separated")
    parser.add_argument("--teacher-mirror", action="store_true",
                        help="the teacher sees each sample mirrored too")
    parser.add_argument("--teacher-scales", default="1",
                        help="sizes the teacher sees each sample at, as multiples of its side")
    parser.add_argument("--teacher-clean", action="store_true",
                        help="the teacher sees the picture before its night copy was made")
    parser.add_argument("--teach", type=float, default=1.0,
                        help="weight of the teacher's term against the task's loss")
    args = parser.parse_args()
    torch.set_num_threads(args.threads)
    torch.manual_seed(args.seed)
    rng = np.random.default_rng(args.seed)
    models = args.start or os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    name = next(n for n in STARTS.get(args.task, (args.task,))
                if os.path.exists(os.path.join(models, f"{n}.graph")))
    net = seeded(args.task, os.path.join(models, f"{name}.graph"),
                 os.path.join(models, f"{name}.weights"))
    checkpoint = os.path.join(args.cache, f"{args.task}.pt")
    if args.resume and os.path.exists(checkpoint):
        net.load_state_dict(torch.load(checkpoint))
        print(f"resumed from {checkpoint}", flush=True)
    net.train()
    for norm in net.norms.values():
        norm.eval()  # fixed statistics: the folded form stays exact
    _, make_sample, sizes = train.TASKS[args.task]
    clean = dict(clean=True) if args.teacher and args.teacher_clean else {}
    if args.task.startswith("portrait"):
        make_sample = functools.partial(make_sample, recipe=args.recipe, **clean)
    else:
        make_sample = functools.partial(make_sample, dusk=args.dusk, hard=args.hard,
                                        rooms=args.rooms, objects=args.objects, **clean)
    if args.sizes:
        sizes = tuple(int(s) for s in args.sizes.split(","))
    pools = train.Pools(common.build_cache(args.data, args.cache))
    teacher = None
    if args.teacher:
        kind = "portrait" if args.task.startswith("portrait") else "scene"
        teacher = Teacher(args.teacher.split(","), kind, args.teacher_mirror,
                          tuple(float(s) for s in args.teacher_scales.split(",")))
    train.run(net, pools, make_sample, sizes, args, rng, checkpoint, copy.deepcopy(net), teacher)


if __name__ == "__main__":
    main()
