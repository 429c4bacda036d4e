"""Which tool a call starts, the environment it gets, and the children that
must not outlive the interpreter."""

from __future__ import annotations

import atexit
import os
import subprocess
import weakref
from typing import Dict, Literal, Mapping, Optional, Sequence, Tuple, Union


# Where a platform wheel puts the tool; a wheel without it (the pure one, or
# a tree checked out from source) has no such file.
PACKAGED_BINARY = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'bin', 'vesk-capture')


def default_binary(env: Optional[Mapping[str, str]] = None) -> str:
    """$VESK_CAPTURE_PATH, else the tool inside the package, else ``vesk-capture`` looked up on PATH."""
    return _choose_binary(None, env)[0]


def _choose_binary(binary: Optional[str], env: Optional[Mapping[str, str]]) -> Tuple[str, str]:
    # The tool and, for a SpawnError, every place looked at: the argument,
    # else $VESK_CAPTURE_PATH, else the tool inside the package, else PATH
    # (of the environment the child gets). A packaged file that exists is
    # taken even when it cannot run, so that the error says why rather than
    # some other vesk-capture on PATH starting instead.
    if binary:
        return binary, 'from the binary argument'
    env = os.environ if env is None else env
    named = env.get('VESK_CAPTURE_PATH')
    if named:
        return os.path.abspath(named), 'from $VESK_CAPTURE_PATH'
    if os.path.isfile(PACKAGED_BINARY):
        return PACKAGED_BINARY, 'the one inside the package; no binary argument and no $VESK_CAPTURE_PATH given'
    return 'vesk-capture', (f"looked up on PATH={env.get('PATH', '')}; "
                            f'no binary argument and no $VESK_CAPTURE_PATH given, and none inside the package '
                            f'at {PACKAGED_BINARY}')


def _is_int(v: object) -> bool:
    return isinstance(v, int) and not isinstance(v, bool)


# 'system', ('exclude', [pid, ...]) or ('only', [pid, ...]): which audio a
# stream with audio records (everything; all but what these processes and
# their children play; only that).
AudioSelection = Union[Literal['system'], Tuple[Literal['exclude', 'only'], Sequence[int]]]

THUMBNAIL_LIMITS = {'width': (32, 2560), 'height': (18, 1440)}
_MAX_PID = 2147483647


def _audio_value(selection: AudioSelection) -> str:
    if selection == 'system':
        return 'system'
    if isinstance(selection, tuple) and len(selection) == 2 and selection[0] in ('exclude', 'only'):
        mode, pids = selection
        if isinstance(pids, (list, tuple)) and pids and all(_is_int(p) and 1 <= p <= _MAX_PID for p in pids):
            return f'{mode}:' + ','.join(str(p) for p in pids)
    raise ValueError("audio_selection must be 'system', ('exclude', [pid, ...]) or ('only', [pid, ...]) "
                     f'with pids from 1 to {_MAX_PID}, not {selection!r}')


def _flag(name: str, value: object) -> str:
    if not isinstance(value, bool):
        raise TypeError(f'{name} must be a bool, not {value!r}')
    return '1' if value else '0'


def extension_environment(env: Optional[Mapping[str, str]], timestamps: Optional[bool] = None,
                          audio_selection: Optional[AudioSelection] = None, thumbnails: Optional[bool] = None,
                          thumbnail_size: Optional[Tuple[int, int]] = None,
                          statistics: Optional[bool] = None) -> Optional[Dict[str, str]]:
    """The child's environment: ``env`` (default os.environ) with the tool's
    variables for the options given; None (inherit) when none is given and
    env is None. Values the tool would refuse or clamp raise ValueError."""
    extra: Dict[str, str] = {}
    if timestamps is not None:
        extra['VESK_CAPTURE_TIMESTAMPS'] = _flag('timestamps', timestamps)
    if statistics is not None:
        extra['VESK_CAPTURE_STATS'] = _flag('statistics', statistics)
    if audio_selection is not None:
        extra['VESK_CAPTURE_AUDIO'] = _audio_value(audio_selection)
    if thumbnails is not None:
        extra['VESK_CAPTURE_THUMBNAILS'] = _flag('thumbnails', thumbnails)
    if thumbnail_size is not None:
        if not (isinstance(thumbnail_size, tuple) and len(thumbnail_size) == 2):
            raise TypeError(f'thumbnail_size must be a (width, height) tuple, not {thumbnail_size!r}')
        for name, v in zip(('width', 'height'), thumbnail_size):
            low, high = THUMBNAIL_LIMITS[name]
            if not _is_int(v) or not low <= v <= high or v % 2:
                raise ValueError(f'thumbnail {name} must be an even int from {low} to {high}, not {v!r}')
        extra['VESK_CAPTURE_THUMBNAIL_SIZE'] = f'{thumbnail_size[0]}x{thumbnail_size[1]}'
    if not extra:
        return None if env is None else dict(env)
    out = dict(os.environ if env is None else env)
    out.update(extra)
    return out


# ---------------------------------------------------------------- children

_live: 'weakref.WeakSet[subprocess.Popen[bytes]]' = weakref.WeakSet()


@atexit.register
def _kill_live_children() -> None:
    # A normal interpreter exit never leaves a capture running. If the owner
    # dies by a signal, the kernel closes its end of stdin and the tool stops
    # itself on end of file.
    for proc in list(_live):
        if proc.poll() is None:
            try:
                proc.kill()
                proc.wait(timeout=2)
            except (OSError, subprocess.TimeoutExpired):
                pass
