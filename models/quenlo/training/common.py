"""What training, evaluation and export share: the sensor's noise, the Bayer
planes the denoiser sees, its gamma coding and the network itself.

Conventions. A scene is linear RGB in [0, 1]. A raw frame is four planes of
quads (red, green of the red row, green of the blue row, blue), on the scale
where 1 is the sensor's full scale. The network sees and returns these planes
gamma-encoded, x = raw ** (1 / 2.2), exactly as the library's tables feed it.
"""

import math

import numpy as np
import torch
import torch.nn as nn
import torch.nn.functional as F

GAMMA = 2.2
# The library computes its tables with this exponent in double precision.
INV_GAMMA = 0.45454545454545453
FULL_SCALE_10 = 1023.0  # 10-bit codes above black


def srgb_to_linear(u8):
    """Decodes 8-bit sRGB to linear light in [0, 1]."""
    v = u8.astype(np.float32) / 255.0
    return np.where(v <= 0.04045, v / 12.92, ((v + 0.055) / 1.055) ** 2.4).astype(np.float32)


def noise_variance(signal_codes, gain):
    """Variance of a raw sample in squared 10-bit codes above black, for a
    signal in the same codes, at ISO = 100 x gain."""
    iso = 100.0 * gain
    return (0.0005 * iso + 0.005) * signal_codes + 0.000394 * iso + 7.06e-7 * iso * iso + 0.225


def mosaic(rgb):
    """Samples linear RGB (..., 3, 2H, 2W) as four quad planes (..., 4, H, W)
    in the order red, green (red row), green (blue row), blue."""
    return torch.stack(
        [rgb[..., 0, 0::2, 0::2], rgb[..., 1, 0::2, 1::2], rgb[..., 1, 1::2, 0::2], rgb[..., 2, 1::2, 1::2]],
        dim=-3,
    )


def add_sensor_noise(clean, gain, frames, generator=None):
    """Noisy raw planes for clean raw planes on the full scale: the sensor's
    noise at `gain` averaged over `frames` aligned frames. A single frame is a
    10-bit frame; a merge is kept at 14 bits. Both are clipped at black (0) and
    at full scale, as the library's unsigned frames are. Tensors of gain and
    frames broadcast against the batch."""
    codes = clean * FULL_SCALE_10
    var = noise_variance(codes, gain) / frames
    noisy = codes + torch.randn(codes.shape, generator=generator, dtype=codes.dtype) * var.sqrt()
    single = torch.as_tensor(frames) <= 1
    step = torch.where(single, torch.tensor(1.0), torch.tensor(1.0 / 16.0))
    noisy = torch.round(noisy / step) * step
    return noisy.clamp(0.0, FULL_SCALE_10) / FULL_SCALE_10


def encode(raw):
    """Gamma coding of the network's input, for training."""
    return raw.clamp(min=0.0) ** (1.0 / GAMMA)


def decode(x):
    """Gamma decoding of the network's output, for training."""
    return x.clamp(0.0, 1.0) ** GAMMA


class LibraryCoding:
    """The library's own tables for gains 1 (no white balance applied in the
    library): 14-bit samples in, f32 gamma values to the network, f32 network
    values back to 14-bit samples through the 16-bit inverse table, with the
    truncations the library makes."""

    def __init__(self, in_bits=14, out_bits=14):
        in_max = np.float32(2**in_bits - 1)
        out_max = np.float32(2**out_bits - 1)
        e = np.arange(2**in_bits, dtype=np.float32)
        a = (np.minimum(e, in_max) / in_max).astype(np.float32)
        self.forward = (a.astype(np.float64) ** INV_GAMMA).astype(np.float32)
        b = (np.arange(65536, dtype=np.float32) / np.float32(65535)).astype(np.float32)
        p = (b.astype(np.float64) ** 2.2).astype(np.float32)
        self.inverse = np.trunc((out_max * p).astype(np.float32)).astype(np.uint16)

    def to_network(self, frame14):
        return self.forward[frame14]

    def from_network(self, v, dither=None):
        if dither is not None:
            v = v + dither
        v = np.clip(v, 0.0, 1.0).astype(np.float32)
        return self.inverse[np.trunc(v * np.float32(65535)).astype(np.int64)]


