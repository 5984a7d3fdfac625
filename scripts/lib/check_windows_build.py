#!/usr/bin/python3
"""Checks the Windows build's executables and icon from their bytes.

  check_windows_build.py files BUILD_DIR SOURCE_DIR
      headers, imports and resources of bin/skyglass.exe and the tools, the
      manifest, and the icon file src/res/skyglass.ico
  check_windows_build.py signed FILE
      FILE carries a PKCS#7 Authenticode certificate table
  check_windows_build.py corrupt IN OUT
      writes IN to OUT with one byte of the code section changed

Prints one line per check; exits with 1 when any check fails.
"""

import struct
import sys
import xml.etree.ElementTree as ET
import zlib

import pefile

I386 = pefile.MACHINE_TYPE['IMAGE_FILE_MACHINE_I386']
SUBSYSTEM_WINDOWS_GUI = pefile.SUBSYSTEM_TYPE['IMAGE_SUBSYSTEM_WINDOWS_GUI']
SUBSYSTEM_WINDOWS_CUI = pefile.SUBSYSTEM_TYPE['IMAGE_SUBSYSTEM_WINDOWS_CUI']
DLL_CHARACTERISTICS = ('DYNAMIC_BASE', 'NX_COMPAT', 'TERMINAL_SERVER_AWARE')
DIR_DEBUG = pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_DEBUG']
DIR_SECURITY = pefile.DIRECTORY_ENTRY['IMAGE_DIRECTORY_ENTRY_SECURITY']
RT_ICON = pefile.RESOURCE_TYPE['RT_ICON']
RT_GROUP_ICON = pefile.RESOURCE_TYPE['RT_GROUP_ICON']
RT_MANIFEST = pefile.RESOURCE_TYPE['RT_MANIFEST']
WIN_CERT_REVISION_2_0, WIN_CERT_TYPE_PKCS_SIGNED_DATA = 0x0200, 0x0002

SYSTEM_DLLS = {'kernel32.dll', 'user32.dll', 'gdi32.dll', 'advapi32.dll', 'shell32.dll'}
RUNTIME_DLL_PREFIXES = ('libstdc++', 'libgcc', 'libwinpthread')

ICON_IMAGES = [(256, 8), (48, 8), (32, 8), (16, 8),
               (256, 32), (64, 32), (48, 32), (32, 32), (16, 32)]
ICON_GROUPS = (107, 108)

# Points of the picture (fractions of the side, y down) and what every image
# shows there.
PICTURE = [
    ((0.03, 0.03), 'transparent'),   # corners
    ((0.97, 0.97), 'transparent'),
    ((0.50, 0.09), 'transparent'),   # the V cut into the top edge
    ((0.20, 0.50), 'dark'),          # block beside the panes
    ((0.50, 0.50), 'dark'),          # between the two columns of panes
    ((0.36, 0.625), 'dark'),         # between the two rows of panes
    ((0.36, 0.91), 'dark'),          # block below the panes
    ((0.36, 0.48), 'light'),         # the four panes
    ((0.64, 0.48), 'light'),
    ((0.36, 0.76), 'light'),
    ((0.64, 0.76), 'light'),
    ((0.27, 0.48), 'white'),         # a pane's outline
]


class Checks:
    def __init__(self):
        self.failed = 0

    def check(self, ok, what, detail=''):
        if ok:
            print(f'ok    {what}')
        else:
            self.failed += 1
            print(f'FAIL  {what}' + (f': {detail}' if detail else ''))
        return ok


def resources_of(pe):
    """{(type, name, language): bytes}; names are numbers or strings."""
    found = {}

    def walk(directory, path):
        for entry in directory.entries:
            here = path + (entry.id if entry.name is None else str(entry.name),)
            if hasattr(entry, 'directory'):
                walk(entry.directory, here)
            else:
                found[here] = pe.get_data(entry.data.struct.OffsetToData, entry.data.struct.Size)

    if hasattr(pe, 'DIRECTORY_ENTRY_RESOURCE'):
        walk(pe.DIRECTORY_ENTRY_RESOURCE, ())
    return found


