"""The networks as lists of layers, their training form, and the plain-text graph they ship as.

A network is a list of layer records (dicts). `GraphNet` trains it (convolutions may carry a
batch normalisation, folded away on export); `write` stores the graph file and the float32
weights; `Reference` runs a stored pair with nothing but the stored numbers, which is what the
fixtures and the measured figures come from. The format is described in ../README.md.
"""

import numpy as np
import torch
import torch.nn.functional as F

FORMAT_LINE = "# dusklite segmentation graph 1"


# Building -------------------------------------------------------------------------------------

class Builder:
    def __init__(self, channels):
        self.layers = [{"op": "input", "name": "image", "channels": channels}]
        self.channels = {"image": channels}
        self.count = 0

    def _name(self, prefix):
        self.count += 1
        return f"{prefix}{self.count}"

    def _add(self, layer, channels):
        self.layers.append(layer)
        self.channels[layer["name"]] = channels
        return layer["name"]

    def conv(self, x, out, kernel=3, stride=1, groups=1, act="relu", bn=True, fixed=None,
             role=None):
        layer = {"op": "conv", "name": self._name("conv"), "input": x, "in": self.channels[x],
                 "out": out, "kernel": kernel, "stride": stride, "pad": kernel // 2,
                 "groups": groups, "act": act, "bn": bn, "fixed": fixed, "role": role}
        return self._add(layer, out)

    def block(self, x):
        """Depthwise-separable residual block: x + pointwise(depthwise(x))."""
        c = self.channels[x]
        y = self.conv(x, c, 3, groups=c)
        y = self.conv(y, c, 1, act="none")
        return self._add({"op": "add", "name": self._name("add"), "inputs": [x, y], "act": "none"}, c)

    def wide_block(self, x, expansion, hidden=None):
        """Inverted residual block: x + project(depthwise(expand(x))), expand widening the
        channels by `expansion` (or to `hidden` channels when given). Its layers carry the role
        "grown": a network grown from a stored one gets them with the projection's scale at
        zero, so it starts as the stored network exactly."""
        c = self.channels[x]
        hidden = hidden or c * expansion
        y = self.conv(x, hidden, 1, role="grown")
        y = self.conv(y, hidden, 3, groups=hidden, role="grown")
        y = self.conv(y, c, 1, act="none", role="grown projection")
        return self._add({"op": "add", "name": self._name("add"), "inputs": [x, y], "act": "none"}, c)

    def sum(self, x, y):
        return self._add({"op": "add", "name": self._name("add"), "inputs": [x, y], "act": "none"},
                         self.channels[x])

    def upsample(self, x, factor):
        layer = {"op": "upsample", "name": self._name("up"), "input": x, "factor": factor,
                 "mode": "bilinear", "align_corners": 1}
        return self._add(layer, self.channels[x])

    def concat(self, xs):
        layer = {"op": "concat", "name": self._name("cat"), "inputs": xs, "axis": "channels"}
        return self._add(layer, sum(self.channels[x] for x in xs))

    def softmax(self, x):
        return self._add({"op": "softmax", "name": "probability", "input": x, "axis": "channels"},
                         self.channels[x])

    def finish(self, x):
        self.layers.append({"op": "output", "name": x})
        return self.layers


def is_grown(layer):
    """Whether a layer belongs to a grown block (see `Builder.wide_block`)."""
    return layer["op"] == "conv" and (layer["role"] or "").startswith("grown")


def encoder_decoder(in_channels, classes, widths, blocks, decoder, prescale=None, wide=None,
                    edges=0, decoder_wide=None):
    """A small encoder (five stride-2 stages) and a decoder with skips at 1/16, 1/8 and 1/4.

    `wide` maps a stage's index to the (count, expansion) of inverted residual blocks that follow
    its plain ones, or (count, expansion, hidden channels) when these are not the expansion's;
    `decoder_wide` does the same for the decoder's stages (0 at 1/16, 1 at 1/8, 2 at 1/4).
    `edges` channels, when not 0, add a last stage at 1/2 of the input size (see `edge_stage`)."""
    wide = wide or {}
    decoder_wide = decoder_wide or {}
    b = Builder(in_channels)
    x = "image"
    if prescale is not None:
        x = b.conv(x, in_channels, 1, act="none", bn=False, fixed=prescale)
    skips = []
    for stage, (width, count) in enumerate(zip(widths, blocks)):
        x = b.conv(x, width, 3, stride=2)
        for _ in range(count):
            x = b.block(x)
        wide_count, expansion, *hidden = wide.get(stage, (0, 0))
        for _ in range(wide_count):
            x = b.wide_block(x, expansion, *hidden)
        skips.append(x)
    for stage, (width, skip) in enumerate(zip(decoder, [skips[3], skips[2], skips[1]])):
        x = b.concat([b.upsample(x, 2), skip])
        x = b.conv(x, width, 1)
        x = b.block(x)
        wide_count, expansion, *hidden = decoder_wide.get(stage, (0, 0))
        for _ in range(wide_count):
            x = b.wide_block(x, expansion, *hidden)
    scores = b.conv(x, classes, 1, act="none", bn=False)
    if edges:
        scores = edge_stage(b, x, scores, skips[0], edges)
    else:
        scores = b.upsample(scores, 4)
    return b.finish(b.softmax(scores))


