"""``python -m kova_driver``: the ``kova`` command."""

import sys

from .cli import main

sys.exit(main())
