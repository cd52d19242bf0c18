"""The examples of README.md and of the documentation site (docs/) run.

Each page runs in a temporary folder of its own, its blocks in order in one
fresh namespace, as a reader goes down the page:

- a ```python block is executed;
- a ```pycon block is a console session: its output is checked (doctest);
- a ```sh block of `velk-srm` commands runs each of them, which must exit 0;
  a shell block of other commands (pip, ./run.sh) is not run, and one that
  mixes the two is refused;
- a ```text block (output, a listing) is shown as it is; a block in any
  other language, or in none, is refused;
- a MyST directive (```{toctree}, ```{eval-rst}) is no code: the code
  blocks inside it, as in a note, are read as any other; ```{code-block}
  python is a python block.

A block that cannot run here says why in an HTML comment on the line before
it: `<!-- not run: needs a Dask scheduler -->`. A napari viewer opens under
the test run's X server; `napari.run()` returns at once, and the page's
viewers are closed after it.
"""

import doctest
import os
import re
import shlex
import sys
from dataclasses import dataclass, replace
from pathlib import Path

import pytest
from cli_run import run_cli

ROOT = Path(__file__).parents[1]
# The gallery's pages (docs/auto_examples/) are made by the site's build, which runs them.
PAGES = [ROOT / "README.md",
         *sorted(page for page in (ROOT / "docs").rglob("*.md") if "auto_examples" not in page.parts)]
FENCE = re.compile(r"^(?P<indent>[ \t]*)(?P<fence>```+|~~~+)(?P<info>[^`]*)$")
DIRECTIVE = re.compile(r"^\{(?P<name>[\w-]+)\}\s*(?P<argument>.*)$")
CODE_DIRECTIVES = {"code", "code-block", "sourcecode"}
NOT_RUN = re.compile(r"^\s*<!--\s*not run:\s*(?P<reason>.*?)\s*-->\s*$")
COMMAND = "velk-srm"
# Every block names its language, so that none is left out unnoticed.
LANGUAGES = {"python", "pycon", "sh", "text"}


@dataclass(frozen=True)
class Block:
    language: str
    code: str
    line: int  # of the opening fence, from 1
    not_run: str | None  # why, if it is marked


def blocks(text: str) -> list[Block]:
    """The fenced code blocks of a Markdown text, with their indentation
    (a block inside a list item or an admonition) removed."""
    found = []
    lines = text.splitlines()
    index = 0
    while index < len(lines):
        opening = FENCE.match(lines[index])
        if not opening:
            index += 1
            continue
        indent, fence = opening["indent"], opening["fence"]
        body = []
        end = index + 1
        while end < len(lines) and lines[end].strip() != fence:
            line = lines[end]
            body.append(line[len(indent):] if line.startswith(indent) else line.lstrip())
            end += 1
        if end == len(lines):
            raise AssertionError(f"line {index + 1}: a code block that is never closed")
        info = opening["info"].strip()
        directive = DIRECTIVE.match(info)
        if directive and directive["name"] not in CODE_DIRECTIVES:
            found += [replace(block, line=block.line + index + 1) for block in blocks("\n".join(body))]
            index = end + 1
            continue
        before = next((lines[k] for k in range(index - 1, -1, -1) if lines[k].strip()), "")
        marked = NOT_RUN.match(before)
        language = (directive["argument"] if directive else info).split(" ")[0].lstrip("{.").rstrip("}")
        found.append(Block(language, "\n".join(body) + "\n", index + 1, marked["reason"] if marked else None))
        index = end + 1
    return found


def commands(block: Block) -> list[list[str]]:
    """The velk-srm commands of a shell block, or none when it runs other
    programs; a block that mixes both is a mistake in the page."""
    lines = [shlex.split(line, comments=True) for line in block.code.splitlines()]
    lines = [words for words in lines if words]
    ours = [words for words in lines if words[0] == COMMAND]
    if ours and len(ours) != len(lines):
        raise AssertionError(f"line {block.line}: a shell block mixes {COMMAND} with other commands")
    return ours


