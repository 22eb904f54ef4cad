#!/usr/bin/python3
"""Writes models/sample-house.glb: the 3D model a fresh installation starts with.

A house with a garage, two cars, a porch lamp, a weathervane and roller blinds in front of the
windows, each a separately named mesh on a node of its own, so the dashboard can bind meshes to
devices and animate them. Every node sits where its piece turns or rolls: a blind's node is at its
top edge (scaling it on y rolls it up), the weathervane's on its mast (it turns about y), the garage
door's at its bottom edge (it slides up on y).

glTF 2.0 binary, written with the standard library only:
    /usr/bin/python3 tools/make_sample_house.py
"""

import json
import os
import struct

OUT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "models", "sample-house.glb")


def box(cx, cy, cz, sx, sy, sz):
    """Flat-shaded box around (cx, cy, cz) with sizes (sx, sy, sz): positions, normals, indices."""
    hx, hy, hz = sx / 2, sy / 2, sz / 2
    faces = [
        ((1, 0, 0), [(hx, -hy, hz), (hx, -hy, -hz), (hx, hy, -hz), (hx, hy, hz)]),
        ((-1, 0, 0), [(-hx, -hy, -hz), (-hx, -hy, hz), (-hx, hy, hz), (-hx, hy, -hz)]),
        ((0, 1, 0), [(-hx, hy, hz), (hx, hy, hz), (hx, hy, -hz), (-hx, hy, -hz)]),
        ((0, -1, 0), [(-hx, -hy, -hz), (hx, -hy, -hz), (hx, -hy, hz), (-hx, -hy, hz)]),
        ((0, 0, 1), [(-hx, -hy, hz), (hx, -hy, hz), (hx, hy, hz), (-hx, hy, hz)]),
        ((0, 0, -1), [(hx, -hy, -hz), (-hx, -hy, -hz), (-hx, hy, -hz), (hx, hy, -hz)]),
    ]
    return quads(faces, (cx, cy, cz))


def quads(faces, offset=(0, 0, 0)):
    positions, normals, indices = [], [], []
    for normal, corners in faces:
        base = len(positions)
        for x, y, z in corners:
            positions.append((x + offset[0], y + offset[1], z + offset[2]))
            normals.append(normal)
        if len(corners) == 4:
            indices += [base, base + 1, base + 2, base, base + 2, base + 3]
        else:
            indices += [base, base + 1, base + 2]
    return positions, normals, indices


def gable_roof(width, depth, rise, overhang):
    """A pitched roof whose ridge runs along z, its eaves at y = 0."""
    hw, hd = width / 2 + overhang, depth / 2 + overhang
    slope = (rise ** 2 + hw ** 2) ** 0.5
    ny, nx = hw / slope, rise / slope
    faces = [
        ((nx, ny, 0), [(hw, 0, hd), (hw, 0, -hd), (0, rise, -hd), (0, rise, hd)]),
        ((-nx, ny, 0), [(-hw, 0, -hd), (-hw, 0, hd), (0, rise, hd), (0, rise, -hd)]),
        ((0, 0, 1), [(-hw, 0, hd), (hw, 0, hd), (0, rise, hd)]),
        ((0, 0, -1), [(hw, 0, -hd), (-hw, 0, -hd), (0, rise, -hd)]),
        ((0, -1, 0), [(-hw, 0, -hd), (hw, 0, -hd), (hw, 0, hd), (-hw, 0, hd)]),
    ]
    return quads(faces)


def merge(*parts):
    positions, normals, indices = [], [], []
    for p, n, i in parts:
        base = len(positions)
        positions += p
        normals += n
        indices += [base + k for k in i]
    return positions, normals, indices


MATERIALS = {
    "grass": (0.33, 0.55, 0.27),
    "paving": (0.62, 0.62, 0.60),
    "wall": (0.90, 0.85, 0.74),
    "roof": (0.55, 0.20, 0.16),
    "wood": (0.45, 0.30, 0.18),
    "glass": (0.55, 0.75, 0.90),
    "blind": (0.80, 0.80, 0.78),
    "garage": (0.75, 0.75, 0.73),
    "door": (0.95, 0.95, 0.95),
    "red car": (0.75, 0.10, 0.10),
    "blue car": (0.15, 0.30, 0.70),
    "tyre": (0.08, 0.08, 0.08),
    "lamp": (1.00, 0.85, 0.40),
    "metal": (0.35, 0.35, 0.38),
}


def car(body_material):
    body = box(0, 0.75, 0, 1.8, 0.7, 4.2)
    cabin = box(0, 1.4, -0.2, 1.6, 0.6, 2.2)
    return [(merge(body, cabin), body_material),
            (merge(*(box(x, 0.35, z, 0.3, 0.7, 0.7) for x in (-0.85, 0.85) for z in (-1.3, 1.3))), "tyre")]


