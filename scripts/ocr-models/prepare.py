#!/usr/bin/python3
"""Rewrites the text detection and recognition graphs so that OpenCV 4.6's
dnn module loads them: Clip takes its bounds as attributes, the recogniser's
width is fixed per file (its shape arithmetic folded into constants), and its
per-channel constants are applied along the axis OpenCV broadcasts.

Usage: prepare.py SOURCE_FOLDER TARGET_FOLDER
SOURCE_FOLDER holds ch_PP-OCRv4_det_infer.onnx, ch_PP-OCRv4_rec_infer.onnx and
ppocr_keys_v1.txt; TARGET_FOLDER gets detect.onnx, read-<width>.onnx and keys.txt.
"""

import os
import shutil
import sys

import numpy as np
import onnx
from onnx import helper, numpy_helper, shape_inference

# Line widths, in pixels at the recogniser's height of 48, one graph each.
READ_WIDTHS = (160, 320, 480, 640, 960)
CLASSES = 6625


def constants(graph):
    values = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    for node in graph.node:
        if node.op_type == "Constant":
            values[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
    return values


def attribute(node, name, default=None):
    for a in node.attribute:
        if a.name == name:
            return helper.get_attribute_value(a)
    return default


def clip_with_attributes(graph):
    values = constants(graph)
    for node in graph.node:
        if node.op_type == "Clip" and len(node.input) > 1:
            low = float(values[node.input[1]]) if node.input[1] else -3.4e38
            high = float(values[node.input[2]]) if len(node.input) > 2 and node.input[2] else 3.4e38
            del node.input[1:]
            node.attribute.extend([helper.make_attribute("min", low), helper.make_attribute("max", high)])


def evaluate(node, inputs):
    """The value of a node whose inputs are all known, or None."""
    op = node.op_type
    if op == "Cast":
        return inputs[0].astype(onnx.mapping.TENSOR_TYPE_TO_NP_TYPE[attribute(node, "to")])
    if op == "Slice":
        data = inputs[0]
        if len(inputs) >= 3:
            starts, ends = inputs[1], inputs[2]
            axes = inputs[3] if len(inputs) > 3 else range(len(starts))
            steps = inputs[4] if len(inputs) > 4 else [1] * len(starts)
        else:
            starts, ends = attribute(node, "starts"), attribute(node, "ends")
            axes = attribute(node, "axes", list(range(len(starts))))
            steps = [1] * len(starts)
        cut = [slice(None)] * data.ndim
        for s, e, a, st in zip(starts, ends, axes, steps):
            cut[int(a)] = slice(int(s), int(min(e, 2**62)), int(st))
        return data[tuple(cut)]
    if op == "Concat":
        return np.concatenate(inputs, axis=attribute(node, "axis"))
    if op == "Gather":
        return np.take(inputs[0], inputs[1], axis=attribute(node, "axis", 0))
    if op == "Unsqueeze":
        value = inputs[0]
        for a in sorted(attribute(node, "axes")):
            value = np.expand_dims(value, a)
        return value
    if op == "Squeeze":
        return np.squeeze(inputs[0], axis=tuple(attribute(node, "axes")))
    if op in ("Mul", "Add", "Sub"):
        return {"Mul": np.multiply, "Add": np.add, "Sub": np.subtract}[op](inputs[0], inputs[1])
    if op == "Div":
        return inputs[0] // inputs[1] if inputs[0].dtype.kind == "i" else inputs[0] / inputs[1]
    return None


def fold_shapes(model):
    """One pass: Shape nodes of known shapes, and what follows from them, become constants."""
    graph = model.graph
    for output in graph.output:
        output.type.tensor_type.ClearField("shape")
    del graph.value_info[:]
    inferred = shape_inference.infer_shapes(model, data_prop=True)
    shapes = {}
    for v in list(inferred.graph.value_info) + list(inferred.graph.input):
        shapes[v.name] = [d.dim_value if d.HasField("dim_value") else None for d in v.type.tensor_type.shape.dim]
    values = {t.name: numpy_helper.to_array(t) for t in graph.initializer}
    folded = []
    for node in graph.node:
        if node.op_type == "Constant":
            values[node.output[0]] = numpy_helper.to_array(node.attribute[0].t)
            continue
        value = None
        if node.op_type == "Shape":
            shape = shapes.get(node.input[0])
            if shape and all(shape):
                value = np.array(shape, dtype=np.int64)
        elif node.input and all(i in values for i in node.input):
            value = evaluate(node, [values[i] for i in node.input])
        if value is not None:
            values[node.output[0]] = np.asarray(value)
            folded.append(node)
    kept = [n for n in graph.node if n not in folded]
    used = {i for n in kept for i in n.input}
    del graph.node[:]
    graph.node.extend(kept)
    for node in folded:
        if node.output[0] in used:
            graph.initializer.append(numpy_helper.from_array(values[node.output[0]], node.output[0]))
    output = graph.output[0].type.tensor_type
    output.shape.dim.add().dim_value = 1
    output.shape.dim.add().dim_param = "steps"
    output.shape.dim.add().dim_value = CLASSES
    return len(folded)


def channels_last_constants(graph):
    """OpenCV broadcasts a vector along axis 1; the sequence layers' vectors
    apply along the last axis of [1, steps, channels], so those operations run
    on the transposed sequence."""
    values = constants(graph)
    nodes = []
    for node in graph.node:
        if node.op_type in ("Mul", "Add") and len(node.input) == 2:
            vector = [k for k, name in enumerate(node.input) if name in values and values[name].ndim == 1 and values[name].size > 1]
            if vector:
                k = vector[0]
                x = node.input[1 - k]
                out = node.output[0]
                inputs = list(node.input)
                inputs[1 - k] = x + "_channels"
                nodes.append(helper.make_node("Transpose", [x], [x + "_channels"], perm=[0, 2, 1], name=node.name + "_in"))
                nodes.append(helper.make_node(node.op_type, inputs, [out + "_channels"], name=node.name))
                nodes.append(helper.make_node("Transpose", [out + "_channels"], [out], perm=[0, 2, 1], name=node.name + "_out"))
                continue
        nodes.append(node)
    del graph.node[:]
    graph.node.extend(nodes)


def reader(source, width):
    model = onnx.load(source)
    dims = model.graph.input[0].type.tensor_type.shape.dim
    dims[0].dim_value = 1
    dims[3].dim_value = width
    while fold_shapes(model):
        if not any(n.op_type == "Shape" for n in model.graph.node):
            break
    if any(n.op_type == "Shape" for n in model.graph.node):
        raise SystemExit("the recogniser's shapes could not all be folded")
    clip_with_attributes(model.graph)
    channels_last_constants(model.graph)
    return model


def main():
    source, target = sys.argv[1], sys.argv[2]
    os.makedirs(target, exist_ok=True)
    detector = onnx.load(os.path.join(source, "ch_PP-OCRv4_det_infer.onnx"))
    clip_with_attributes(detector.graph)
    onnx.save(detector, os.path.join(target, "detect.onnx"))
    for width in READ_WIDTHS:
        onnx.save(reader(os.path.join(source, "ch_PP-OCRv4_rec_infer.onnx"), width), os.path.join(target, f"read-{width}.onnx"))
    shutil.copyfile(os.path.join(source, "ppocr_keys_v1.txt"), os.path.join(target, "keys.txt"))


if __name__ == "__main__":
    main()
