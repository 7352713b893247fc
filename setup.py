# Builds and installs talvor.array.peaks._kernels and talvor.array.peaks._arrays with the host
# interpreter's own compiler settings: `pip install .` (or `python setup.py install`). CMake builds
# the same modules from the same lists of sources and the same export lists; it stays the build for
# development and tests.
# Paths are relative to this file's folder, where pip runs it; nothing here downloads anything.
import os
import platform
import shutil
import tempfile
from distutils.errors import CompileError

from setuptools import Extension, setup
from setuptools.command.build_ext import build_ext

MODULE_DIR = "array/peaks"
HERE = os.path.dirname(os.path.abspath(__file__))


def module_sources(listing_name):
    with open(os.path.join(HERE, MODULE_DIR, listing_name)) as listing:
        names = [line.strip() for line in listing]
    return [MODULE_DIR + "/" + name for name in names if name and not name.startswith("#")]


# Keeps the kernel's jumps off 32-byte boundaries, as the CMake build does: the assembler's form
# (GCC) or the driver's (clang), whichever the host's compiler takes, on x86-64 only.
ALIGNMENT_FLAGS = ["-Wa,-mbranches-within-32B-boundaries", "-mbranches-within-32B-boundaries"]


def accepted_flag(compiler, candidates):
    folder = tempfile.mkdtemp()
    try:
        probe = os.path.join(folder, "probe.cpp")
        with open(probe, "w") as out:
            out.write("int probe(int x) { return x ? 1 : 2; }\n")
        for flag in candidates:
            try:
                compiler.compile([probe], output_dir=folder, extra_postargs=["-Werror", flag])
            except CompileError:
                continue
            return flag
        return None
    finally:
        shutil.rmtree(folder)


class quiet_build_ext(build_ext):
    """The host's flags are a C compiler's; -Wstrict-prototypes only makes g++ warn per file."""

    def build_extensions(self):
        flags = self.compiler.compiler_so
        if "-Wstrict-prototypes" in flags:
            flags.remove("-Wstrict-prototypes")
        alignment = accepted_flag(self.compiler, ALIGNMENT_FLAGS) if platform.machine() in ("x86_64", "AMD64") else None
        if alignment:
            for extension in self.extensions:
                extension.extra_compile_args.append(alignment)
        build_ext.build_extensions(self)


kernels = Extension(
    "talvor.array.peaks._kernels",
    sources=module_sources("kernels.sources"),
    depends=[MODULE_DIR + "/" + name for name in ("owned_ref.h", "host.h", "module_names.h", "module_objects.h",
                                                     "traceback_entries.h", "capsule.h", "parameter_conversion.h",
                                                     "argument_binding.h", "kernels_module.h",
                                                     "peak_kernel.h", "kernels.exports")],
    language="c++",
    # Python 2.7's own headers still declare `register` variables, which C++17 warns about.
    extra_compile_args=["-std=c++17", "-Wno-register"],
    # Only the host line's entry point and kernels_module_is_main leave the library, as in the
    # CMake build.
    extra_link_args=["-Wl,--version-script=" + os.path.join(HERE, MODULE_DIR, "kernels.exports")],
)

arrays = Extension(
    "talvor.array.peaks._arrays",
    sources=module_sources("arrays.sources"),
    depends=[MODULE_DIR + "/" + name for name in ("owned_ref.h", "host.h", "parameter_conversion.h", "arrays_buffers.h",
                                                     "array_filter.h", "filter_window_bounds.h", "filter_plan.h",
                                                     "filter_lines.h", "filter_samples.h", "filter_rule.h",
                                                     "filter_avx2.h", "filter_line_road.h", "filter_packed_lines.h",
                                                     "filter_gather_road.h", "filter_short_lines.h", "filter_choices.h",
                                                     "peak_roads.h", "peak_road_parts.h", "peak_kernel.h",
                                                     "arrays.exports")],
    language="c++",
    # The filter runs on threads of its own.
    extra_compile_args=["-std=c++17", "-Wno-register", "-pthread"],
    # Only the host line's entry point leaves the library, as in the CMake build.
    extra_link_args=["-pthread", "-Wl,--version-script=" + os.path.join(HERE, MODULE_DIR, "arrays.exports")],
)

setup(
    name="talvor.array.peaks",
    version="0.1.0",
    description="A native peak test for windowed filters on Python 2.7 and Python 3 hosts",
    # setuptools 56 and newer put LICENSE into the sdist and the installed metadata by its name
    # alone; naming it in license_files would only make Python 2.7's setuptools warn.
    license="BSD-3-Clause",
    classifiers=["License :: OSI Approved :: BSD License"],
    # talvor and talvor.array are namespaces shared with other distributions; both take the one
    # package file in namespace/. talvor.array.peaks is this distribution's own.
    packages=["talvor", "talvor.array", "talvor.array.peaks"],
    package_dir={"talvor": "namespace", "talvor.array": "namespace", "talvor.array.peaks": MODULE_DIR},
    # The type stubs and their marker, which type checkers look for beside the package's files.
    package_data={"talvor.array.peaks": ["py.typed", "*.pyi"]},
    ext_modules=[kernels, arrays],
    cmdclass={"build_ext": quiet_build_ext},
    zip_safe=False,
)
