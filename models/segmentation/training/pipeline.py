"""What the two libraries do around their networks, for measuring and for the fixtures.

Masks are made as the libraries make them: the portrait mask is the integer part of 255 times
the person probability; the scene labels take the best of three scores (ties to the higher
class, none below -1), are cleaned of isolated values, and 11 marks sky.
"""

import numpy as np
import torch
from PIL import Image

import common

SKY_LABEL = 11
LABELS = np.array([0, SKY_LABEL, 15], np.uint8)


def portrait_mask(reference, rgb, size):
    """8-bit person mask of a picture squashed to size x size, from its B, G, R bytes."""
    small = np.asarray(Image.fromarray(rgb).resize((size, size), Image.BILINEAR))
    return portrait_mask_of_input(reference, small), small


def portrait_mask_of_input(reference, small_rgb):
    x = torch.from_numpy(small_rgb[..., ::-1].astype(np.float32).transpose(2, 0, 1).copy())[None]
    p = reference(x)[0, 1].numpy()
    return np.trunc(p * np.float32(255)).astype(np.uint8)


def scene_scores(reference, upright_rgb):
    x = torch.from_numpy(common.scene_input(upright_rgb))[None]
    return reference(x)[0].numpy()


def labels_of(scores):
    s0, s1, s2 = scores
    best = np.where(s0 < -1, np.float32(-1), s0)
    cls = np.where(s0 < -1, -1, 0)
    take1 = s1 >= best
    cls = np.where(take1, 1, cls)
    best = np.where(take1, s1, best)
    cls = np.where(s2 >= best, 2, cls)
    return np.where(cls < 0, 255, LABELS[np.maximum(cls, 0)]).astype(np.uint8)


def clean(labels):
    """Removes isolated labels in one sweep, row by row, seeing earlier changes."""
    a = labels.tolist()
    n = len(a)
    last = n - 4  # 380 for 384 rows: the last pixel with a neighbour three further on
    for y in range(n):
        row = a[y]
        for x in range(n):
            p = row[x]
            if x > last:
                if p != row[x - 1]:
                    row[x] = row[x - 1]
            elif y > last:
                if p != a[y - 1][x]:
                    row[x] = a[y - 1][x]
            elif y == 0 and x == 0:
                if p != a[1][0] and p != row[3]:
                    row[x] = a[1][0]
            elif y == 0:
                if p != row[x - 1] and p != a[3][x]:
                    row[x] = row[x - 1]
            elif x == 0:
                u, d3 = a[y - 1][0], a[y + 3][0]
                if p != u and p != d3 and u != d3:
                    row[x] = u
            else:
                if p != row[x - 1] and p != row[x + 3]:
                    p = row[x - 1]
                u = a[y - 1][x]
                if p != u and p != a[y + 3][x]:
                    p = u
                row[x] = p
    return np.array(a, np.uint8)


def turn(image, orientation):
    """The scene library's turn of its small image before the network (clockwise degrees)."""
    return np.ascontiguousarray(np.rot90(image, {0: 0, 90: -1, 180: 2, 270: 1}[orientation]))


def scene_labels(reference, bgr_frame, orientation=0):
    """Cleaned network-side label plane of a B, G, R frame, as the network sees it (turned)."""
    upright = turn(common.shrink_to_scene(bgr_frame), orientation)
    return clean(labels_of(scene_scores(reference, upright))), upright
