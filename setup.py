"""Build of the one extension module `firefox` from the C++ sources in src/."""
from pathlib import Path
import os

from setuptools import Extension, setup

here = Path(__file__).parent
sources = sorted(str(p.relative_to(here)) for p in (here / "src").glob("*.cpp"))
headers = sorted(str(p.relative_to(here)) for p in (here / "src").glob("*.hpp"))

# No C++ exceptions, RTTI or library classes are used, so the module needs no
# C++ runtime library at load time (--as-needed drops it from the link).
compile_args = ["-std=c++17", "-Wall", "-Wextra", "-fvisibility=hidden", "-fno-exceptions", "-fno-rtti"]
link_args = ["-Wl,--version-script=" + str(here / "src" / "firefox.map"), "-Wl,--as-needed"]
# FIREFOX_SANITIZE=1 builds the instrumented variant used by scripts/sanitize.
if os.environ.get("FIREFOX_SANITIZE"):
    flags = ["-fsanitize=address,undefined", "-fno-omit-frame-pointer", "-fno-sanitize-recover=undefined", "-O1", "-g"]
    compile_args += flags
    link_args += ["-fsanitize=address,undefined"]

setup(
    ext_modules=[
        Extension(
            "firefox",
            sources=sources,
            depends=headers + ["src/firefox.map"],
            language="c++",
            extra_compile_args=compile_args,
            extra_link_args=link_args,
        )
    ],
)
