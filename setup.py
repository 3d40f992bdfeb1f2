"""Builds the compiled core of the tvreg package with the project's CMake.

The extension tvreg._tvreg is the CMake target tvreg_python. The backend is CMake's
default (CUDA and CPU when nvcc is found, the CPU alone otherwise); options in the
CMAKE_ARGS environment variable, such as -DTV_BACKEND=cpu, are passed on to CMake.
"""
import os
import re
import shlex
import subprocess
import sys

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

ROOT = os.path.dirname(os.path.abspath(__file__))


def project_version():
    """The version in the project's CMake file, the one place it is written."""
    with open(os.path.join(ROOT, "CMakeLists.txt")) as f:
        return re.search(r"project\(tvreg VERSION ([0-9.]+)", f.read())[1]


class CMakeBuild(build_ext):
    def build_extension(self, ext):
        build_dir = os.path.abspath(os.path.join(self.build_temp, "cmake"))
        configure = ["cmake", "-S", ROOT, "-B", build_dir, f"-DPython_EXECUTABLE={sys.executable}",
                     "-DBUILD_TESTING=OFF", "-DCMAKE_BUILD_TYPE=Release", "-DTV_INSTALL_PYTHONDIR=."]
        configure += shlex.split(os.environ.get("CMAKE_ARGS", ""))
        subprocess.run(configure, check=True)
        # CMake's own setting when the user gives one, else the cores this process may use.
        jobs = os.environ.get("CMAKE_BUILD_PARALLEL_LEVEL") or str(len(os.sched_getaffinity(0)))
        subprocess.run(["cmake", "--build", build_dir, "--target", "tvreg_python", "-j", jobs], check=True)
        # The package as CMake installs it (component python), into the folder the wheel is
        # made from: the folder that holds tvreg/.
        package_parent = os.path.dirname(os.path.dirname(self.get_ext_fullpath(ext.name)))
        subprocess.run(["cmake", "--install", build_dir, "--component", "python", "--prefix", package_parent],
                       check=True)


setup(version=project_version(), ext_modules=[Extension("tvreg._tvreg", sources=[])],
      cmdclass={"build_ext": CMakeBuild})