LEAK = 0.1
# Training sees the input four times larger and returns a quarter of the
# correction: that balances the first and last layers' learning speed with
# the others'. Both scales are folded into those layers on export.
IN_SCALE = 4.0
# Graph names of the deepest level's residual convolutions ("r3a") and their sums ("t3a").
RESIDUAL3_NAMES = ("3a", "3b", "3c", "3d")


def fold_branches(weight, bias, one, one_bias, expand, back, back_bias):
    """The single 3 x 3 convolution that a convolution and its linear branches (below) sum to:
    the 1 x 1 branch lands on the centre tap, the expanding branch is its 3 x 3 factor applied
    to its 1 x 1 factor, and the biases add."""
    w = weight + torch.einsum("oeyx,ei->oiyx", back, expand) + F.pad(one[:, :, None, None], (1, 1, 1, 1))
    return w, bias + one_bias + back_bias


class LinearBranches(nn.Module):
    """Branches that train beside one 3 x 3 convolution and are folded into it on export: a
    1 x 1 convolution, and a 1 x 1 expansion to `width` channels followed by a 3 x 3 convolution
    back, each with its own bias, all of the convolution's stride. Their sum is again one 3 x 3
    convolution, so the exported graph, its weights and its time stay as they are; only training
    gets the extra parameters. The expansion has no bias of its own, for the zeros padded around
    its output would then not fold. The last factor of each branch starts at zero, so a network
    given branches first computes exactly what it did without them."""

    def __init__(self, conv, width):
        super().__init__()
        cout, cin = conv.out_channels, conv.in_channels
        self.one = nn.Parameter(torch.zeros(cout, cin))
        self.one_bias = nn.Parameter(torch.zeros(cout))
        # Rows of about unit length, so that a step of the zero factor moves the sum about as far
        # as a step of the convolution's own weights.
        self.expand = nn.Parameter(torch.randn(width, cin) / math.sqrt(width))
        self.back = nn.Parameter(torch.zeros(cout, width, 3, 3))
        self.back_bias = nn.Parameter(torch.zeros(cout))

    def folded(self, conv):
        return fold_branches(conv.weight, conv.bias, self.one, self.one_bias, self.expand, self.back, self.back_bias)

    def unfolded(self, conv, x):
        """The branches run one by one, to check the fold against."""
        s = conv.stride
        y = conv(x) + F.conv2d(x, self.one[:, :, None, None], self.one_bias, stride=s)
        e = F.conv2d(x, self.expand[:, :, None, None])
        return y + F.conv2d(e, self.back, self.back_bias, stride=s, padding=1)


BRANCH_PARTS = ("one", "one_bias", "expand", "back", "back_bias")


def plain_state(state):
    """A state dict with its linear branches folded into their convolutions, as a network
    without branches loads it."""
    prefixes = {k.split(".")[1] for k in state if k.startswith("branches.")}
    plain = {k: v for k, v in state.items() if not k.startswith("branches.")}
    for name in prefixes:
        key = layer_key(name)
        parts = [state[f"branches.{name}.{p}"] for p in BRANCH_PARTS]
        w, b = fold_branches(state[key + ".weight"], state[key + ".bias"], *parts)
        plain[key + ".weight"], plain[key + ".bias"] = w, b
    return plain


def layer_key(name):
    """The module path of a graph layer's convolution in the network's state dict."""
    if name.startswith("r") and name[1:] in RESIDUAL3_NAMES:
        return f"r3.{RESIDUAL3_NAMES.index(name[1:])}"
    return name


