#!/usr/bin/python3
"""mpv and VLC play the gateway's HLS URLs of an MPEG-TS film (byte ranges) and an MPEG-PS film
(transcoded) and seek in them; the picture shown after the seek is read back by its bar code.

mpv seeks to the frame (within two). VLC seeks by segments: it must show a picture of the
segment holding the time asked for (it starts at the segment's key frame). VLC refuses to run as root, so it runs as nobody.
Exit status: 0 passed, 1 failed, 77 skipped.
"""

import argparse
import glob
import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from site_media import (FPS, Failure, frame_number_of_picture, make_films,  # noqa: E402
                        read_file, skip_unless, start_gateway)

TARGET = 12.4  # seconds: inside a segment, off its borders


def segment_starts(playlist):
    """The playlist's segment start times."""
    starts, at = [], 0.0
    for line in playlist.splitlines():
        if line.startswith("#EXTINF:"):
            starts.append(at)
            at += float(line[8:].rstrip(","))
    return starts


def ffprobe_packets(film):
    """Every packet of the film in file order: (kind, pts seconds, pos, key)."""
    out = subprocess.run(["/usr/bin/ffprobe", "-v", "error", "-show_entries",
                          "packet=codec_type,pts_time,pos,flags", "-of", "csv=p=0", film],
                         capture_output=True, timeout=120, check=True).stdout.decode()
    packets = []
    for line in out.splitlines():
        fields = line.split(",")
        if len(fields) >= 4 and fields[1] not in ("", "N/A") and fields[2] not in ("", "N/A"):
            packets.append((fields[0], float(fields[1]), int(fields[2]), "K" in fields[3]))
    return packets


def check_playlist(name, playlist, film):
    """Segment borders on ffprobe's key frames, about 4 to 6 s long, with exact durations."""
    lengths = [float(line[8:].rstrip(",")) for line in playlist.splitlines()
               if line.startswith("#EXTINF:")]
    ranges = [tuple(int(x) for x in line.split(":")[1].split("@")) for line in
              playlist.splitlines() if line.startswith("#EXT-X-BYTERANGE:")]
    if "#EXT-X-PLAYLIST-TYPE:VOD" not in playlist or not playlist.rstrip().endswith(
            "#EXT-X-ENDLIST") or len(lengths) < 4:
        raise Failure(f"{name}: not a whole VOD playlist:\n{playlist}")
    # About: a byte range counts from its earliest timestamp, often sound a little ahead.
    if any(not 3.5 <= length <= 6.5 for length in lengths[:-1]) or lengths[-1] > 8:
        raise Failure(f"{name}: segments outside 4-6 s: {lengths}")
    packets = ffprobe_packets(film)
    keys = [p for p in packets if p[0] == "video" and p[3]]
    video = [p for p in packets if p[0] == "video"]
    end = max(p[1] for p in video) + 1 / FPS
    if ranges:  # byte ranges of the file itself
        if len(ranges) != len(lengths) or ranges[0][1] != 0:
            raise Failure(f"{name}: byte ranges {ranges}")
        borders = []
        for n, (length, offset) in enumerate(ranges):
            if n + 1 < len(ranges) and offset + length != ranges[n + 1][1]:
                raise Failure(f"{name}: byte ranges {n} and {n + 1} do not join")
            if n == 0:
                borders.append(0)
                continue
            # It begins with the tables just before a key frame.
            key = [k for k in keys if offset <= k[2] <= offset + 8 * 188]
            if len(key) != 1:
                raise Failure(f"{name}: segment {n} at byte {offset} starts on no key frame")
            borders.append(offset)
        borders.append(os.path.getsize(film))
        # Each segment's length: from the earliest timestamp in its bytes to the next one's.
        starts = [min(p[1] for p in packets if borders[n] <= p[2] < borders[n + 1])
                  for n in range(len(lengths))]
        expected = [b - a for a, b in zip(starts, starts[1:] + [end])]
    else:  # transcoded: from key frame to key frame
        at = keys[0][1]
        expected = []
        for n, length in enumerate(lengths):
            if not any(abs(k[1] - at) < 1e-3 for k in keys):
                raise Failure(f"{name}: segment {n} starts at {at:.3f} s, on no key frame")
            following = [k[1] for k in keys if k[1] >= at + length - 1e-3]
            expected.append((following[0] if n + 1 < len(lengths) else end) - at)
            at += length
    for n, (length, want) in enumerate(zip(lengths, expected)):
        if abs(length - want) > 1e-3:
            raise Failure(f"{name}: segment {n} lasts {length:.6f} s, ffprobe says {want:.6f}")
    print(f"{name}: {len(lengths)} segments, borders on ffprobe's key frames, lengths exact")


