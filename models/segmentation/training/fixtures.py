"""Writes the small fixtures that let the engine's masks be checked against the stored networks.

    fixtures.py --data DIR

Portrait: a 512 x 512 picture and its mask, 255 times the person probability, truncated.
Scene: a 576 x 576 frame and, for each orientation, the cleaned label plane that the network
gives for the frame turned by it, before the plane is turned back.
"""

import argparse
import os

import numpy as np
from PIL import Image

import common
import graph
import pipeline

MODELS = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
OUT = os.path.join(MODELS, "fixtures")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--data", required=True)
    args = parser.parse_args()
    os.makedirs(OUT, exist_ok=True)
    gb82 = os.path.join(args.data, "photos", "gb82")

    portrait = graph.Reference(os.path.join(MODELS, "portrait.graph"), os.path.join(MODELS, "portrait.weights"))
    picture = np.asarray(Image.open(os.path.join(gb82, "girl-lossless.jpg")).convert("RGB"))
    mask, small = pipeline.portrait_mask(portrait, picture, 512)
    Image.fromarray(small).save(os.path.join(OUT, "portrait_input.png"))
    Image.fromarray(mask).save(os.path.join(OUT, "portrait_mask.png"))

    scene = graph.Reference(os.path.join(MODELS, "scene.graph"), os.path.join(MODELS, "scene.weights"))
    frame = np.asarray(Image.open(os.path.join(gb82, "city-lossless.jpg")).convert("RGB"))
    Image.fromarray(frame).save(os.path.join(OUT, "scene_frame.png"))
    for orientation in (0, 90, 180, 270):
        labels, upright = pipeline.scene_labels(scene, frame[..., ::-1], orientation)
        Image.fromarray(labels).save(os.path.join(OUT, f"scene_labels_{orientation}.png"))
        if orientation == 0:
            Image.fromarray(common.dehaze_inverse(upright)).save(os.path.join(OUT, "scene_input_0.png"))
        print(orientation, "sky share", (labels == pipeline.SKY_LABEL).mean())


if __name__ == "__main__":
    main()
