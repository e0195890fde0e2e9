#!/usr/bin/env python3
"""Checks, on Linux, the AVI files the Windows tests wrote under Wine.

Every NAME.avi.expect below the folder given (see support/Expectations.h)
describes one recording; a recording a killed host left is first completed
in a copy with the Linux avirec named by the second argument. Its file is read by independent readers: ffprobe
(stream, packets and timestamps), ffmpeg (decoded pixels) and the RIFF
structure itself (stream header, index, chunks). Prints one line per file and
exits 1 when any file differs from its description, or when there is no
description at all.
"""
import os
import shutil
import struct
import subprocess
import sys


def parse_expectation(path):
    e = {'pictures': None, 'pts': None, 'first_pts': None, 'sizes': None, 'spans': [], 'stream_start': None,
         'stream_length': None, 'index_entries': None, 'repair': False}
    with open(path) as f:
        for line in f:
            key, _, rest = line.rstrip('\n').partition(' ')
            values = rest.split()
            if key in ('test', 'file', 'codec', 'content'):
                e[key] = rest
            elif key == 'size':
                e['width'], e['height'], e['bits'] = (int(v) for v in values)
            elif key in ('rate', 'pictures', 'first_pts', 'stream_start', 'stream_length', 'index_entries'):
                e[key] = int(values[0])
            elif key == 'repair':
                e['repair'] = values[0] == '1'
            elif key in ('pts', 'sizes'):
                e[key] = [int(v) for v in values]
            elif key == 'span':
                points = [tuple(int(c) for c in p.split(',')) for p in values[2:]]
                e['spans'].append((int(values[0]), int(values[1]), points))
    return e