def mpv(url, work):
    out = os.path.join(work, "mpv")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    run = subprocess.run(["/usr/bin/mpv", "--no-config", "--really-quiet", "--ao=null",
                          "--vo=image", "--vo-image-format=png", f"--vo-image-outdir={out}",
                          f"--start={TARGET}", "--frames=1", url],
                         capture_output=True, timeout=120)
    pictures = sorted(glob.glob(os.path.join(out, "*.png")))
    if run.returncode != 0 or not pictures:
        raise Failure(f"mpv did not play {url}: {run.stderr.decode(errors='replace')}")
    return frame_number_of_picture(pictures[0])


def vlc(url, work):
    out = os.path.join(work, "vlc")
    shutil.rmtree(out, ignore_errors=True)
    os.makedirs(out)
    os.chmod(out, 0o777)
    argv = ["setpriv", "--reuid=nobody", "--regid=nogroup", "--clear-groups",
            "env", f"HOME={out}", "/usr/bin/cvlc", "--intf", "dummy", "--no-audio",
            "--vout=dummy", "--video-filter=scene", "--scene-format=png", "--scene-ratio=100000",
            "--scene-prefix=shot", f"--scene-path={out}", f"--start-time={TARGET}",
            "--run-time=1", "--play-and-exit", url]
    run = subprocess.run(argv, capture_output=True, timeout=120)
    pictures = sorted(glob.glob(os.path.join(out, "shot*.png")))
    if not pictures:
        raise Failure(f"VLC did not play {url} (exit {run.returncode}): "
                      f"{run.stdout.decode(errors='replace')[-2000:]}")
    return frame_number_of_picture(pictures[0])


def run(args, work):
    media = os.path.join(work, "media")
    os.makedirs(media)
    os.chmod(work, 0o755)
    make_films(media, ["film.ts", "film.mpg"])
    processes, port = start_gateway(args.halvic, media, work)
    try:
        for name in ("film.ts", "film.mpg"):
            url = f"http://127.0.0.1:{port}/hls/{name}/index.m3u8"
            playlist = urllib.request.urlopen(url, timeout=60).read().decode()
            check_playlist(name, playlist, os.path.join(media, name))
            expected = round(TARGET * FPS)
            shown = mpv(url, work)
            print(f"mpv {name}: --start={TARGET} shows frame {shown} (expected {expected})")
            if abs(shown - expected) > 2:
                raise Failure(f"mpv's seek in {name} shows frame {shown}, not {expected}")
            if args.no_vlc:
                continue
            starts = segment_starts(playlist)
            holding = max(s for s in starts if s <= TARGET)
            following = min((s for s in starts if s > TARGET), default=TARGET + 10)
            first, last = round(holding * FPS) - 2, round(following * FPS)
            shown = vlc(url, work)
            print(f"VLC {name}: --start-time={TARGET} shows frame {shown} (the segment holding "
                  f"it has frames {first + 2} to {last - 1})")
            if not first <= shown < last:
                raise Failure(f"VLC's seek in {name} shows frame {shown}, outside the segment "
                              f"holding {TARGET} s (frames {first + 2} to {last - 1})")
    finally:
        statuses = [process.stop() for process in reversed(processes)]
    if statuses != [0, 0]:
        raise Failure(f"the gateway and server exited {statuses} on SIGTERM")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--halvic", required=True)
    parser.add_argument("--keep", action="store_true")
    args = parser.parse_args()
    skip_unless("/usr/bin/ffmpeg", "/usr/bin/mpv")
    args.no_vlc = not os.access("/usr/bin/cvlc", os.X_OK)
    if args.no_vlc:
        print("VLC is not installed: mpv alone")
    work = tempfile.mkdtemp(prefix="halvic-site-players-")
    try:
        run(args, work)
    except Failure as failure:
        print(f"FAILED: {failure}")
        print("--- gateway.log (tail)\n" + read_file(os.path.join(work, "gateway.log"))[-3000:])
        return 1
    finally:
        if args.keep:
            print(f"kept {work}")
        else:
            shutil.rmtree(work, ignore_errors=True)
    print("PASSED: mpv and VLC played the HLS URLs and their seeks landed")
    return 0


if __name__ == "__main__":
    sys.exit(main())
