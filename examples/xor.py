#!/usr/bin/env python3
"""A host in Python: trains a 2-3-1 network on XOR through the shared library
with ctypes (nothing to compile), saves it and loads it back.

Usage: xor.py [LIBRARY] [NETWORK-FILE]
LIBRARY defaults to $PLEXA_LIBRARY, else the libplexa that the system finds."""
import ctypes
import ctypes.util
import os
import sys


class Layer(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("UnitCount", ctypes.c_int16),
                ("Outputs", ctypes.POINTER(ctypes.c_float)),
                ("Errors", ctypes.POINTER(ctypes.c_float)),
                ("Weights", ctypes.POINTER(ctypes.POINTER(ctypes.c_float))),
                ("SpareWeights", ctypes.POINTER(ctypes.POINTER(ctypes.c_float))),
                ("WeightDeltas", ctypes.POINTER(ctypes.POINTER(ctypes.c_float)))]


class Network(ctypes.Structure):
    _pack_ = 1
    _fields_ = [("LayerCount", ctypes.c_int16),
                ("LayerSizes", ctypes.POINTER(ctypes.c_int16)),
                ("Layers", ctypes.POINTER(ctypes.POINTER(Layer))),
                ("InputLayer", ctypes.POINTER(Layer)),
                ("OutputLayer", ctypes.POINTER(Layer)),
                ("Momentum", ctypes.c_float),
                ("LearningRate", ctypes.c_float),
                ("Gain", ctypes.c_float),
                ("Error", ctypes.c_float)]


def load_library(path):
    """Opens the library and declares the functions this host uses."""
    path = path or os.environ.get("PLEXA_LIBRARY") or ctypes.util.find_library("plexa")
    if not path:
        sys.exit("xor.py: libplexa not found; give its path as the first argument")
    lib = ctypes.CDLL(path)
    handle = ctypes.POINTER(Network)
    floats = ctypes.POINTER(ctypes.c_float)
    lib.GenerateNetwork.restype = handle
    lib.GenerateNetwork.argtypes = [ctypes.c_int16, ctypes.POINTER(ctypes.c_int16),
                                    ctypes.c_float, ctypes.c_float, ctypes.c_float]
    lib.InitializeRandoms.argtypes = [ctypes.c_int16]
    lib.RandomWeights.argtypes = [handle]
    lib.SimulateNet.argtypes = [handle, floats, floats, floats, ctypes.c_int16]
    lib.GetError.restype = ctypes.c_float
    lib.GetError.argtypes = [handle]
    lib.SaveNet.argtypes = [handle, ctypes.c_char_p]
    lib.LoadNet.restype = handle
    lib.LoadNet.argtypes = [ctypes.c_char_p]
    return lib


PATTERNS = [((0.0, 0.0), 0.0), ((0.0, 1.0), 1.0), ((1.0, 0.0), 1.0), ((1.0, 1.0), 0.0)]


def run_pattern(lib, net, inputs, target, training):
    """Runs one pattern; returns the output and the pattern's error."""
    given = (ctypes.c_float * 2)(*inputs)
    output = (ctypes.c_float * 1)()
    wanted = (ctypes.c_float * 1)(target)
    lib.SimulateNet(net, given, output, wanted, training)
    return output[0], lib.GetError(net)


def correct_patterns(lib, net):
    """Prints the outputs and counts those on the right side of 0.5."""
    correct = 0
    for inputs, target in PATTERNS:
        output, _ = run_pattern(lib, net, inputs, target, 0)
        print(f"  {inputs[0]:g} xor {inputs[1]:g} -> {output:.4f}")
        correct += (output > 0.5) == (target > 0.5)
    return correct


def main():
    lib = load_library(sys.argv[1] if len(sys.argv) > 1 else None)
    path = sys.argv[2] if len(sys.argv) > 2 else "xor-python.net"
    sizes = (ctypes.c_int16 * 3)(2, 3, 1)
    net = lib.GenerateNetwork(3, sizes, 0.9, 0.5, 1.0)
    if not net:
        sys.exit("xor.py: cannot build the network")
    lib.InitializeRandoms(1)
    lib.RandomWeights(net)

    epoch, worst = 0, 1.0
    while epoch < 20000 and worst > 0.005:
        worst = max(run_pattern(lib, net, inputs, target, 1)[1] for inputs, target in PATTERNS)
        epoch += 1
    record = net.contents
    print(f"trained a {'-'.join(str(record.LayerSizes[i]) for i in range(record.LayerCount))} network "
          f"for {epoch} epochs, largest pattern error {worst:.6f}")
    trained = correct_patterns(lib, net)

    lib.SaveNet(net, path.encode())
    loaded = lib.LoadNet(path.encode())
    if not loaded:
        sys.exit(f"xor.py: cannot read back {path}")
    print(f"saved to {path} and loaded back:")
    if trained != 4 or correct_patterns(lib, loaded) != 4:
        sys.exit("xor.py: the network did not learn XOR")


if __name__ == "__main__":
    main()
