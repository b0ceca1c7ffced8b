"""Runs an exported graph with plain NumPy, from the format's description
alone, and compares the result with the training framework's fixture output.

    python3 verify.py DIR MODEL
"""

import sys

import numpy as np


def conv3x3(x, w, b, stride):
    c, h, wd = x.shape
    p = np.pad(x, ((0, 0), (1, 1), (1, 1)))
    oh, ow = h // stride, wd // stride
    out = np.tile(b[:, None, None], (1, oh, ow)).astype(np.float64)
    for ky in range(3):
        for kx in range(3):
            patch = p[:, ky : ky + stride * oh : stride, kx : kx + stride * ow : stride]
            out += np.einsum("oi,ihw->ohw", w[:, :, ky, kx], patch)
    return out


def deconv2x2(x, w, b):
    c, h, wd = x.shape
    out = np.empty((w.shape[0], 2 * h, 2 * wd))
    for ky in range(2):
        for kx in range(2):
            out[:, ky::2, kx::2] = np.einsum("oi,ihw->ohw", w[:, :, ky, kx], x) + b[:, None, None]
    return out


def activate(v, text):
    if text == "none":
        return v
    slope = float(text.split(":")[1])
    return np.where(v >= 0, v, slope * v)


def run(graph_path, weights_path, x):
    weights = np.fromfile(weights_path, "<f4").astype(np.float64)
    tensors, result, used = {}, None, 0
    for line in open(graph_path):
        if line.startswith("#") or not line.strip():
            continue
        kind, name, inputs, out, k, s, act, offset, count = line.split()
        if kind == "input":
            tensors[name] = x
            continue
        if kind == "output":
            result = tensors[inputs]
            continue
        srcs = [tensors[i] for i in inputs.split(",")]
        if kind == "add":
            v = srcs[0] + srcs[1]
        else:
            o, i, kk = int(out), srcs[0].shape[0], int(k)
            blob = weights[int(offset) : int(offset) + int(count)]
            assert blob.size == o * i * kk * kk + o
            w, b = blob[: -o].reshape(o, i, kk, kk), blob[-o:]
            v = conv3x3(srcs[0], w, b, int(s)) if kind == "conv" else deconv2x2(srcs[0], w, b)
            used += blob.size
        tensors[name] = activate(v, act)
    assert used == weights.size, "the weights file has values no layer reads"
    return result


def main():
    folder, model = sys.argv[1], sys.argv[2]
    x = np.fromfile(f"{folder}/fixture_input.f32", "<f4").reshape(4, 64, 64).astype(np.float64)
    want = np.fromfile(f"{folder}/fixture_output_{model}.f32", "<f4").reshape(4, 64, 64)
    got = run(f"{folder}/denoise.graph", f"{folder}/denoise_{model}.weights", x)
    err = np.abs(got - want).max()
    print(f"model {model}: largest difference {err:.2e}")
    sys.exit(0 if err < 1e-4 else 1)


if __name__ == "__main__":
    main()
