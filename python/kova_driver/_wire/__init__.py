"""The KOVA wire format as one namespace, for tests and benchmarks that play either end.

Each piece lives in a module of its own (frames, control messages, column
types, row layout, results); this module only gathers them.
"""

from .frames import *  # noqa: F401,F403
from .frames import __all__ as _frames_all
from .messages import *  # noqa: F401,F403
from .messages import __all__ as _messages_all
from .results import *  # noqa: F401,F403
from .results import __all__ as _results_all
from .column_types import TYPE_IDS, TYPE_NAMES, Column, type_id  # noqa: F401

__all__ = [*_frames_all, *_messages_all, *_results_all, "TYPE_IDS", "TYPE_NAMES", "Column", "type_id"]
