"""python -m velk_srm_tools: the velk-srm command line."""

import sys

from .cli import main

sys.exit(main())