def edge_stage(b, features, scores, skip, channels):
    """Class scores at 1/2 of the input size, up-sampled by 2: the quarter-size scores up-sampled
    plus a correction from the quarter-size features and the first stage's, whose finer grid
    holds the outlines of limbs and small people. Its layers are grown ones, so a network that
    gains the stage starts from the scores it had before (up-sampled in two steps)."""
    y = b.concat([b.upsample(features, 2), skip])
    y = b.conv(y, channels, 1, role="grown")
    y = b.conv(y, channels, 3, groups=channels, role="grown")
    y = b.conv(y, b.channels[scores], 1, act="none", role="grown projection")
    return b.upsample(b.sum(b.upsample(scores, 2), y), 2)


# Inverted residual blocks the portrait network gained after its first training: more context
# where the frame is 1/16 and 1/32 of its size, for little time.
PORTRAIT_WIDE = {3: (2, 3), 4: (2, 4)}
# Channels of a portrait stage at 1/2 of the input size for the outlines (`edge_stage`); 0: none.
# A network with 16 of them measured worse than the stored one, which has none.
PORTRAIT_EDGES = 0
# Model 958's network: its 16-bit weights must stay within 735,112 bytes, which leaves room for
# the blocks at 1/32 only, narrowed to the 136 hidden channels that carry most of their output
# (the blocks at 1/16 hardly changed the stored network's masks).
PORTRAIT_COMPACT_WIDE = {4: (2, 4, 136)}
# Inverted residual blocks after the portrait decoder's stages, as (count, expansion) by stage
# (0 at 1/16, 1 at 1/8, 2 at 1/4); none. A network with two widening 4 times after each stage
# measured worse at night than the stored one, which has none.
PORTRAIT_DECODER_WIDE = {}


def portrait_layers(wide=PORTRAIT_WIDE, edges=PORTRAIT_EDGES, decoder_wide=PORTRAIT_DECODER_WIDE):
    # The image arrives as 8-bit blue, green, red; (v - 128) / 128 is the first layer.
    scale = (np.eye(3, dtype=np.float32)[:, :, None, None] / 128.0, -np.ones(3, np.float32))
    return encoder_decoder(3, 2, [16, 32, 64, 96, 128], [0, 1, 2, 2, 2], [64, 48, 32], scale, wide,
                           edges, decoder_wide)


def portrait_compact_layers():
    return portrait_layers(PORTRAIT_COMPACT_WIDE, 0, {})


# The same blocks in the scene network: a pale wall or plate is told from an overcast sky by
# what lies around it, which the coarse stages see.
SCENE_WIDE = {3: (2, 3), 4: (2, 4)}


def scene_layers(wide=SCENE_WIDE):
    return encoder_decoder(3, 3, [16, 32, 64, 96, 128], [0, 1, 2, 2, 2], [64, 48, 32], None, wide)


# Training form --------------------------------------------------------------------------------

class GraphNet(torch.nn.Module):
    def __init__(self, layers):
        super().__init__()
        self.layers = layers
        self.convs = torch.nn.ModuleDict()
        self.norms = torch.nn.ModuleDict()
        for layer in layers:
            if layer["op"] != "conv":
                continue
            conv = torch.nn.Conv2d(layer["in"], layer["out"], layer["kernel"], layer["stride"],
                                   layer["pad"], groups=layer["groups"], bias=not layer["bn"])
            if layer["fixed"] is not None:
                conv.weight.data = torch.from_numpy(layer["fixed"][0]).clone()
                conv.bias.data = torch.from_numpy(layer["fixed"][1]).clone()
                conv.weight.requires_grad_(False)
                conv.bias.requires_grad_(False)
            self.convs[layer["name"]] = conv
            if layer["bn"]:
                self.norms[layer["name"]] = torch.nn.BatchNorm2d(layer["out"])

    def grown_parameters(self):
        """Parameters of the layers of grown blocks; of those that started at zero when a
        network was seeded from a stored one (`started_at_zero`, layer names)."""
        fresh = getattr(self, "started_at_zero", None)
        for layer in self.layers:
            if is_grown(layer) and (fresh is None or layer["name"] in fresh):
                yield from self.convs[layer["name"]].parameters()
                yield from self.norms[layer["name"]].parameters()

    def forward(self, image, logits=False):
        values = {"image": image}
        for layer in self.layers:
            op, name = layer["op"], layer["name"]
            if op == "input":
                continue
            if op == "conv":
                y = self.convs[name](values[layer["input"]])
                if layer["bn"]:
                    y = self.norms[name](y)
                values[name] = F.relu(y) if layer["act"] == "relu" else y
            elif op == "softmax":
                if logits:
                    return values[layer["input"]]
                values[name] = F.softmax(values[layer["input"]], dim=1)
            elif op == "output":
                return values[name]
            else:
                values[name] = _run_common(layer, values)
        raise ValueError("graph has no output")


