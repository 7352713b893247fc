"""Installs the project with pip the way a user does, offline, into fresh folders, and uses the
installed module and its command from those folders and the standard library alone (probe.py and
`python -m talvor.array.peaks`, each in a new process).

    install_tests.py SOURCE_ROOT CMAKE_KERNELS CMAKE_ARRAYS WINDOW_FILTER [unittest options]

CMAKE_KERNELS and CMAKE_ARRAYS are the modules _kernels and _arrays that CMake built, whose exports
the installed ones must match; WINDOW_FILTER is the filter stand-in, which is not part of the
distribution and is put on the path from a folder of its own.
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile
import unittest
from distutils.dist import Distribution

SOURCE_ROOT, CMAKE_KERNELS, CMAKE_ARRAYS, WINDOW_FILTER = [os.path.abspath(arg) for arg in sys.argv[1:5]]
del sys.argv[1:5]
PROBE = os.path.join(os.path.dirname(os.path.abspath(__file__)), "probe.py")

NAMESPACE_FILE = "from pkgutil import extend_path\n__path__ = extend_path(__path__, __name__)\n"

# Another distribution's package beside this one's: talvor.array.neighbour needs both namespace
# levels to reach it when it lies in another folder.
NEIGHBOUR = {
    "setup.py": "from setuptools import setup\n"
                "setup(name='talvor.array.neighbour', version='1.0',\n"
                "      packages=['talvor', 'talvor.array', 'talvor.array.neighbour'])\n",
    "talvor/__init__.py": NAMESPACE_FILE,
    "talvor/array/__init__.py": NAMESPACE_FILE,
    "talvor/array/neighbour/__init__.py": "",
}


def run(command, env, cwd=None):
    process = subprocess.Popen(command, env=env, cwd=cwd, stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
    output = process.communicate()[0]
    if process.returncode != 0:
        raise AssertionError("%s failed with status %d:\n%s" % (" ".join(command), process.returncode, output))
    return output


def scheme_dir(**options):
    """Where distutils, and so pip, puts extension modules for these install options."""
    command = Distribution().get_command_obj("install")
    for name, value in options.items():
        setattr(command, name, value)
    command.finalize_options()
    return command.install_platlib


def copy_project(target):
    """The project's files without the build folders, which pip would otherwise copy too, so the
    install also shows that it needs nothing CMake made."""
    def ignore(folder, names):
        if os.path.abspath(folder) != SOURCE_ROOT:
            return []
        # An egg-info left by an earlier setup.py run would stand in for the manifest.
        return [name for name in names
                if name in (".git", "build") or name.startswith("build-") or name.endswith(".egg-info")]
    shutil.copytree(SOURCE_ROOT, target, ignore=ignore)
    return target


def write_neighbour(target):
    for name, text in NEIGHBOUR.items():
        path = os.path.join(target, name)
        if not os.path.isdir(os.path.dirname(path)):
            os.makedirs(os.path.dirname(path))
        with open(path, "w") as out:
            out.write(text)
    return target


def exports(library):
    output = subprocess.check_output(["nm", "-D", "--defined-only", library], universal_newlines=True)
    return sorted(line.split()[-1] for line in output.splitlines())


def has_package(name):
    """Whether a package of that name lies in a folder on the interpreter's path. It is looked for
    rather than imported: on 3, importing pip lets a finder that setuptools installs swap distutils
    out."""
    return any(os.path.isfile(os.path.join(entry, name, "__init__.py")) for entry in sys.path)


# The import entry point that the host line looks up for a module of that name.
def entry_point(module):
    return ("PyInit_" if sys.version_info[0] >= 3 else "init") + module


class InstalledWithPip(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp(prefix="talvor-install-")
        try:
            cls.install()
        except BaseException:
            shutil.rmtree(cls.work)  # tearDownClass does not run when setUpClass fails
            raise

    @classmethod
    def install(cls):
        env = {key: value for key, value in os.environ.items()
               if not key.startswith(("PYTHON", "PIP_"))}
        env["TMPDIR"] = os.path.join(cls.work, "tmp")
        os.mkdir(env["TMPDIR"])
        if not has_package("pip"):  # the interpreter's own pip, if it has one
            # PyPy ships pip only as ensurepip's wheels: install them into a root of the test's
            # own, leaving the interpreter the other tests use untouched.
            root = os.path.join(cls.work, "pip-root")
            run([sys.executable, "-m", "ensurepip", "--root", root], env)
            env["PYTHONPATH"] = scheme_dir(root=root)
        cls.env = env

        project = copy_project(os.path.join(cls.work, "project"))
        neighbour = write_neighbour(os.path.join(cls.work, "neighbour"))
        cls.alone = os.path.join(cls.work, "alone")
        cls.neighbour = os.path.join(cls.work, "neighbour-alone")
        shared_prefix = os.path.join(cls.work, "shared")
        cls.shared = scheme_dir(prefix=shared_prefix)
        cls.pip_install(project, "--target", cls.alone)
        cls.pip_install(neighbour, "--target", cls.neighbour)
        cls.pip_install(project, "--prefix", shared_prefix)
        cls.pip_install(neighbour, "--prefix", shared_prefix)

        cls.filter_dir = os.path.join(cls.work, "filter")
        os.mkdir(cls.filter_dir)
        shutil.copy(WINDOW_FILTER, cls.filter_dir)

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work)

    @classmethod
    def pip_install(cls, source, *where):
        # No index and no build isolation: isolation would fetch setuptools from an index.
        run([sys.executable, "-m", "pip", "--isolated", "install", "--no-index", "--no-build-isolation",
             "--no-cache-dir", "--disable-pip-version-check", "--quiet"] + list(where) + [source], cls.env)

    def probe(self, *folders):
        command = [sys.executable, "-S", "-E", "-B", PROBE] + list(folders) + [self.filter_dir]
        return json.loads(run(command, self.env))

    def assert_from(self, seen, folders, origins):
        """Each module came from the folder origins gives for it, and the path held nothing
        but the folders given and the standard library."""
        for name, folder in origins.items():
            path = seen["files"].get(name, "nowhere")
            self.assertTrue(path.startswith(folder + os.sep), "%s from %s" % (name, path))
        others = [entry for entry in seen["sys_path"] if entry not in folders + [self.filter_dir]]
        for entry in others:
            self.assertTrue(entry.startswith(sys.prefix) and "site-packages" not in entry, entry)

    def test_module_works_from_its_target_alone(self):
        seen = self.probe(self.alone)
        self.assert_from(seen, [self.alone], dict.fromkeys(seen["files"], self.alone))
        self.assertEqual(seen["filtered"], [0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0])
        self.assertEqual(seen["filtered_whole"], seen["filtered"])
        self.assertEqual(seen["description"], [0.5, 1])
        self.assertEqual(seen["bad_call"], {
            "message": "kernel_peak_function() takes at most 2 positional arguments (3 given)",
            "file": "talvor/array/peaks/kernels",
            "line": 80,
            "name": "talvor.array.peaks._kernels.kernel_peak_function",
        })
        self.assertNotIn("talvor.array.neighbour", seen["files"])

    def test_command_runs_from_its_target_alone(self):
        # No site folders (-S) and no other path: numpy stays out of reach, so the command reads
        # into an array.array('d') on every host.
        env = dict(self.env, PYTHONPATH=self.alone)
        command = [sys.executable, "-S", "-B", "-m", "talvor.array.peaks"]
        help_text = run(command + ["--help"], env).decode("utf-8")
        self.assertTrue(help_text.startswith("usage: python -m talvor.array.peaks "), help_text)
        self.assertIn("--threshold T", help_text)
        process = subprocess.Popen(command + ["--size", "5", "--threshold", "0.5", "--fpeak", "2", "-v"], env=env,
                                   cwd=self.work, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                   stderr=subprocess.PIPE)
        out, err = process.communicate(b"0\n1\n3\n1\n0\n0.2\n0.4\n0.2\n0\n1\n2\n2\n1\n0\n")
        self.assertEqual((process.returncode, out), (0, b"2\n10\n11\n"), err)
        self.assertIn(b"on an array.array('d')", err)

    def test_source_distribution_installs(self):
        # What setup.py's sdist packs must be all that a build from it needs: the build lists,
        # export lists and headers are read by setup.py itself, not named as sources.
        project = os.path.join(self.work, "project")
        dist = os.path.join(self.work, "dist")
        run([sys.executable, "setup.py", "-q", "sdist", "-d", dist], self.env, cwd=project)
        archives = os.listdir(dist)
        self.assertEqual(len(archives), 1, archives)
        target = os.path.join(self.work, "from-sdist")
        self.pip_install(os.path.join(dist, archives[0]), "--target", target)
        seen = self.probe(target)
        self.assert_from(seen, [target], dict.fromkeys(seen["files"], target))
        self.assertEqual(seen["filtered"], [0, 0, 1, 0, 0, 0, 0, 0, 0, 0, 1, 1, 0, 0])

    def test_exports_match_the_cmake_build(self):
        for built, expected in [(CMAKE_KERNELS, [entry_point("_kernels"), "kernels_module_is_main"]),
                                (CMAKE_ARRAYS, [entry_point("_arrays")])]:
            installed = os.path.join(self.alone, "talvor", "array", "peaks", os.path.basename(built))
            self.assertEqual(exports(installed), exports(built))
            self.assertEqual(exports(installed), expected)

    def test_package_files_match_the_cmake_tree(self):
        # The Python files, the type stubs and their marker beside the native modules.
        def package_files(folder):
            return sorted(name for name in os.listdir(folder)
                          if name != "__pycache__" and not name.endswith((".pyc", ".so")))
        installed = package_files(os.path.join(self.alone, "talvor", "array", "peaks"))
        self.assertEqual(installed, package_files(os.path.dirname(CMAKE_KERNELS)))
        self.assertTrue({"py.typed", "__init__.pyi", "_kernels.pyi"} <= set(installed), installed)

    def test_namespace_shared_with_another_distribution(self):
        cases = [
            # (folders on the path, where ours comes from, where the neighbour comes from)
            ([self.alone, self.neighbour], self.alone, self.neighbour),
            ([self.neighbour, self.alone], self.alone, self.neighbour),
            ([self.shared], self.shared, self.shared),
        ]
        for folders, ours, neighbour in cases:
            seen = self.probe(*folders)
            # The first folder's package files run; the others' packages are found through them.
            self.assert_from(seen, folders, {
                "talvor": folders[0], "talvor.array": folders[0],
                "talvor.array.peaks": ours, "talvor.array.peaks._kernels": ours,
                "talvor.array.peaks._arrays": ours,
                "talvor.array.neighbour": neighbour,
            })
            self.assertEqual(seen["filtered"][2], 1.0)


if __name__ == "__main__":
    unittest.main()