def test_blocks_are_read_as_written():
    text = (
        "Text\n\n```python\nx = 1\n```\n\n<!-- not run: needs a cluster -->\n"
        "```sh\nvelk-srm a.png  # a comment\nvelk-srm 'b c.png' -Q 8\n```\n\n"
        "- a list item:\n\n    ```pycon\n    >>> 1 + 1\n    2\n    ```\n\n"
        "```{toctree}\ninstall\n```\n\n````{note}\nText\n\n```python\ny = 2\n```\n````\n\n"
        "```{code-block} python\nz = 3\n```\n"
    )
    python, shell, console, noted, directive = blocks(text)
    assert (python.language, python.code, python.line, python.not_run) == ("python", "x = 1\n", 3, None)
    assert shell.not_run == "needs a cluster"
    assert commands(shell) == [["velk-srm", "a.png"], ["velk-srm", "b c.png", "-Q", "8"]]
    assert (console.language, console.code) == ("pycon", ">>> 1 + 1\n2\n")
    assert (noted.language, noted.code, noted.line) == ("python", "y = 2\n", 27)
    assert (directive.language, directive.code) == ("python", "z = 3\n")
    with pytest.raises(AssertionError, match="mixes"):
        commands(Block("sh", "velk-srm a.png\nls\n", 1, None))
    with pytest.raises(AssertionError, match="never closed"):
        blocks("```python\nx = 1\n")


def run_console(block: Block, namespace: dict, name: str) -> None:
    test = doctest.DocTestParser().get_doctest(block.code, namespace, name, name, block.line)
    runner = doctest.DocTestRunner(optionflags=doctest.ELLIPSIS | doctest.NORMALIZE_WHITESPACE | doctest.FAIL_FAST)
    report: list[str] = []
    runner.run(test, out=report.append, clear_globs=False)
    namespace.update(test.globs)  # the test ran on a copy
    assert runner.failures == 0, "".join(report)


def run_commands(block: Block, name: str) -> None:
    for words in commands(block):
        run = run_cli(*words[1:], cwd=Path.cwd(), env={**os.environ, "COLUMNS": "80"})
        assert run.status == 0, f"{name}:{block.line}: {shlex.join(words)}\n{run.err}"


@pytest.mark.parametrize("page", PAGES, ids=lambda page: str(page.relative_to(ROOT)))
def test_page_examples_run(page, tmp_path, monkeypatch, request):
    monkeypatch.chdir(tmp_path)
    name = str(page.relative_to(ROOT))
    text = page.read_text(encoding="utf-8")
    if re.search(r"^\s*(>>> )?(from|import) ome_zarr\b", text, re.MULTILINE):
        pytest.importorskip("ome_zarr", reason="OME-Zarr needs ome-zarr 0.21 or newer, on Python 3.12 or newer")
    if re.search(r"^\s*(>>> )?import napari$", text, re.MULTILINE):
        import napari

        monkeypatch.setattr(napari, "run", lambda *args, **kwargs: None)
        request.addfinalizer(napari.Viewer.close_all)
    namespace: dict = {"__name__": "__main__"}
    for block in blocks(text):
        if block.not_run is not None:
            assert block.not_run, f"{name}:{block.line}: say why the block is not run"
            continue
        if block.language == "python":
            # Padded, so that a traceback names the page's own lines.
            exec(compile("\n" * block.line + block.code, str(page), "exec"), namespace)
        elif block.language == "pycon":
            run_console(block, namespace, f"{name}:{block.line}")
        elif block.language == "sh":
            run_commands(block, name)
        else:
            assert block.language in LANGUAGES, f"{name}:{block.line}: a block in {block.language or 'no language'}"


def test_readme_links_lead_to_files():
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    targets = re.findall(r"\]\(([^)#\s]+)(?:#[^)]*)?\)", readme)
    local = [target for target in targets if not re.match(r"[a-z]+:", target)]
    assert local, "the README links into the documentation"
    missing = [target for target in local if not (ROOT / target).exists()]
    assert not missing


@pytest.mark.skipif(sys.version_info < (3, 13), reason="argparse words option lists differently before 3.13; "
                    "the page shows 3.13's")
def test_the_help_shown_is_the_current_one():
    page = (ROOT / "docs" / "reference" / "cli.md").read_text(encoding="utf-8")
    shown = next(block.code for block in blocks(page) if block.language == "text")
    # argparse wraps to the terminal's width; the page shows 80 columns.
    run = run_cli("--help", cwd=ROOT, env={**os.environ, "COLUMNS": "80"}, timeout=60)
    assert run.out == shown, "write the page's block again from: COLUMNS=80 velk-srm --help"