# (node and mesh name, node translation, [(geometry, material), ...])
WINDOW_Y = 3.2
PARTS = [
    ("Ground", (0, -0.05, 0), [(box(0, 0, 0, 40, 0.1, 30), "grass")]),
    ("Driveway", (9.5, 0.01, 8), [(box(0, 0, 0, 6, 0.02, 9), "paving")]),
    ("House", (0, 0, 0), [(box(0, 2.5, 0, 12, 5, 9), "wall")]),
    ("Roof", (0, 5, 0), [(gable_roof(12, 9, 3, 0.4), "roof")]),
    ("Front_Door", (-3.5, 0, 4.55), [(box(0, 1.1, 0, 1.2, 2.2, 0.1), "wood")]),
    ("Window_Living", (0, WINDOW_Y, 4.52), [(box(0, 0, 0, 2.4, 1.6, 0.05), "glass")]),
    ("Window_Kitchen", (3.6, WINDOW_Y, 4.52), [(box(0, 0, 0, 1.6, 1.6, 0.05), "glass")]),
    ("Window_Bedroom", (-6.02, WINDOW_Y, 0), [(box(0, 0, 0, 0.05, 1.6, 2.4), "glass")]),
    # Blinds hang from their node: the geometry reaches down from the top edge.
    ("Blind_Living", (0, WINDOW_Y + 0.85, 4.6), [(box(0, -0.85, 0, 2.6, 1.7, 0.04), "blind")]),
    ("Blind_Kitchen", (3.6, WINDOW_Y + 0.85, 4.6), [(box(0, -0.85, 0, 1.8, 1.7, 0.04), "blind")]),
    ("Blind_Bedroom", (-6.1, WINDOW_Y + 0.85, 0), [(box(0, -0.85, 0, 0.04, 1.7, 2.6), "blind")]),
    ("Porch_Lamp", (-2.6, 2.6, 4.6), [(box(0, 0, 0, 0.25, 0.35, 0.2), "lamp")]),
    ("Weathervane", (3, 8.0, 0), [(merge(box(0, 0.6, 0, 0.08, 1.2, 0.08), box(0.3, 1.1, 0, 1.0, 0.15, 0.04),
                                         box(-0.3, 1.1, 0, 0.2, 0.4, 0.04)), "metal")]),
    ("Garage", (9.5, 0, -0.5), [(box(0, 1.75, 0, 6, 3.5, 7), "garage"),
                               (box(0, 3.6, 0, 6.4, 0.2, 7.4), "roof")]),
    ("Garage_Door", (9.5, 0, 3.05), [(box(0, 1.4, 0, 4.6, 2.8, 0.08), "door")]),
    ("Car_Red", (9.5, 0, 8.5), None),
    ("Car_Blue", (-9, 0, 7), None),
]


def build():
    names = list(MATERIALS)
    materials = [{"name": n, "pbrMetallicRoughness": {"baseColorFactor": [*MATERIALS[n], 1.0],
                                                       "metallicFactor": 0.0, "roughnessFactor": 0.8}}
                 for n in names]
    blob = bytearray()
    views, accessors, meshes, nodes = [], [], [], []

    def add_view(data, target):
        while len(blob) % 4:
            blob.append(0)
        views.append({"buffer": 0, "byteOffset": len(blob), "byteLength": len(data), "target": target})
        blob.extend(data)
        return len(views) - 1

    def add_primitive(geometry, material):
        positions, normals, indices = geometry
        pos = add_view(b"".join(struct.pack("<3f", *p) for p in positions), 34962)
        nor = add_view(b"".join(struct.pack("<3f", *n) for n in normals), 34962)
        idx = add_view(struct.pack("<%dH" % len(indices), *indices), 34963)
        lo = [min(p[k] for p in positions) for k in range(3)]
        hi = [max(p[k] for p in positions) for k in range(3)]
        accessors.append({"bufferView": pos, "componentType": 5126, "count": len(positions), "type": "VEC3",
                          "min": lo, "max": hi})
        accessors.append({"bufferView": nor, "componentType": 5126, "count": len(normals), "type": "VEC3"})
        accessors.append({"bufferView": idx, "componentType": 5123, "count": len(indices), "type": "SCALAR"})
        n = len(accessors)
        return {"attributes": {"POSITION": n - 3, "NORMAL": n - 2}, "indices": n - 1,
                "material": names.index(material)}

    for name, translation, pieces in PARTS:
        if pieces is None:
            pieces = car("red car" if name == "Car_Red" else "blue car")
        meshes.append({"name": name, "primitives": [add_primitive(g, m) for g, m in pieces]})
        nodes.append({"name": name, "mesh": len(meshes) - 1, "translation": list(translation)})

    doc = {
        "asset": {"version": "2.0", "generator": "vorn tools/make_sample_house.py"},
        "scene": 0,
        "scenes": [{"name": "Sample house", "nodes": list(range(len(nodes)))}],
        "nodes": nodes,
        "meshes": meshes,
        "materials": materials,
        "accessors": accessors,
        "bufferViews": views,
        "buffers": [{"byteLength": len(blob)}],
    }
    text = json.dumps(doc, separators=(",", ":")).encode()
    text += b" " * (-len(text) % 4)
    blob.extend(b"\0" * (-len(blob) % 4))
    total = 12 + 8 + len(text) + 8 + len(blob)
    return (struct.pack("<4sII", b"glTF", 2, total) + struct.pack("<I4s", len(text), b"JSON") + text +
            struct.pack("<I4s", len(blob), b"BIN\0") + bytes(blob))


if __name__ == "__main__":
    data = build()
    with open(OUT, "wb") as f:
        f.write(data)
    print("wrote %s (%d bytes)" % (os.path.normpath(OUT), len(data)))
