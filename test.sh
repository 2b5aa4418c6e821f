#!/usr/bin/env bash
# Installs what is missing, then configures, builds and runs every test.
set -euo pipefail
cd "$(dirname "$0")"
.ci/install cmake g++ make binutils libgtest-dev pkg-config python3 libcli11-dev libfmt-dev nlohmann-json3-dev \
  python3-dev pybind11-dev python3-pybind11 python3-numpy python3-sklearn python3-pandas python3-pytest \
  python3-pip python3-setuptools python3-wheel python3-venv
# Debian's Python modules belong to /usr/bin/python3, whatever python3 comes first on the PATH.
cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DPLEXA_BUILD_PYTHON=ON -DPython3_EXECUTABLE=/usr/bin/python3
cmake --build build --parallel "$(nproc)"
ctest --test-dir build --output-on-failure --parallel "$(nproc)"
# The Python package the way users install it: pip, offline, Debian's packages only.
/usr/bin/python3 -m pip install ./python --quiet --root-user-action=ignore --no-build-isolation --no-index --no-deps --upgrade --target build/pip-install
(cd build && PYTHONPATH=pip-install /usr/bin/python3 -c 'import plexa.sklearn; plexa.Network([2, 1]).randomize(1)')
