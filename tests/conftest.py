import numpy as np
import pytest

import velk_srm

# (class, dtype, rank) in registration order
CLASSES = [
    (velk_srm.SRM3D_u8, np.uint8, 3),
    (velk_srm.SRM3D_u16, np.uint16, 3),
    (velk_srm.SRM3D_u32, np.uint32, 3),
    (velk_srm.SRM2D_u8, np.uint8, 2),
    (velk_srm.SRM2D_u16, np.uint16, 2),
    (velk_srm.SRM2D_u32, np.uint32, 2),
]
CLASS_BY = {(np.dtype(dtype), rank): cls for cls, dtype, rank in CLASSES}


def class_for(dtype, rank):
    return CLASS_BY[(np.dtype(dtype), rank)]


@pytest.fixture(params=CLASSES, ids=lambda c: c[0].__name__)
def srm_class(request):
    return request.param


def segment(image, Q):
    image = np.asarray(image)
    s = class_for(image.dtype, image.ndim)(image, Q)
    s.segment()
    return s.get_result()