class Denoiser(nn.Module):
    """A small U-shaped residual network on gamma-encoded quad planes.

    Four levels (full, 1/2, 1/4, 1/8 of the tile); 3x3 stride-2 convolutions go
    down, 2x2 stride-2 transposed convolutions come up, and each level's
    encoder features are added to the decoder's. The last layer predicts a
    correction that is added to the input planes. Every layer is one the
    engine's CPU backend runs, and `layers()` lists them in the order of the
    exported graph.

    With `branches` K, every 3 x 3 convolution trains with linear branches beside it (its
    expansion K times as wide as the wider of its input and output), folded into it on export."""

    def __init__(self, widths=(16, 32, 64, 96), residual3=0, branches=0):
        super().__init__()
        c0, c1, c2, c3 = widths
        self.widths = widths
        self.e0 = nn.Conv2d(4, c0, 3, padding=1)
        self.d1 = nn.Conv2d(c0, c1, 3, stride=2, padding=1)
        self.e1 = nn.Conv2d(c1, c1, 3, padding=1)
        self.d2 = nn.Conv2d(c1, c2, 3, stride=2, padding=1)
        self.e2 = nn.Conv2d(c2, c2, 3, padding=1)
        self.d3 = nn.Conv2d(c2, c3, 3, stride=2, padding=1)
        self.m3 = nn.Conv2d(c3, c3, 3, padding=1)
        # Residual convolutions at the deepest level, where a weight costs the least: each adds
        # its leaky-ReLU result to what it was given. They start at zero, so a network grown
        # from stored weights first computes exactly what the stored one does.
        self.r3 = nn.ModuleList(nn.Conv2d(c3, c3, 3, padding=1) for _ in range(residual3))
        for r in self.r3:
            nn.init.zeros_(r.weight)
            nn.init.zeros_(r.bias)
        self.u2 = nn.ConvTranspose2d(c3, c2, 2, stride=2)
        self.g2 = nn.Conv2d(c2, c2, 3, padding=1)
        self.u1 = nn.ConvTranspose2d(c2, c1, 2, stride=2)
        self.g1 = nn.Conv2d(c1, c1, 3, padding=1)
        self.u0 = nn.ConvTranspose2d(c1, c0, 2, stride=2)
        self.g0 = nn.Conv2d(c0, c0, 3, padding=1)
        self.out = nn.Conv2d(c0, 4, 3, padding=1)
        nn.init.zeros_(self.out.weight)
        nn.init.zeros_(self.out.bias)
        self.branches = None
        self.unfolded = False  # run the branches one by one rather than folded
        if branches > 0:
            convs = [(name, m) for kind, name, _, m, _ in self.layers() if kind == "conv"]
            self.branches = nn.ModuleDict(
                {name: LinearBranches(m, branches * max(m.in_channels, m.out_channels)) for name, m in convs})

    def conv(self, name, m, x):
        if self.branches is None:
            return m(x)
        b = self.branches[name]
        if self.unfolded:
            return b.unfolded(m, x)
        w, bias = b.folded(m)
        return F.conv2d(x, w, bias, stride=m.stride, padding=1)

    def forward(self, x):
        act = lambda t: F.leaky_relu(t, LEAK)
        c = lambda name, t: self.conv(name, getattr(self, name), t)
        f0 = act(c("e0", x * IN_SCALE))
        f1 = act(c("e1", act(c("d1", f0))))
        f2 = act(c("e2", act(c("d2", f1))))
        f3 = act(c("m3", act(c("d3", f2))))
        for i, r in enumerate(self.r3):
            f3 = f3 + act(self.conv("r" + RESIDUAL3_NAMES[i], r, f3))
        h2 = act(c("g2", act(self.u2(f3) + f2)))
        h1 = act(c("g1", act(self.u1(h2) + f1)))
        h0 = act(c("g0", act(self.u0(h1) + f0)))
        return x + c("out", h0) / IN_SCALE

    def layers(self):
        """The exported graph: (kind, name, inputs, module or None, activation).
        Kinds: conv (3x3, stride 1 or 2, zero padding 1), deconv (2x2, stride 2),
        add (element-wise sum of two tensors), then the activation."""
        L = "leaky_relu"
        deep, last = [], "m3"
        for i, r in enumerate(self.r3):
            name = RESIDUAL3_NAMES[i]
            deep += [("conv", "r" + name, [last], r, L), ("add", "t" + name, ["r" + name, last], None, "none")]
            last = "t" + name
        return [
            ("conv", "e0", ["input"], self.e0, L),
            ("conv", "d1", ["e0"], self.d1, L),
            ("conv", "e1", ["d1"], self.e1, L),
            ("conv", "d2", ["e1"], self.d2, L),
            ("conv", "e2", ["d2"], self.e2, L),
            ("conv", "d3", ["e2"], self.d3, L),
            ("conv", "m3", ["d3"], self.m3, L),
            *deep,
            ("deconv", "u2", [last], self.u2, "none"),
            ("add", "s2", ["u2", "e2"], None, L),
            ("conv", "g2", ["s2"], self.g2, L),
            ("deconv", "u1", ["g2"], self.u1, "none"),
            ("add", "s1", ["u1", "e1"], None, L),
            ("conv", "g1", ["s1"], self.g1, L),
            ("deconv", "u0", ["g1"], self.u0, "none"),
            ("add", "s0", ["u0", "e0"], None, L),
            ("conv", "g0", ["s0"], self.g0, L),
            ("conv", "out", ["g0"], self.out, "none"),
            ("add", "output", ["out", "input"], None, "none"),
        ]


