from ._plexa import Network as Network, seed as seed, version as version

__version__: str
