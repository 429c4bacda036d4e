"""What a host developer does first with the platform wheel installed, with
nothing else pointing at a tool: list the sources, then read 20 frames of
the first display from the tool inside the package. Run by
tools/test-client-packages.sh and tools/test-wheel-root.sh.

    python python-wheel-smoke.py PACKAGED_TOOL     (DISPLAY set, xsetroot installed)
"""
import os
import shutil
import subprocess
import sys
import threading
import time

import vesk_capture as vc


def paint(stop: threading.Event) -> None:
    # The picture changes, so that frames keep coming: the root window a new colour every 20 ms.
    while not stop.is_set():
        for colour in ('red', 'green', 'blue'):
            subprocess.run(['xsetroot', '-solid', colour], check=True)
            time.sleep(0.02)


# Nothing but the package points at a tool.
assert 'VESK_CAPTURE_PATH' not in os.environ and shutil.which('vesk-capture') is None, os.environ.get('PATH')
assert vc.default_binary() == sys.argv[1], vc.default_binary()
r = vc.list_sources()
displays = [s for s in r.sources if s.kind == 'display']
assert r.ok and displays and vc.thumbnail_jpeg(displays[0])[:2] == b'\xff\xd8', r
stop = threading.Event()
threading.Thread(target=paint, args=(stop,), daemon=True).start()
t0 = time.monotonic()
sizes = []
with vc.Stream.for_source(displays[0], max_width=640, max_height=360, fps=30) as s:
    ready = s.wait_ready()
    for item in s.media():
        if isinstance(item, vc.Frame):
            assert item.jpeg[:2] == b'\xff\xd8' and item.jpeg[-2:] == b'\xff\xd9', item.jpeg[:8]
            sizes.append(len(item.jpeg))
            if len(sizes) == 20:
                break
stop.set()
assert len(sizes) == 20 and s.end is not None and s.end.reason == 'stopped-by-host', (len(sizes), s.end)
print(f'Python wheel: {displays[0].title} {displays[0].width}x{displays[0].height}; 20 frames of '
      f'{ready.width}x{ready.height} in {time.monotonic() - t0:.1f} s from the tool inside the package')
