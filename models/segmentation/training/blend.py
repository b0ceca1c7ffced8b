"""Averages the weights of networks that went on from one stored network.

    blend.py portrait|scene DIR DIR [DIR ...] --out DIR

Each DIR holds a graph and weights file of the task, as export.py writes them. Runs that start
from the same weights and keep their normalisations fixed (finetune.py) stay close enough that
the mean of their folded weights is a network of its own, often better than each of them. The
graph files must be the same; the mean of the weights is written beside a copy of the graph.
"""

import argparse
import os
import shutil

import numpy as np


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("task", choices=("portrait", "scene"))
    parser.add_argument("folders", nargs="+")
    parser.add_argument("--out", required=True)
    args = parser.parse_args()
    graphs = [open(os.path.join(d, f"{args.task}.graph")).read() for d in args.folders]
    if any(g != graphs[0] for g in graphs):
        raise SystemExit("the networks have different graphs")
    weights = [np.fromfile(os.path.join(d, f"{args.task}.weights"), "<f4") for d in args.folders]
    os.makedirs(args.out, exist_ok=True)
    source = os.path.join(args.folders[0], f"{args.task}.graph")
    target = os.path.join(args.out, f"{args.task}.graph")
    if os.path.abspath(source) != os.path.abspath(target):
        shutil.copyfile(source, target)
    np.mean(weights, axis=0).astype("<f4").tofile(os.path.join(args.out, f"{args.task}.weights"))
    print(f"{args.task}: mean of {len(weights)} networks' {weights[0].size} weights")


if __name__ == "__main__":
    main()
