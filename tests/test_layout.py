"""The package's modules stand on their own: no import circle, no module that
reaches into another's underscored names, and each imports alone."""

from __future__ import annotations

import ast
import subprocess
import sys
from pathlib import Path

import pytest

import velk_srm_tools

PACKAGE = Path(velk_srm_tools.__file__).parent
NAME = "velk_srm_tools"


def modules() -> dict[str, Path]:
    """The package's Python modules and compiled extensions, by name."""
    found = {}
    for path in sorted([*PACKAGE.rglob("*.py"), *PACKAGE.rglob("*.so")]):
        parts = path.relative_to(PACKAGE).parts
        parts = (*parts[:-1], parts[-1].split(".")[0])
        if parts[-1] == "__init__":
            parts = parts[:-1]
        found[".".join((NAME, *parts))] = path
    return found


def imports(module: str, path: Path) -> list[tuple[str, list[str]]]:
    """(imported module, names taken from it) for each import of the package's modules."""
    package = module if path.name == "__init__.py" else module.rpartition(".")[0]
    found = []
    for node in ast.walk(ast.parse(path.read_text(encoding="utf-8"))):
        if isinstance(node, ast.Import):
            found += [(alias.name, []) for alias in node.names if alias.name.startswith(NAME)]
        elif isinstance(node, ast.ImportFrom):
            base = package
            for _ in range(node.level - 1):
                base = base.rpartition(".")[0]
            target = node.module or "" if node.level == 0 else ".".join(filter(None, (base, node.module)))
            if target.startswith(NAME):
                found.append((target, [alias.name for alias in node.names]))
    return found


def test_no_import_circle_and_no_reaching_into_underscored_names():
    known = modules()
    edges: dict[str, set[str]] = {name: set() for name in known}
    reaching = []
    for module, path in known.items():
        if path.suffix != ".py":
            continue
        for target, names in imports(module, path):
            if not names and target != module:
                edges[module].add(target)  # import velk_srm_tools.x
            for name in names:
                if f"{target}.{name}" in known:  # a submodule, imported from its package
                    edges[module].add(f"{target}.{name}")
                    continue
                if name.startswith("_") and not name.startswith("__"):
                    reaching.append(f"{module} takes {target}.{name}")
                if target != module:
                    edges[module].add(target)  # a name the module defines
    assert not reaching

    circles = []
    state: dict[str, int] = {}

    def visit(module: str, trail: list[str]) -> None:
        state[module] = 1
        for target in sorted(edges.get(module, ())):
            if state.get(target) == 1:
                circles.append(" -> ".join(trail[trail.index(target):] + [target]))
            elif target not in state:
                visit(target, trail + [target])
        state[module] = 2

    for module in sorted(edges):
        if module not in state:
            visit(module, [module])
    assert not circles


@pytest.mark.parametrize("module", [m for m, path in modules().items()
                                    if path.suffix == ".py" and not m.endswith("__main__")])
def test_each_module_imports_alone(module):
    done = subprocess.run([sys.executable, "-c", f"import {module}"], capture_output=True, text=True, timeout=120)
    assert done.returncode == 0, done.stderr
