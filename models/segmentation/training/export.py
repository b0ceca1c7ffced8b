"""Stores a trained network as a graph file and a float32 weights file.

    export.py portrait|portrait_compact|scene --cache DIR [--out DIR]

Batch normalisations are folded into their convolutions; the stored pair is then run with
nothing but the stored numbers and compared with the training form.
"""

import argparse
import os

import numpy as np
import torch

import graph
import train

MODELS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
TITLES = {
    "portrait": "person probability from 8-bit blue, green, red; any size that is a multiple of 32",
    "portrait_compact": "person probability from 8-bit blue, green, red, within model 958's weights; "
                        "any size that is a multiple of 32",
    "scene": "sky and other classes from the brightened, normalised 384 x 384 red, green, blue planes",
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("task", choices=train.TASKS)
    parser.add_argument("--cache", required=True)
    parser.add_argument("--out", default=MODELS, help="folder for the graph and weights files")
    args = parser.parse_args()
    torch.set_num_threads(1)
    net = graph.GraphNet(train.TASKS[args.task][0]())
    net.load_state_dict(torch.load(os.path.join(args.cache, f"{args.task}.pt")))
    net.eval()
    graph_path = os.path.join(args.out, f"{args.task}.graph")
    weights_path = os.path.join(args.out, f"{args.task}.weights")
    count = graph.write(net, graph_path, weights_path, TITLES[args.task])
    reference = graph.Reference(graph_path, weights_path)
    portrait = args.task.startswith("portrait")
    x = torch.rand(1, 3, 384, 384) * (255 if portrait else 4) - (0 if portrait else 2)
    with torch.no_grad():
        difference = (net(x) - reference(x)).abs().max().item()
    print(f"{args.task}: {count} weights, {os.path.getsize(weights_path)} bytes, "
          f"largest difference to the training form {difference:.2e}")
    assert difference < 1e-4 and np.isfinite(difference)


if __name__ == "__main__":
    main()