def group_entries(data):
    """Entries of an icon group resource: (width, height, colours, planes, bits, bytes, id)."""
    reserved, kind, count = struct.unpack_from('<HHH', data, 0)
    if reserved != 0 or kind != 1 or len(data) != 6 + 14 * count:
        raise ValueError('not an icon group')
    entries = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, ident = struct.unpack_from('<BBBBHHIH', data, 6 + 14 * i)
        entries.append((w or 256, h or 256, colours, planes, bits, size, ident))
    return entries


def icon_file_images(data):
    """Images of an .ico file: ((width, height, colours, planes, bits, bytes), image bytes)."""
    reserved, kind, count = struct.unpack_from('<HHH', data, 0)
    if reserved != 0 or kind != 1:
        raise ValueError('not an icon file')
    images = []
    for i in range(count):
        w, h, colours, _, planes, bits, size, at = struct.unpack_from('<BBBBHHII', data, 6 + 16 * i)
        images.append(((w or 256, h or 256, colours, planes, bits, size), data[at:at + size]))
    return images


def decode_png(data):
    """(width, height, bits per pixel, rows of (grey, alpha)) of an 8-bit RGBA PNG."""
    if data[:8] != b'\x89PNG\r\n\x1a\n':
        raise ValueError('no PNG signature')
    at = 8
    header = None
    compressed = b''
    while at < len(data):
        length = struct.unpack_from('>I', data, at)[0]
        kind = data[at + 4:at + 8]
        body = data[at + 8:at + 8 + length]
        if kind == b'IHDR':
            header = struct.unpack('>IIBBBBB', body)
        elif kind == b'IDAT':
            compressed += body
        at += 12 + length
    width, height, depth, colour_type, _, _, interlace = header
    if (depth, colour_type, interlace) != (8, 6, 0):
        raise ValueError(f'PNG is not 8-bit RGBA: depth {depth}, colour type {colour_type}')
    raw = zlib.decompress(compressed)
    stride = width * 4
    rows = []
    previous = bytearray(stride)
    for y in range(height):
        line = raw[y * (stride + 1):(y + 1) * (stride + 1)]
        kind, row = line[0], bytearray(line[1:])
        for x in range(stride):
            left = row[x - 4] if x >= 4 else 0
            up = previous[x]
            corner = previous[x - 4] if x >= 4 else 0
            if kind == 1:
                row[x] = (row[x] + left) & 0xff
            elif kind == 2:
                row[x] = (row[x] + up) & 0xff
            elif kind == 3:
                row[x] = (row[x] + (left + up) // 2) & 0xff
            elif kind == 4:
                p = left + up - corner
                pa, pb, pc = abs(p - left), abs(p - up), abs(p - corner)
                pred = left if pa <= pb and pa <= pc else up if pb <= pc else corner
                row[x] = (row[x] + pred) & 0xff
        previous = row
        rows.append([(row[4 * x], row[4 * x + 3]) if row[4 * x] == row[4 * x + 1] == row[4 * x + 2]
                     else (None, row[4 * x + 3]) for x in range(width)])
    return width, height, 32, rows


def decode_bitmap(data):
    """(width, height, bits per pixel, rows of (grey, alpha), palette size) of an icon bitmap.

    The data must be exactly header, palette, colour rows and the AND mask."""
    (size, width, height2, planes, bits, compression, _, _, _, used, _
     ) = struct.unpack_from('<IiiHHIIiiII', data, 0)
    if size != 40 or planes != 1 or compression != 0 or height2 != 2 * width:
        raise ValueError('unexpected bitmap header')
    height = width
    palette_size = (used or 256) if bits == 8 else 0
    palette_at = 40
    colours_at = palette_at + 4 * palette_size
    stride = (width * bits + 31) // 32 * 4
    mask_at = colours_at + stride * height
    mask_stride = (width + 31) // 32 * 4
    if len(data) != mask_at + mask_stride * height:
        raise ValueError(f'{len(data)} bytes where header, palette, colours and mask make '
                         f'{mask_at + mask_stride * height}')
    rows = []
    for y in range(height):
        line = colours_at + (height - 1 - y) * stride
        mask = mask_at + (height - 1 - y) * mask_stride
        row = []
        for x in range(width):
            transparent = data[mask + x // 8] & (0x80 >> (x % 8))
            if bits == 8:
                index = data[line + x]
                if index >= palette_size:
                    raise ValueError(f'index {index} outside the palette')
                b, g, r, _ = data[palette_at + 4 * index:palette_at + 4 * index + 4]
                alpha = 0 if transparent else 255
            else:
                b, g, r, alpha = data[line + 4 * x:line + 4 * x + 4]
            row.append((r if r == g == b else None, alpha))
        rows.append(row)
    return width, height, bits, rows, palette_size


def classify(grey, alpha):
    if alpha == 0:
        return 'transparent'
    if alpha != 255 or grey is None:
        return f'grey {grey} alpha {alpha}'
    if 40 <= grey <= 90:
        return 'dark'
    if 160 <= grey <= 220:
        return 'light'
    if grey >= 245:
        return 'white'
    return f'grey {grey}'


def check_icon_file(checks, path):
    with open(path, 'rb') as f:
        images = icon_file_images(f.read())
    listed = [(w, bits) for (w, h, _, _, bits, _), _ in images]
    checks.check(listed == ICON_IMAGES, f'{path}: nine images of the expected sizes and depths',
                 f'found {listed}')
    for (w, h, colours, planes, bits, _), data in images:
        what = f'icon image {w}x{h}, {bits} bits'
        try:
            if data[:8] == b'\x89PNG\r\n\x1a\n':
                width, height, stored_bits, rows = decode_png(data)
                palette = 0
            else:
                width, height, stored_bits, rows, palette = decode_bitmap(data)
        except ValueError as e:
            checks.check(False, what, str(e))
            continue
        checks.check((width, height, stored_bits, planes) == (w, h, bits, 1),
                     f'{what}: stored as {width}x{height}, {stored_bits} bits, {planes} plane(s)')
        if bits == 8:
            used = {grey for row in rows for grey, alpha in row if alpha}
            transparent = sum(1 for row in rows for _, alpha in row if not alpha)
            checks.check(0 < palette <= 256 and colours == palette % 256 and len(used) <= palette,
                         f'{what}: palette of {palette} colours, {len(used)} in use')
            checks.check(transparent > 0, f'{what}: the AND mask makes {transparent} pixels transparent')
        wrong = []
        for (u, v), expected in PICTURE:
            x, y = int(u * width), int(v * height)
            found = classify(*rows[y][x])
            if found != expected:
                wrong.append(f'({x},{y}) is {found}, not {expected}')
        checks.check(not wrong, f'{what}: the picture', '; '.join(wrong))
    return images


def check_headers(checks, pe, name, subsystem):
    header, optional = pe.FILE_HEADER, pe.OPTIONAL_HEADER
    checks.check(header.Machine == I386, f'{name}: machine i386', f'{header.Machine:#x}')
    if not checks.check(optional.Magic == pefile.OPTIONAL_HEADER_MAGIC_PE, f'{name}: PE32',
                        f'magic {optional.Magic:#x}'):
        return False
    kind = {SUBSYSTEM_WINDOWS_GUI: 'Windows GUI', SUBSYSTEM_WINDOWS_CUI: 'Windows console'}
    found = (optional.Subsystem, optional.MajorSubsystemVersion, optional.MinorSubsystemVersion)
    checks.check(found == (subsystem, 6, 0), f'{name}: subsystem {kind[subsystem]} 6.0',
                 '{} {}.{}'.format(*found))
    found = (optional.MajorOperatingSystemVersion, optional.MinorOperatingSystemVersion)
    checks.check(found == (6, 0), f'{name}: OS version 6.0', '{}.{}'.format(*found))
    missing = [flag for flag in DLL_CHARACTERISTICS
               if not getattr(optional, 'IMAGE_DLLCHARACTERISTICS_' + flag)]
    checks.check(not missing, f'{name}: {", ".join(DLL_CHARACTERISTICS)}',
                 f'{optional.DllCharacteristics:#06x} lacks {", ".join(missing)}')
    checks.check(header.TimeDateStamp == 0, f'{name}: no time stamp', f'{header.TimeDateStamp:#x}')
    # Long section names such as .debug_info are stored as '/offset'.
    debug = [n for n in (s.Name.rstrip(b'\0').decode('latin-1') for s in pe.sections)
             if n.startswith(('.debug', '/'))]
    checks.check(header.PointerToSymbolTable == 0 and header.NumberOfSymbols == 0 and not debug
                 and not optional.DATA_DIRECTORY[DIR_DEBUG].Size,
                 f'{name}: stripped (no symbols, no debug data)',
                 f'{header.NumberOfSymbols} symbols, sections {debug}')
    return True


def check_imports(checks, pe, name, expected_system):
    dlls = {i.dll.decode('latin-1').lower() for i in getattr(pe, 'DIRECTORY_ENTRY_IMPORT', [])}
    runtime = {d for d in dlls if d.startswith(RUNTIME_DLL_PREFIXES)}
    checks.check(not runtime, f'{name}: static C and C++ runtime (no runtime DLLs)', str(sorted(runtime)))
    checks.check('ntdll.dll' not in dlls, f'{name}: no ntdll import')
    crt = {d for d in dlls if d == 'msvcrt.dll' or d == 'ucrtbase.dll' or d.startswith('api-ms-win-crt-')}
    system = dlls - crt
    if expected_system is None:
        ok, wanted = system <= SYSTEM_DLLS, f'only some of {sorted(SYSTEM_DLLS)}'
    else:
        ok, wanted = system == expected_system, f'{sorted(expected_system)}'
    checks.check(ok and crt, f'{name}: imports {", ".join(sorted(dlls))}',
                 f'expected {wanted} and the C runtime')


def check_manifest(checks, text, source):
    checks.check(text == source, 'manifest: the bytes of src/res/skyglass.manifest')
    try:
        root = ET.fromstring(text)
    except ET.ParseError as e:
        checks.check(False, 'manifest: well-formed XML', str(e))
        return
    v1 = '{urn:schemas-microsoft-com:asm.v1}'
    v3 = '{urn:schemas-microsoft-com:asm.v3}'
    chain = ['trustInfo', 'security', 'requestedPrivileges', 'requestedExecutionLevel']
    path = []
    element = root
    while len(element) == 1:
        element = element[0]
        path.append(element.tag.replace(v3, '').replace(v1, ''))
    checks.check(root.tag == v1 + 'assembly' and root.get('manifestVersion') == '1.0' and
                 path == chain and len(element) == 0,
                 'manifest: an assembly holding only the trust information block',
                 f'{root.tag} > {" > ".join(path)}')
    checks.check(dict(element.attrib) == {'level': 'highestAvailable', 'uiAccess': 'true'},
                 'manifest: requestedExecutionLevel highestAvailable, uiAccess true',
                 str(element.attrib))


def check_files(build_dir, source_dir):
    checks = Checks()
    icon_images = check_icon_file(checks, f'{source_dir}/src/res/skyglass.ico')

    for name in ('skyglass-ctl.exe', 'log-console.exe'):
        pe = pefile.PE(f'{build_dir}/bin/{name}')
        if check_headers(checks, pe, name, SUBSYSTEM_WINDOWS_CUI):
            check_imports(checks, pe, name, None)

    name = 'skyglass.exe'
    pe = pefile.PE(f'{build_dir}/bin/{name}')
    if not check_headers(checks, pe, name, SUBSYSTEM_WINDOWS_GUI):
        return checks.failed
    check_imports(checks, pe, name, SYSTEM_DLLS)
    signature = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIR_SECURITY].Size
    print(f'note  {name}: ' + (f'signed by the build ({signature} bytes of certificates)'
                               if signature else 'unsigned (no signing settings)'))

    resources = resources_of(pe)
    icons = {k[1] for k in resources if k[0] == RT_ICON}
    expected = {(RT_ICON, i) for i in icons} | {(RT_GROUP_ICON, g) for g in ICON_GROUPS} | {(RT_MANIFEST, 1)}
    found = {k[:2] for k in resources}
    checks.check(found == expected and len(icons) == 2 * len(ICON_IMAGES) and len(resources) == len(found),
                 f'{name}: resources are {len(icons)} icon images, icon groups 107 and 108, manifest 24/1',
                 f'found {sorted(map(str, resources))}')

    manifest = [v for k, v in resources.items() if k[:2] == (RT_MANIFEST, 1)]
    with open(f'{source_dir}/src/res/skyglass.manifest', 'rb') as f:
        check_manifest(checks, manifest[0] if manifest else b'', f.read())

    images = {k[1]: v for k, v in resources.items() if k[0] == RT_ICON}
    expected_entries = [header for header, _ in icon_images]
    for group in ICON_GROUPS:
        data = [v for k, v in resources.items() if k[:2] == (RT_GROUP_ICON, group)]
        entries = group_entries(data[0]) if data else []
        checks.check([e[:6] for e in entries] == expected_entries,
                     f'{name}: icon group {group} lists the nine images of skyglass.ico')
        same = [images.get(e[6]) == image for e, (_, image) in zip(entries, icon_images)]
        checks.check(len(same) == len(icon_images) and all(same),
                     f'{name}: icon group {group} images are the bytes of skyglass.ico')
    return checks.failed


def check_signed(path):
    checks = Checks()
    with open(path, 'rb') as f:
        data = f.read()
    pe = pefile.PE(data=data, fast_load=True)
    # The certificate table's address is a file offset; it starts with a
    # WIN_CERTIFICATE header: length, revision, type.
    table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[DIR_SECURITY]
    at, size = table.VirtualAddress, table.Size
    ok = size >= 8 and at + size <= len(data)
    if ok:
        length, revision, kind = struct.unpack_from('<IHH', data, at)
        ok = length <= size and (revision, kind) == (WIN_CERT_REVISION_2_0,
                                                     WIN_CERT_TYPE_PKCS_SIGNED_DATA)
    checks.check(ok, f'{path}: carries a PKCS#7 certificate table ({size} bytes)')
    return checks.failed


def corrupt(source, target):
    with open(source, 'rb') as f:
        data = bytearray(f.read())
    sections = pefile.PE(data=bytes(data), fast_load=True).sections
    text = [s for s in sections if s.Name.rstrip(b'\0') == b'.text'][0]
    at = text.PointerToRawData + text.SizeOfRawData // 2
    data[at] ^= 0xff
    with open(target, 'wb') as f:
        f.write(data)
    print(f'changed the byte at {at:#x} (.text) of {target}')
    return 0


def main(argv):
    if len(argv) == 4 and argv[1] == 'files':
        return 1 if check_files(argv[2], argv[3]) else 0
    if len(argv) == 3 and argv[1] == 'signed':
        return 1 if check_signed(argv[2]) else 0
    if len(argv) == 4 and argv[1] == 'corrupt':
        return corrupt(argv[2], argv[3])
    print(__doc__, file=sys.stderr)
    return 2


if __name__ == '__main__':
    sys.exit(main(sys.argv))