def _run_common(layer, values):
    op = layer["op"]
    if op == "add":
        a, b = (values[i] for i in layer["inputs"])
        y = a + b
        return F.relu(y) if layer["act"] == "relu" else y
    if op == "concat":
        return torch.cat([values[i] for i in layer["inputs"]], dim=1)
    if op == "upsample":
        x = values[layer["input"]]
        size = (x.shape[2] * layer["factor"], x.shape[3] * layer["factor"])
        return F.interpolate(x, size=size, mode="bilinear", align_corners=True)
    raise ValueError(f"unknown layer {op}")


def folded(net, layer):
    """Weights and bias of a convolution with its batch normalisation folded in."""
    conv = net.convs[layer["name"]]
    w = conv.weight.detach().double()
    b = conv.bias.detach().double() if conv.bias is not None else torch.zeros(w.shape[0], dtype=torch.float64)
    if layer["bn"]:
        n = net.norms[layer["name"]]
        k = n.weight.detach().double() / torch.sqrt(n.running_var.double() + n.eps)
        w = w * k[:, None, None, None]
        b = n.bias.detach().double() + (b - n.running_mean.double()) * k
    return w.float().numpy(), b.float().numpy()


# Stored form ----------------------------------------------------------------------------------

def write(net, graph_path, weights_path, title):
    lines = [FORMAT_LINE, f"# {title}"]
    blobs, offset = [], 0
    for layer in net.layers:
        op, name = layer["op"], layer["name"]
        if op == "input":
            lines.append(f"input name={name} channels={layer['channels']}")
        elif op == "conv":
            w, b = folded(net, layer)
            blobs += [w.ravel(), b.ravel()]
            lines.append(
                f"conv name={name} input={layer['input']} in={layer['in']} out={layer['out']} "
                f"kernel={layer['kernel']} stride={layer['stride']} pad={layer['pad']} "
                f"groups={layer['groups']} act={layer['act']} weights={offset} bias={offset + w.size}")
            offset += w.size + b.size
        elif op == "add":
            lines.append(f"add name={name} inputs={','.join(layer['inputs'])} act={layer['act']}")
        elif op == "concat":
            lines.append(f"concat name={name} inputs={','.join(layer['inputs'])} axis=channels")
        elif op == "upsample":
            lines.append(f"upsample name={name} input={layer['input']} factor={layer['factor']} "
                         f"mode=bilinear align_corners=1")
        elif op == "softmax":
            lines.append(f"softmax name={name} input={layer['input']} axis=channels")
        elif op == "output":
            lines.append(f"output name={name}")
    with open(graph_path, "w") as f:
        f.write("\n".join(lines) + "\n")
    np.concatenate(blobs).astype("<f4").tofile(weights_path)
    return offset


def parse(graph_path):
    layers = []
    with open(graph_path) as f:
        for line in f:
            line = line.strip()
            if not line or line.startswith("#"):
                continue
            op, *fields = line.split()
            layer = {"op": op}
            for field in fields:
                key, value = field.split("=", 1)
                layer[key] = value.split(",") if key == "inputs" else value
            for key in ("channels", "in", "out", "kernel", "stride", "pad", "groups", "weights",
                        "bias", "factor", "align_corners"):
                if key in layer:
                    layer[key] = int(layer[key])
            layers.append(layer)
    return layers


class Reference:
    """Runs a stored graph and weights pair in float32, planar N x C x H x W."""

    def __init__(self, graph_path, weights_path):
        self.layers = parse(graph_path)
        self.weights = torch.from_numpy(np.fromfile(weights_path, "<f4"))

    def __call__(self, image):
        values = {}
        with torch.no_grad():
            for layer in self.layers:
                op = layer["op"]
                if op == "input":
                    values[layer["name"]] = image
                elif op == "conv":
                    cin, cout, k, g = layer["in"], layer["out"], layer["kernel"], layer["groups"]
                    n = cout * (cin // g) * k * k
                    w = self.weights[layer["weights"]:layer["weights"] + n].view(cout, cin // g, k, k)
                    b = self.weights[layer["bias"]:layer["bias"] + cout]
                    y = F.conv2d(values[layer["input"]], w, b, layer["stride"], layer["pad"], groups=g)
                    values[layer["name"]] = F.relu(y) if layer["act"] == "relu" else y
                elif op == "softmax":
                    values[layer["name"]] = F.softmax(values[layer["input"]], dim=1)
                elif op == "output":
                    return values[layer["name"]]
                else:
                    values[layer["name"]] = _run_common(layer, values)
        raise ValueError("graph has no output")