def side_of(name, size):
    """Side of a layer's output for a tile side that is a multiple of 8."""
    deepest = "d3 m3 " + " ".join("r" + n for n in RESIDUAL3_NAMES)
    for level, names in ((2, "d1 e1 u1 g1"), (4, "d2 e2 u2 g2"), (8, deepest)):
        if name in names.split():
            return size // level
    return size


def flops_per_tile(net, size=512):
    """Operations of one tile: a multiply-add counts two; biases, adds and
    activations are left out (under a percent)."""
    total = 0
    for kind, name, _, m, _ in net.layers():
        if m is not None:
            k = m.kernel_size[0] * m.kernel_size[1]
            in_side = side_of(name, size) * m.stride[0] if kind == "conv" else side_of(name, size) // 2
            out_pixels = side_of(name, size) ** 2 if kind == "conv" else in_side**2
            total += 2 * k * m.in_channels * m.out_channels * out_pixels
    return total


def parameter_count(net):
    return sum(p.numel() for p in net.parameters())


def residual3_in(path):
    """How many residual convolutions at the deepest level a checkpoint or weights file holds."""
    if path.endswith(".weights"):
        base = parameter_count(Denoiser())
        per = parameter_count(Denoiser(residual3=1)) - base
        extra = np.fromfile(path, "<f4").size - base
        assert extra >= 0 and extra % per == 0, "the weights file fits no denoiser"
        return extra // per
    state = torch.load(path)
    return sum(1 for k in state["net"] if k.startswith("r3.") and k.endswith(".weight"))


def stored_network(path):
    """The denoiser that a checkpoint or weights file holds, loaded."""
    net = Denoiser(residual3=residual3_in(path))
    if path.endswith(".weights"):
        load_exported(net, path)
    else:
        load_checkpoint(net, path)
    return net


def load_checkpoint(net, path, key=None):
    """Loads a checkpoint of train.py: its running average of the weights when it keeps one
    (or the entry `key`). A network grown beyond the checkpoint keeps its grown layers as they
    start."""
    state = torch.load(path)
    weights = state[key] if key else state.get("average", state["net"])
    if net.branches is None:
        weights = plain_state(weights)
    missing, unexpected = net.load_state_dict(weights, strict=False)
    grown = ("r3.", "branches.")
    assert not unexpected and all(k.startswith(grown) for k in missing), "the checkpoint does not fit the network"


def load_exported(net, path):
    """Loads a weights file as export.py writes it (the exported scales folded back out), so
    that a run can continue from the stored models. A network grown beyond the file keeps its
    grown layers as they start."""
    data = np.fromfile(path, "<f4")
    stored_residuals = residual3_in(path)
    offset = 0
    with torch.no_grad():
        for kind, name, _, m, _ in net.layers():
            if m is None or (name.startswith("r3") and m in list(net.r3)[stored_residuals:]):
                continue
            shape = m.weight.shape
            if kind == "deconv":
                shape = (shape[1], shape[0], shape[2], shape[3])  # stored [out][in][ky][kx]
            n = int(np.prod(shape))
            w = torch.from_numpy(data[offset : offset + n].reshape(shape).copy())
            offset += n
            b = torch.from_numpy(data[offset : offset + m.bias.numel()].copy())
            offset += m.bias.numel()
            if kind == "deconv":
                w = w.permute(1, 0, 2, 3)
            if name == "e0":
                w = w / IN_SCALE
            if name == "out":
                w, b = w * IN_SCALE, b * IN_SCALE
            m.weight.copy_(w)
            m.bias.copy_(b)
    assert offset == data.size, "the weights file does not fit the network"
