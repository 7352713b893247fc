# Builds and installs talvor.array.peaks._kernels with the host interpreter's own compiler
# settings: `pip install .` (or `python setup.py install`). CMake builds the same module from the
# same list of sources and the same export list; it stays the build for development and tests.
# Paths are relative to this file's folder, where pip runs it; nothing here downloads anything.
import os

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

MODULE_DIR = "array/peaks"
HERE = os.path.dirname(os.path.abspath(__file__))


def module_sources():
    with open(os.path.join(HERE, MODULE_DIR, "kernels.sources")) as listing:
        names = [line.strip() for line in listing]
    return [MODULE_DIR + "/" + name for name in names if name and not name.startswith("#")]


class quiet_build_ext(build_ext):
    """The host's flags are a C compiler's; -Wstrict-prototypes only makes g++ warn per file."""

    def build_extensions(self):
        flags = self.compiler.compiler_so
        if "-Wstrict-prototypes" in flags:
            flags.remove("-Wstrict-prototypes")
        build_ext.build_extensions(self)


kernels = Extension(
    "talvor.array.peaks._kernels",
    sources=module_sources(),
    depends=[MODULE_DIR + "/" + name for name in ("kernels_internal.h", "host.h", "owned_ref.h", "peak_kernel.h",
                                                     "kernels.exports")],
    language="c++",
    # Python 2.7's own headers still declare `register` variables, which C++17 warns about.
    extra_compile_args=["-std=c++17", "-Wno-register"],
    # Only the host line's entry point and kernels_module_is_main leave the library, as in the
    # CMake build.
    extra_link_args=["-Wl,--version-script=" + os.path.join(HERE, MODULE_DIR, "kernels.exports")],
)

setup(
    name="talvor.array.peaks",
    version="0.1.0",
    description="A native peak test for windowed filters on Python 2.7 and Python 3 hosts",
    # talvor and talvor.array are namespaces shared with other distributions; both take the one
    # package file in namespace/. talvor.array.peaks is this distribution's own.
    packages=["talvor", "talvor.array", "talvor.array.peaks"],
    package_dir={"talvor": "namespace", "talvor.array": "namespace", "talvor.array.peaks": MODULE_DIR},
    ext_modules=[kernels],
    cmdclass={"build_ext": quiet_build_ext},
    zip_safe=False,
)
