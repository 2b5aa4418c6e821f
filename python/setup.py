"""Builds plexa._plexa through python/CMakeLists.txt, the one build definition
that the project's own CMake build uses too, so that pip and CMake compile the
library's sources with the same flags."""
import os
import re
import shutil
import subprocess
import sys
from pathlib import Path

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

HERE = Path(__file__).resolve().parent


def library_version():
    header = (HERE.parent / "include" / "plexa.h").read_text()
    return re.search(r'#define PLEXA_VERSION_STRING "([^"]+)"', header).group(1)


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        target = Path(self.get_ext_fullpath(ext.name)).resolve()
        build = Path(self.build_temp).resolve() / "cmake"
        # The interpreter running pip is the one whose numpy the module meets.
        subprocess.run(["cmake", "-S", str(HERE), "-B", str(build), "-DCMAKE_BUILD_TYPE=Release",
                        f"-DPython3_EXECUTABLE={sys.executable}"], check=True)
        subprocess.run(["cmake", "--build", str(build), "--target", "plexa_python",
                        "--parallel", str(os.cpu_count() or 1)], check=True)
        target.parent.mkdir(parents=True, exist_ok=True)
        shutil.copyfile(build / "package" / "plexa" / target.name, target)


setup(
    name="plexa",
    version=library_version(),
    description="Layered feed-forward networks of logistic units, with scikit-learn estimators",
    packages=["plexa"],
    package_data={"plexa": ["*.pyi", "py.typed"]},
    ext_modules=[Extension("plexa._plexa", sources=[])],
    cmdclass={"build_ext": CMakeBuild},
    python_requires=">=3.9",
    install_requires=["numpy"],
    extras_require={"sklearn": ["scikit-learn"]},
    zip_safe=False,
)
