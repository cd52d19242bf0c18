"""Sphinx configuration of the velk-srm site: Markdown pages (MyST), the API
reference from the numpydoc docstrings, and a gallery of examples that run at
every build.

Build it with ``./run.sh docs``, or with velk-srm and the ``docs`` extra
installed: ``python -m sphinx -W --keep-going -n -b html docs site``.
"""

import shutil
from pathlib import Path

import velk_srm_tools

# The gallery is made anew at every build: every example runs on the package
# as it is now, and no page is left from an example since renamed or removed.
shutil.rmtree(Path(__file__).with_name("auto_examples"), ignore_errors=True)

project = "velk-srm"
author = "velk-srm contributors"
copyright = "velk-srm contributors"
release = velk_srm_tools.__version__
version = release

extensions = [
    "sphinx.ext.autodoc",
    "numpydoc",
    "myst_parser",
    "sphinx_gallery.gen_gallery",
]

root_doc = "index"
source_suffix = {".md": "markdown", ".rst": "restructuredtext"}
# The gallery's sources: sphinx-gallery makes the pages of auto_examples/ from them.
exclude_patterns = ["examples"]

# The docstrings were written for help() as much as for the site: a single
# backtick pair names code there, not a cross-reference to resolve.
default_role = "literal"

# -- pages: MyST ----------------------------------------------------------
myst_enable_extensions = [
    "colon_fence",  # ::: fences for notes: code blocks inside stay visible to tests/test_docs.py
    "deflist",
]
# Links such as guide/cli.md#many-files resolve to GitHub-style heading slugs.
myst_heading_anchors = 4

# -- the reference: autodoc and numpydoc ----------------------------------
# The signatures' annotations name private aliases (Bits, NotGiven, the pixel
# TypeVar) that have no page; the Parameters sections give every type in words.
autodoc_typehints = "none"
autodoc_member_order = "bysource"
# numpydoc lists the members it finds in an autosummary table, which needs
# stub pages; the reference documents members with autodoc instead.
numpydoc_show_class_members = False

# -- the gallery ----------------------------------------------------------
# The examples are ordered by file name: plot_NN_*.py, numbered in tens so that
# new ones slot in between (plot_25_... runs after plot_20_...).
sphinx_gallery_conf = {
    "examples_dirs": "examples",
    "gallery_dirs": "auto_examples",
    "filename_pattern": r"/plot_",
    "within_subsection_order": "FileNameSortKey",
    # An example that raises fails the build (sphinx-gallery's default): it is
    # the example's test.
    "only_warn_on_example_error": False,
}

# -- HTML: the PyData theme -----------------------------------------------
html_theme = "pydata_sphinx_theme"
html_title = "velk-srm"
html_show_sourcelink = False
html_theme_options = {
    "navbar_align": "left",
    # every top-level page in the header, none in a "More" menu
    "header_links_before_dropdown": 8,
    "show_toc_level": 2,
}
