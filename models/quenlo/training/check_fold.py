"""Checks that the linear branches a network trains with fold into its plain 3 x 3
convolutions: the network with its branches run one by one and the plain network it exports
must agree on a random tile. Both run in double precision, so that what rounding leaves is far
below what a wrong fold shows even where the branches have learnt little.

    python3 check_fold.py [--checkpoint CKPT] [--branches 2]

With a checkpoint of train.py, its trained weights and branches are checked; without one, a
network whose every weight and branch factor is drawn at random, so that no zero hides a
wrong fold. Exits with 1 when they differ by more than 1e-9 of the range of the network's
correction (its result less its input).
"""

import argparse
import sys

import torch

from common import Denoiser, plain_state, residual3_in

SIDE = 64


def random_network(branches, seed=3):
    g = torch.Generator().manual_seed(seed)
    net = Denoiser(branches=branches)
    with torch.no_grad():
        for name, p in net.named_parameters():
            if name.startswith("branches.") or name.startswith("out."):
                p.copy_(torch.randn(p.shape, generator=g) * 0.05)
    return net


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--checkpoint")
    ap.add_argument("--branches", type=int, default=2)
    args = ap.parse_args()
    torch.set_num_threads(3)
    if args.checkpoint:
        state = torch.load(args.checkpoint)
        net = Denoiser(residual3=residual3_in(args.checkpoint), branches=state["args"]["branches"])
        net.load_state_dict(state["net"])
    else:
        net = random_network(args.branches)
    net.double()
    plain = Denoiser(widths=net.widths, residual3=len(net.r3)).double()
    plain.load_state_dict(plain_state(net.state_dict()))
    x = torch.rand(1, 4, SIDE, SIDE, generator=torch.Generator().manual_seed(4), dtype=torch.float64)
    net.unfolded = True
    with torch.no_grad():
        want, got = net(x), plain(x)
    scale = float((want - x).abs().max())
    err = float((want - got).abs().max()) / scale
    print(f"folded against branched: largest difference {err:.1e} of the correction's range {scale:.3f}")
    sys.exit(0 if err < 1e-9 else 1)


if __name__ == "__main__":
    main()
