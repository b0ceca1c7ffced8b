"""Writes a trained denoiser in the framework-free form of ../README.md: the
graph text, the float32 weights, and a fixture of one input tile with the
training framework's output for it.

    python3 export.py --weights CKPT --model N --out DIR [--graph] [--fixture-input FILE]

CKPT is a checkpoint of train.py or a weights file as this script writes it.

Without --fixture-input the fixture's input is made and written too: a
64 x 64 tile of a clean synthetic scene (ramps, edges and a disc) with the
sensor's noise at gain 16, gamma-encoded as the library feeds it.
"""

import argparse
import os

import numpy as np
import torch

from common import IN_SCALE, LEAK, add_sensor_noise, encode, flops_per_tile, stored_network

FIXTURE_SIDE = 64


def layer_rows(net):
    """(kind, name, inputs, out_channels, kernel, stride, activation, weights)."""
    rows = [("input", "input", "-", 4, "-", "-", "none", None)]
    channels = {"input": 4}
    for kind, name, inputs, m, act in net.layers():
        act_text = f"leaky_relu:{LEAK}" if act == "leaky_relu" else "none"
        if kind == "add":
            out = channels[inputs[0]]
            assert all(channels[i] == out for i in inputs)
            rows.append(("add", name, ",".join(inputs), out, "-", "-", act_text, None))
        else:
            w, b = m.weight.detach(), m.bias.detach()
            if name == "e0":
                w = w * IN_SCALE
            if name == "out":
                w, b = w / IN_SCALE, b / IN_SCALE
            if kind == "deconv":
                w = w.permute(1, 0, 2, 3)  # stored as [out][in][ky][kx] like the convolutions
            out = w.shape[0]
            blob = np.concatenate([w.contiguous().numpy().ravel(), b.numpy().ravel()])
            rows.append((kind, name, inputs[0], out, m.kernel_size[0], m.stride[0], act_text, blob))
        channels[name] = out
    rows.append(("output", "result", "output", 4, "-", "-", "none", None))
    return rows


def write_graph(net, path):
    rows = layer_rows(net)
    offset = 0
    lines = [
        "# dusklite denoiser graph, format 1. One layer a line:",
        "# kind name inputs out_channels kernel stride activation weight_offset weight_count",
        "# Offsets and counts are in float32 values of the weights file (weights, then biases).",
        f"# {flops_per_tile(net) / 1e9:.2f} GFLOP a 512 x 512 tile.",
    ]
    for kind, name, inputs, out, k, s, act, blob in rows:
        count = 0 if blob is None else blob.size
        lines.append(f"{kind} {name} {inputs} {out} {k} {s} {act} {offset if count else '-'} {count if count else '-'}")
        offset += count
    with open(path, "w") as f:
        f.write("\n".join(lines) + "\n")
    return offset


def write_weights(net, path):
    blobs = [blob for *_, blob in layer_rows(net) if blob is not None]
    data = np.concatenate(blobs).astype("<f4")
    data.tofile(path)
    return data.size


def synthetic_tile(side=FIXTURE_SIDE, seed=5):
    """Four gamma-encoded quad planes of a small synthetic scene with noise."""
    y, x = np.mgrid[0:side, 0:side].astype(np.float32) / side
    base = 0.05 + 0.25 * x + 0.1 * (y > 0.5) + 0.3 * ((x - 0.6) ** 2 + (y - 0.35) ** 2 < 0.04)
    tint = np.array([0.55, 1.0, 1.0, 0.7], np.float32)[:, None, None]
    clean = torch.from_numpy((base[None] * tint).astype(np.float32))[None]
    g = torch.Generator().manual_seed(seed)
    noisy = add_sensor_noise(clean, torch.tensor(16.0), torch.tensor(1.0), g)
    return encode(noisy).numpy().astype("<f4")


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--weights", required=True)
    ap.add_argument("--model", required=True)
    ap.add_argument("--out", required=True)
    ap.add_argument("--graph", action="store_true", help="also write the shared graph file")
    ap.add_argument("--fixture-input")
    args = ap.parse_args()
    torch.set_num_threads(3)
    net = stored_network(args.weights)
    net.eval()
    os.makedirs(args.out, exist_ok=True)
    count = write_weights(net, os.path.join(args.out, f"denoise_{args.model}.weights"))
    if args.graph:
        assert write_graph(net, os.path.join(args.out, "denoise.graph")) == count
    if args.fixture_input:
        tile = np.fromfile(args.fixture_input, "<f4").reshape(1, 4, FIXTURE_SIDE, FIXTURE_SIDE)
    else:
        tile = synthetic_tile()
        tile.tofile(os.path.join(args.out, "fixture_input.f32"))
    with torch.no_grad():
        result = net(torch.from_numpy(tile.copy())).numpy().astype("<f4")
    result.tofile(os.path.join(args.out, f"fixture_output_{args.model}.f32"))
    print(f"model {args.model}: {count} weights, fixture output in [{result.min():.4f}, {result.max():.4f}]")


if __name__ == "__main__":
    main()
