"""The one part of the build that pyproject.toml cannot say: a tree with the
tool at vesk_capture/bin/vesk-capture (tools/release.sh copies the portable
build there, in a copy of this folder) makes a platform wheel that carries
it; a tree without the tool makes the pure-Python wheel, for hosts that ship
their own binary.

The platform wheel's tag is $VESK_CAPTURE_WHEEL_PLATFORM, which
tools/release.sh derives from the newest glibc symbol the tool needs (for
example manylinux_2_34_x86_64); without it, manylinux_2_34 of this machine.
The tag states the glibc the tool needs; the tool also loads the desktop's
own libraries (libxcb, libpulse, ...), which a desktop has but the manylinux
policy does not list, so auditwheel would not pass this wheel.
"""

import os
import platform

from setuptools import Distribution, setup
from wheel.bdist_wheel import bdist_wheel

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'vesk_capture', 'bin', 'vesk-capture')


class ToolDistribution(Distribution):  # type: ignore[misc]
    def has_ext_modules(self) -> bool:
        # With the tool the wheel is not pure: its root is platlib.
        return os.path.isfile(TOOL)


class PlatformWheel(bdist_wheel):  # type: ignore[misc]
    def get_tag(self) -> tuple:  # type: ignore[type-arg]
        if not os.path.isfile(TOOL):
            return super().get_tag()
        tag = os.environ.get('VESK_CAPTURE_WHEEL_PLATFORM') or f'manylinux_2_34_{platform.machine()}'
        # The package is Python 3 code of any interpreter; only the tool is of a platform.
        return 'py3', 'none', tag


setup(distclass=ToolDistribution, cmdclass={'bdist_wheel': PlatformWheel})
