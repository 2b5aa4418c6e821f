"""Plexa for Python: layered feed-forward networks of logistic units.

``Network`` wraps one network of the Plexa library; its files are the same
bytes as those of the C library's ``SaveNet`` and ``LoadNet``. The
scikit-learn estimators are in ``plexa.sklearn``.
"""

import os
import tempfile

from ._plexa import Network, seed, version

__all__ = ["Network", "seed", "version"]
__version__ = version


def _network_from_file_bytes(data):
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "network")
        with open(path, "wb") as file:
            file.write(data)
        return Network.load(path)


def _reduce_network(network):
    # A network pickles (and copies) as its file, the one exact image of it.
    with tempfile.TemporaryDirectory() as directory:
        path = os.path.join(directory, "network")
        network.save(path)
        with open(path, "rb") as file:
            return _network_from_file_bytes, (file.read(),)


Network.__reduce__ = _reduce_network
