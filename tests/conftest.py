import pytest

from grids import CLASSES


@pytest.fixture(params=CLASSES, ids=lambda c: c[0].__name__)
def srm_class(request):
    """(class, pixel type, rank) of each of the six classes."""
    return request.param
