"""Writes the small fixtures that let the engine's masks be checked against the stored networks.

    fixtures.py --data DIR

Portrait: a 512 x 512 picture and its mask, 255 times the person probability, truncated; the same
picture at 640 x 640 and its mask from model 958's compact network.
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
# Frames with sky; the fixture takes the one whose label planes mix sky and other the most in
# every orientation, so that every plane checks both classes.
SCENE_CANDIDATES = ("city-lossless.jpg", "haze-lossless.jpg", "nyc-lossless.jpg", "reflect-lossless.jpg",
                    "sunset-lossless.jpg", "mc2-lossless.jpg", "rain-lossless.jpg")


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
    compact = graph.Reference(os.path.join(MODELS, "portrait_compact.graph"),
                              os.path.join(MODELS, "portrait_compact.weights"))
    mask, small = pipeline.portrait_mask(compact, picture, 640)
    Image.fromarray(small).save(os.path.join(OUT, "portrait_compact_input.png"))
    Image.fromarray(mask).save(os.path.join(OUT, "portrait_compact_mask.png"))

    scene = graph.Reference(os.path.join(MODELS, "scene.graph"), os.path.join(MODELS, "scene.weights"))
    best = None
    for name in SCENE_CANDIDATES:
        frame = np.asarray(Image.open(os.path.join(gb82, name)).convert("RGB"))
        planes = {o: pipeline.scene_labels(scene, frame[..., ::-1], o) for o in (0, 90, 180, 270)}
        shares = [(labels == pipeline.SKY_LABEL).mean() for labels, _ in planes.values()]
        mixed = min(min(s, 1 - s) for s in shares)
        if best is None or mixed > best[0]:
            best = (mixed, name, frame, planes, shares)
    mixed, name, frame, planes, shares = best
    print(f"scene fixture from {name}: sky share by orientation {np.round(shares, 3)}")
    Image.fromarray(frame).save(os.path.join(OUT, "scene_frame.png"))
    for orientation, (labels, upright) in planes.items():
        Image.fromarray(labels).save(os.path.join(OUT, f"scene_labels_{orientation}.png"))
    Image.fromarray(common.dehaze_inverse(planes[0][1])).save(os.path.join(OUT, "scene_input_0.png"))

if __name__ == "__main__":
    main()
