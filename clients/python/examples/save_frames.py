#!/usr/bin/env python3
"""Saves a capture to a directory: every frame as frame-00001.jpg, ... and,
with --audio, the sound as audio.wav (32-bit float, stereo, 48 kHz).

    save_frames.py display 0 --out shots --seconds 3 --audio
    save_frames.py window 12582913 --out shots --frames 10

Prints one summary line at the end, for example
    saved 30 frames (320x180) and 144000 audio frames to shots: stopped-by-host
The tool is --binary, else $VESK_CAPTURE_PATH, else the one inside the
package (the platform wheel's), else `vesk-capture` on PATH.
"""

import argparse
import os
import sys
import threading

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), '..'))

import vesk_capture  # noqa: E402


def main(argv=None) -> int:
    p = argparse.ArgumentParser(description='Save frames as JPEG files and audio as a WAV file.')
    p.add_argument('kind', choices=['display', 'window'])
    p.add_argument('id', help='source id (decimal), as `vesk-capture list` reports it')
    p.add_argument('--out', required=True, help='directory for the files (created if missing)')
    p.add_argument('--seconds', type=float, default=3.0, help='how long to capture (default 3)')
    p.add_argument('--frames', type=int, default=0, help='stop after this many frames (default: no limit)')
    p.add_argument('--width', type=int, default=1280)
    p.add_argument('--height', type=int, default=720)
    p.add_argument('--fps', type=int, default=30)
    p.add_argument('--audio', action='store_true', help='also record audio.wav')
    p.add_argument('--binary', default=None)
    args = p.parse_args(argv)

    os.makedirs(args.out, exist_ok=True)
    try:
        stream = vesk_capture.Stream(args.kind, args.id, max_width=args.width, max_height=args.height,
                                     fps=args.fps, audio=args.audio, binary=args.binary)
    except (ValueError, TypeError) as e:
        p.error(str(e))
    frames = 0
    wav = vesk_capture.FloatWavWriter(os.path.join(args.out, 'audio.wav')) if args.audio else None
    try:
        with stream:
            try:
                ready = stream.wait_ready()
            except vesk_capture.StreamEndedError as e:
                print(f'capture did not start: {e.end.reason} {e.end.detail}'.rstrip(), file=sys.stderr)
                return 1
            # Stop from a timer: a still screen sends no packets to check a clock against.
            timer = threading.Timer(args.seconds, stream.stop)
            timer.start()
            for packet in stream:
                if packet.kind == vesk_capture.PACKET_VIDEO:
                    frames += 1
                    with open(os.path.join(args.out, f'frame-{frames:05d}.jpg'), 'wb') as f:
                        f.write(packet.payload)
                elif wav is not None:
                    wav.write(packet.payload)
                if args.frames and frames >= args.frames:
                    break
            timer.cancel()
    finally:
        if wav is not None:
            wav.close()
    end = stream.end
    audio_frames = wav.data_bytes // vesk_capture.AUDIO_FRAME_BYTES if wav is not None else 0
    print(f'saved {frames} frames ({ready.width}x{ready.height}) and {audio_frames} audio frames '
          f'to {args.out}: {end.reason}')
    return 0 if end.reason in ('stopped-by-host', 'stopped-by-service') else 1


if __name__ == '__main__':
    sys.exit(main())
