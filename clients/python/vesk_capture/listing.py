"""``list``: the records of its answer, running it (threads or asyncio), and
parsing its line."""

from __future__ import annotations

import asyncio
import base64
import json
import subprocess
from dataclasses import dataclass
from typing import Dict, List, Literal, Mapping, Optional, Tuple

from ._child import _choose_binary, _is_int, extension_environment
from .errors import ListExitError, ListFormatError, ListTimeoutError, SpawnError

MAX_SOURCE_ID = 2**64 - 1


_THUMB_PREFIX = 'data:image/jpeg;base64,'

SourceKind = Literal['display', 'window']


@dataclass(frozen=True)
class SourceItem:
    """One display or window of the list."""

    id: int  # unsigned 64-bit
    kind: SourceKind
    title: str
    app: str  # the owning application ('' for displays)
    width: int  # points (pixels on X11)
    height: int
    thumb: str  # '' or a JPEG data: URL; thumbnail_jpeg() decodes it


@dataclass(frozen=True)
class ListResponse:
    """The answer of ``list``: ``ok`` with sources, or a failure (no sources) and its ``error``."""

    ok: bool
    permission_denied: bool
    error: str
    sources: List[SourceItem]


async def list_sources_async(binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                             timeout: float = 15.0, thumbnails: Optional[bool] = None,
                             thumbnail_size: Optional[Tuple[int, int]] = None) -> ListResponse:
    """``list_sources`` for asyncio; cancelling it kills the tool."""
    child_env = extension_environment(env, thumbnails=thumbnails, thumbnail_size=thumbnail_size)
    binary, tried = _choose_binary(binary, child_env)
    try:
        proc = await asyncio.create_subprocess_exec(binary, 'list', stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                                    stderr=subprocess.PIPE, env=child_env)
    except OSError as e:
        raise SpawnError(binary, e, tried) from e
    try:
        out, err = await asyncio.wait_for(proc.communicate(), timeout)
    except asyncio.TimeoutError as e:
        raise ListTimeoutError(f'vesk-capture list gave no answer within {timeout} s') from e
    finally:
        if proc.returncode is None:
            proc.kill()
            await proc.wait()
    status = await proc.wait()  # at once: it has ended
    if status != 0:
        raise ListExitError(status, err.decode('utf-8', 'replace'))
    return parse_list_output(out)


def list_sources(binary: Optional[str] = None, env: Optional[Mapping[str, str]] = None,
                 timeout: float = 15.0, thumbnails: Optional[bool] = None,
                 thumbnail_size: Optional[Tuple[int, int]] = None) -> ListResponse:
    """Runs ``vesk-capture list`` and returns the parsed response.

    ``thumbnails=False`` grabs no thumbnails (every ``thumb`` is ''), a
    faster list; ``thumbnail_size=(w, h)`` fits them into another box (even
    sides, 32..2560 x 18..1440). A failure the tool reports (for instance
    missing permission) is a normal result with ``ok`` False. Raises
    SpawnError, ListExitError, ListTimeoutError or ListFormatError.
    """
    child_env = extension_environment(env, thumbnails=thumbnails, thumbnail_size=thumbnail_size)
    binary, tried = _choose_binary(binary, child_env)
    try:
        done = subprocess.run([binary, 'list'], stdin=subprocess.DEVNULL, capture_output=True,
                              env=child_env, timeout=timeout, check=False)
    except subprocess.TimeoutExpired as e:
        raise ListTimeoutError(f'vesk-capture list gave no answer within {timeout} s') from e
    except OSError as e:
        raise SpawnError(binary, e, tried) from e
    if done.returncode != 0:
        raise ListExitError(done.returncode, done.stderr.decode('utf-8', 'replace'))
    return parse_list_output(done.stdout)


def _no_duplicates(pairs: List[Tuple[str, object]]) -> Dict[str, object]:
    out: Dict[str, object] = {}
    for k, v in pairs:
        if k in out:
            raise ListFormatError(f'duplicate member {k!r}')
        out[k] = v
    return out


def _no_constant(name: str) -> None:
    raise ListFormatError(f'{name} is not JSON')


def parse_list_output(data: bytes) -> ListResponse:
    """Parses the raw standard output of ``list``: strict UTF-8, one line, one LF."""
    try:
        text = data.decode('utf-8')
    except UnicodeDecodeError as e:
        raise ListFormatError('output is not valid UTF-8') from e
    if text == '':
        raise ListFormatError('no output')
    nl = text.find('\n')
    if nl != len(text) - 1:
        raise ListFormatError('the line has no line feed' if nl < 0 else 'more than one line')
    try:
        root = json.loads(text[:-1], object_pairs_hook=_no_duplicates, parse_constant=_no_constant)
    except ValueError as e:
        if isinstance(e, ListFormatError):
            raise
        raise ListFormatError(f'invalid JSON: {e}') from e
    if not isinstance(root, dict):
        raise ListFormatError('the response is not an object')
    for key in ('ok', 'permissionDenied'):
        if not isinstance(root.get(key), bool):
            raise ListFormatError(f'"{key}" is missing or not a boolean')
    if not isinstance(root.get('error'), str):
        raise ListFormatError('"error" is missing or not a string')
    if not isinstance(root.get('sources'), list):
        raise ListFormatError('"sources" is missing or not an array')
    sources = [_source(v, i) for i, v in enumerate(root['sources'])]
    if root['ok']:
        if root['permissionDenied']:
            raise ListFormatError('"ok" and "permissionDenied" are both true')
        if root['error'] != '':
            raise ListFormatError('"ok" is true but "error" is not empty')
    elif sources:
        raise ListFormatError('"ok" is false but "sources" is not empty')
    return ListResponse(ok=root['ok'], permission_denied=root['permissionDenied'], error=root['error'], sources=sources)


def _source(v: object, i: int) -> SourceItem:
    where = f'sources[{i}].'
    if not isinstance(v, dict):
        raise ListFormatError(f'sources[{i}] is not an object')
    if not _is_int(v.get('id')) or not 0 <= v['id'] <= MAX_SOURCE_ID:
        raise ListFormatError(f'{where}"id" is missing or not an unsigned 64-bit integer')
    if v.get('kind') not in ('display', 'window'):
        raise ListFormatError(f'{where}"kind" is neither "display" nor "window"')
    for key in ('title', 'app', 'thumb'):
        if not isinstance(v.get(key), str):
            raise ListFormatError(f'{where}"{key}" is missing or not a string')
    for key in ('width', 'height'):
        if not _is_int(v.get(key)) or not -2**63 <= v[key] < 2**63:
            raise ListFormatError(f'{where}"{key}" is missing or not an integer')
    if v['thumb'] and not v['thumb'].startswith(_THUMB_PREFIX):
        raise ListFormatError(f'{where}"thumb" is neither empty nor a JPEG data URL')
    return SourceItem(**{k: v[k] for k in ('id', 'kind', 'title', 'app', 'width', 'height', 'thumb')})


def thumbnail_jpeg(source: SourceItem) -> Optional[bytes]:
    """The JPEG bytes of a source's thumbnail, or None when it has none."""
    thumb = source.thumb
    return base64.b64decode(thumb[len(_THUMB_PREFIX):], validate=True) if thumb else None