def riff(path):
    """The stream header, the index and the chunks of the movi list."""
    with open(path, 'rb') as f:
        data = f.read()
    out = {'strh': None, 'index': [], 'chunks': []}

    def walk(at, end):
        while at + 8 <= end:
            fourcc = data[at:at + 4]
            size = struct.unpack_from('<I', data, at + 4)[0]
            body = at + 8
            if fourcc in (b'RIFF', b'LIST'):
                kind = data[body:body + 4]
                if kind == b'movi':
                    c = body + 4
                    while c + 8 <= min(body + size, len(data)):
                        csize = struct.unpack_from('<I', data, c + 4)[0]
                        out['chunks'].append((data[c:c + 4], data[c + 8:c + 8 + csize]))
                        c += 8 + csize + (csize & 1)
                else:
                    walk(body + 4, min(body + size, len(data)))
            elif fourcc == b'strh' and out['strh'] is None:
                start, length = struct.unpack_from('<II', data, body + 28)
                out['strh'] = {'start': start, 'length': length}
            elif fourcc == b'idx1':
                out['index'] = [struct.unpack_from('<4sIII', data, body + 16 * i) for i in range(size // 16)]
            at = body + size + (size & 1)

    walk(0, len(data))
    return out


def unpack_runlength(packed):
    """The data library's PackBits run-length format, decoded."""
    out = bytearray()
    i = 0
    while i < len(packed):
        n = struct.unpack_from('b', packed, i)[0]
        i += 1
        if n >= 0:
            out += packed[i:i + n + 1]
            i += n + 1
        elif n != -128:
            out += packed[i:i + 1] * (1 - n)
            i += 1
    return bytes(out)


PIX_FMT = {16: 'rgb555le', 24: 'bgr24', 32: 'bgra'}


def same_pixels(decoded, frame, width, height, bits):
    """How many pixels of a decoded picture (top row first) differ from a
    bottom-up frame. At 16 bits the unused top bit, at 32 the fourth byte,
    does not count."""
    bpp = bits // 8
    stride = ((width * bits + 31) // 32) * 4
    diffs = 0
    for y in range(height):
        row = frame[(height - 1 - y) * stride:(height - 1 - y) * stride + width * bpp]
        got = decoded[y * width * bpp:(y + 1) * width * bpp]
        if row == got:
            continue
        for x in range(width):
            a, b = row[x * bpp:(x + 1) * bpp], got[x * bpp:(x + 1) * bpp]
            if bits == 16:
                same = (struct.unpack('<H', a)[0] & 0x7FFF) == (struct.unpack('<H', b)[0] & 0x7FFF)
            else:
                same = a[:3] == b[:3]
            diffs += 0 if same else 1
    return diffs


def whole_pictures(data):
    """The pictures a file with no headers holds as whole chunks: the stream's
    chunks from its first byte that is not zero (sound chunks between them
    are passed over)."""
    at = next((i for i, b in enumerate(data) if b), len(data))
    pictures = 0
    while at + 8 <= len(data) and data[at:at + 4] in (b'00db', b'00dc', b'01wb'):
        size = struct.unpack_from('<I', data, at + 4)[0]
        if at + 8 + size > len(data):
            break
        pictures += 1 if size and data[at:at + 4] != b'01wb' else 0
        at += 8 + size + (size & 1)
    return pictures


def repaired_copy(path, e, avirec):
    """Completes a copy of a killed host's file and of its recovery header with
    the Linux avirec, in the folder 'repaired' beside it. Returns the copy's
    path and the problems met."""
    if not avirec or not os.access(avirec, os.X_OK):
        return None, ['no Linux avirec at %s to repair it with: build the dev preset first '
                      '(cmake --preset dev && cmake --build build/dev)' % avirec]
    with open(path, 'rb') as f:
        data = f.read()
    problems = []
    if data[:4] == b'RIFF':
        problems.append('the killed host\'s file begins with RIFF: its headers were written after all')
    if not os.path.isfile(path + '.hdrl'):
        return None, problems + ['no recovery header beside it']
    if e['pictures'] is not None and whole_pictures(data) != e['pictures']:
        problems.append('%d of the %d pictures are whole chunks on disk' % (whole_pictures(data), e['pictures']))
    folder = os.path.join(os.path.dirname(path), 'repaired')
    shutil.rmtree(folder, ignore_errors=True)
    os.makedirs(folder)
    copy = os.path.join(folder, os.path.basename(path))
    shutil.copyfile(path, copy)
    shutil.copyfile(path + '.hdrl', copy + '.hdrl')
    run = subprocess.run([avirec, 'repair', copy], capture_output=True, text=True)
    if run.returncode != 0:
        return None, problems + ['avirec repair failed (%d): %s' % (run.returncode, run.stderr.strip())]
    if os.path.exists(copy + '.hdrl'):
        problems.append('the recovery header is left after the repair')
    return copy, problems


def check(expect_path, avirec):
    e = parse_expectation(expect_path)
    folder = os.path.dirname(expect_path)
    described = os.path.join(folder, e['file'])
    path = described
    problems = []
    if not os.path.exists(path):
        return ['the file is missing']
    if e['repair']:
        path, problems = repaired_copy(path, e, avirec)
        if path is None:
            return problems

    probe = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
                            'stream=codec_name,width,height,r_frame_rate', '-of', 'default=noprint_wrappers=1',
                            path], capture_output=True, text=True)
    if probe.returncode != 0:
        return ['ffprobe cannot read it: ' + probe.stderr.strip()]
    stream = dict(line.split('=', 1) for line in probe.stdout.split('\n') if '=' in line)
    wanted = {'width': str(e['width']), 'height': str(e['height']), 'r_frame_rate': '%d/1' % e['rate']}
    if e.get('codec'):
        wanted['codec_name'] = e['codec']
    for key, value in wanted.items():
        if stream.get(key) != value:
            problems.append('%s is %s, not %s' % (key, stream.get(key), value))

    packets = subprocess.run(['ffprobe', '-v', 'error', '-select_streams', 'v:0', '-show_entries',
                              'packet=pts,dts,size', '-of', 'csv=p=0', path], capture_output=True, text=True)
    pictures = []  # (pts, size) of the packets that hold a picture
    for line in packets.stdout.split('\n'):
        if not line.strip():
            continue
        pts, dts, size = (line.split(',') + ['', '', ''])[:3]
        time = pts if pts not in ('', 'N/A') else dts
        if int(size) > 0:
            pictures.append((int(time), int(size)))
    if e['pictures'] is None:
        if not pictures:
            problems.append('no pictures')
    elif len(pictures) != e['pictures']:
        problems.append('%d pictures, not %d' % (len(pictures), e['pictures']))
    if e['pts'] is not None and [p for p, _ in pictures] != e['pts']:
        problems.append('timestamps %s, not %s' % ([p for p, _ in pictures], e['pts']))
    if e['first_pts'] is not None and (not pictures or pictures[0][0] != e['first_pts']):
        problems.append('first timestamp %s, not %d' % (pictures[0][0] if pictures else None, e['first_pts']))
    if e['sizes'] is not None and [s for _, s in pictures] != e['sizes']:
        problems.append('packet sizes %s, not %s' % ([s for _, s in pictures], e['sizes']))

    structure = riff(path)
    for key, got in (('stream_start', structure['strh']['start'] if structure['strh'] else None),
                     ('stream_length', structure['strh']['length'] if structure['strh'] else None),
                     ('index_entries', len(structure['index']))):
        if e[key] is not None and got != e[key]:
            problems.append('%s is %s, not %d' % (key.replace('_', ' '), got, e[key]))

    frames = []
    if e['pictures'] and e['content'] in ('pixels', 'runlength'):
        with open(described + '.pictures', 'rb') as f:
            data = f.read()
        size = len(data) // e['pictures']
        frames = [data[i * size:(i + 1) * size] for i in range(e['pictures'])]

    width, height, bits = e['width'], e['height'], e['bits']
    if e['content'] == 'pixels' and (frames or e['spans']):
        decode = subprocess.run(['ffmpeg', '-nostdin', '-v', 'error', '-xerror', '-i', path, '-vsync', 'passthrough',
                                 '-f', 'rawvideo', '-pix_fmt', PIX_FMT[bits], '-'], capture_output=True)
        picture_bytes = width * height * (bits // 8)
        if decode.returncode != 0 or decode.stderr:
            problems.append('ffmpeg cannot decode it: ' + decode.stderr.decode(errors='replace').strip())
        elif len(decode.stdout) != picture_bytes * len(pictures):
            problems.append('ffmpeg decoded %d bytes, not %d pictures' % (len(decode.stdout), len(pictures)))
        else:
            decoded = [decode.stdout[i * picture_bytes:(i + 1) * picture_bytes] for i in range(len(pictures))]
            for i, frame in enumerate(frames[:len(decoded)]):
                diffs = same_pixels(decoded[i], frame, width, height, bits)
                if diffs:
                    problems.append('picture %d (pts %d): %d pixels differ' % (i, pictures[i][0], diffs))
            for first, last, points in e['spans']:
                inside = [i for i, (p, _) in enumerate(pictures) if first <= p <= last]
                if not inside:
                    problems.append('no picture between pts %d and %d' % (first, last))
                for i in inside:
                    for x, y, r, g, b in points:
                        at = (y * width + x) * (bits // 8)
                        got = tuple(decoded[i][at:at + 3][::-1])
                        if got != (r, g, b):
                            problems.append('picture pts %d at (%d, %d) is %s, not %s'
                                            % (pictures[i][0], x, y, got, (r, g, b)))
    elif e['content'] == 'runlength':
        samples = [body for fourcc, body in structure['chunks'] if body]
        if len(samples) != len(frames):
            problems.append('%d run-length samples, not %d' % (len(samples), len(frames)))
        for i, (packed, frame) in enumerate(zip(samples, frames)):
            if unpack_runlength(packed) != frame:
                problems.append('run-length sample %d does not unpack to its frame' % i)
    return problems


def check_sound(sound_path):
    """NAME.sound holds the samples a test handed in for NAME's sound stream:
    FFmpeg decodes exactly those from the file (from its repaired copy, for a
    killed host's file)."""
    path = sound_path[:-len('.sound')]
    repaired = os.path.join(os.path.dirname(path), 'repaired', os.path.basename(path))
    if os.path.isfile(path + '.hdrl'):
        if not os.path.isfile(repaired):
            return ["no repaired copy of the killed host's file to read the sound from"]
        path = repaired
    with open(sound_path, 'rb') as f:
        handed_in = f.read()
    r = subprocess.run(['ffmpeg', '-v', 'error', '-xerror', '-i', path, '-map', '0:a', '-f', 's16le', '-'],
                       capture_output=True)
    if r.returncode != 0:
        return ['ffmpeg cannot decode the sound: %s' % r.stderr.decode(errors='replace').strip()]
    if r.stdout != handed_in:
        return ['the sound decoded (%d bytes) is not the sound handed in (%d bytes)' % (len(r.stdout), len(handed_in))]
    return []


def main():
    root = sys.argv[1]
    avirec = sys.argv[2] if len(sys.argv) > 2 else None
    expectations = sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files if f.endswith('.expect'))
    if not expectations:
        print('check_files: no recordings described under %s' % root)
        return 1
    failed = 0
    for path in expectations:
        name = os.path.relpath(path[:-len('.expect')], root)
        problems = check(path, avirec)
        if problems:
            failed += 1
            print('FAIL %s' % name)
            for p in problems[:20]:
                print('     %s' % p)
        else:
            print('ok   %s' % name)
    # After the recordings: a killed host's sound is read from the copy repaired above.
    sounds = sorted(os.path.join(d, f) for d, _, files in os.walk(root) for f in files if f.endswith('.sound'))
    for path in sounds:
        name = os.path.relpath(path[:-len('.sound')], root)
        problems = check_sound(path)
        if problems:
            failed += 1
            print('FAIL %s (sound)' % name)
            for p in problems:
                print('     %s' % p)
        else:
            print('ok   %s (sound)' % name)
    checked = len(expectations) + len(sounds)
    print('check_files: %d of %d recordings as described' % (checked - failed, checked))
    return 1 if failed else 0


if __name__ == '__main__':
    sys.exit(main())
