"""The private native module: labels, means and region table from one run.

Its entry point lives in velk_srm's binary, so that both modules share one
C++ runtime and one set of pybind11 internals however the runtime is linked;
this file loads it from there and takes its place in ``sys.modules``.
"""

import importlib.machinery
import importlib.util
import sys

import velk_srm


def _load() -> object:
    # The loader looks up PyInit_<last part of the name>, here PyInit__regions.
    loader = importlib.machinery.ExtensionFileLoader(__name__, velk_srm.__file__)
    where = importlib.util.spec_from_file_location(__name__, velk_srm.__file__, loader=loader)
    assert where is not None
    module = importlib.util.module_from_spec(where)
    loader.exec_module(module)
    return module


sys.modules[__name__] = _load()  # type: ignore[assignment]
