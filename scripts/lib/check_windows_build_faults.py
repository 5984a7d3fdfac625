#!/usr/bin/python3
"""Shows that the checks of check_windows_build.py fail where they should.

  check_windows_build_faults.py BUILD_DIR SOURCE_DIR WORK_DIR

Each case changes one fact in a copy of one executable of the build (in
WORK_DIR/bin) and expects the checks named for it to fail. Prints one line per
case; exits with 1 when a fault goes uncaught.
"""

import contextlib
import io
import shutil
import sys

import pefile

import check_windows_build as checker

GUI, CUI = checker.SUBSYSTEM_WINDOWS_GUI, checker.SUBSYSTEM_WINDOWS_CUI


def headers(file_fields=None, optional_fields=None):
    def change(pe):
        for field, value in (file_fields or {}).items():
            setattr(pe.FILE_HEADER, field, value)
        for field, value in (optional_fields or {}).items():
            setattr(pe.OPTIONAL_HEADER, field, value)
    return change


def without_nx(pe):
    nx = pefile.DLL_CHARACTERISTICS['IMAGE_DLLCHARACTERISTICS_NX_COMPAT']
    pe.OPTIONAL_HEADER.DllCharacteristics &= ~nx


def without_certificates(pe):
    table = pe.OPTIONAL_HEADER.DATA_DIRECTORY[checker.DIR_SECURITY]
    table.VirtualAddress = table.Size = 0


def renamed_import(old, new):
    def change(pe):
        entry = [i for i in pe.DIRECTORY_ENTRY_IMPORT if i.dll.lower() == old][0]
        assert len(new) <= len(old)
        pe.set_bytes_at_rva(entry.struct.Name, new + b'\0' * (len(old) - len(new)))
    return change


def without_manifest(pe):
    # Type entries are sorted by number, so the manifest (24) is the last;
    # counting one entry fewer drops it.
    root = pe.DIRECTORY_ENTRY_RESOURCE
    assert root.entries[-1].id == checker.RT_MANIFEST
    root.struct.NumberOfIdEntries -= 1


def resource(pe, kind, name):
    entry = [e for e in pe.DIRECTORY_ENTRY_RESOURCE.entries if e.id == kind][0]
    entry = [e for e in entry.directory.entries if e.id == name][0]
    return entry.directory.entries[0].data.struct


def replaced_in_manifest(old, new):
    def change(pe):
        data = resource(pe, checker.RT_MANIFEST, 1)
        text = pe.get_data(data.OffsetToData, data.Size)
        assert len(new) == len(old) and text.count(old) == 1
        pe.set_bytes_at_rva(data.OffsetToData + text.index(old), new)
    return change


def first_icon_image_changed(pe):
    group = resource(pe, checker.RT_GROUP_ICON, checker.ICON_GROUPS[0])
    first = checker.group_entries(pe.get_data(group.OffsetToData, group.Size))[0][6]
    image = resource(pe, checker.RT_ICON, first)
    byte = pe.get_data(image.OffsetToData + image.Size // 2, 1)[0]
    pe.set_bytes_at_rva(image.OffsetToData + image.Size // 2, bytes([byte ^ 0xff]))


# (executable, fault, change, the checks that must fail, by their start)
CASES = [
    ('skyglass.exe', 'console subsystem', headers(optional_fields={'Subsystem': CUI}),
     ['skyglass.exe: subsystem Windows GUI 6.0']),
    ('skyglass-ctl.exe', 'GUI subsystem', headers(optional_fields={'Subsystem': GUI}),
     ['skyglass-ctl.exe: subsystem Windows console 6.0']),
    ('log-console.exe', 'subsystem version 5.1',
     headers(optional_fields={'MajorSubsystemVersion': 5, 'MinorSubsystemVersion': 1}),
     ['log-console.exe: subsystem Windows console 6.0']),
    ('skyglass.exe', 'OS version 5.1',
     headers(optional_fields={'MajorOperatingSystemVersion': 5, 'MinorOperatingSystemVersion': 1}),
     ['skyglass.exe: OS version 6.0']),
    ('skyglass.exe', 'machine x64',
     headers({'Machine': pefile.MACHINE_TYPE['IMAGE_FILE_MACHINE_AMD64']}),
     ['skyglass.exe: machine i386']),
    ('skyglass.exe', 'no NX_COMPAT', without_nx,
     ['skyglass.exe: DYNAMIC_BASE, NX_COMPAT, TERMINAL_SERVER_AWARE']),
    ('skyglass-ctl.exe', 'a time stamp', headers({'TimeDateStamp': 1}),
     ['skyglass-ctl.exe: no time stamp']),
    ('log-console.exe', 'a symbol table', headers({'NumberOfSymbols': 1}),
     ['log-console.exe: stripped']),
    ('skyglass.exe', 'ntdll.dll imported in place of gdi32.dll',
     renamed_import(b'gdi32.dll', b'ntdll.dll'),
     ['skyglass.exe: no ntdll import', 'skyglass.exe: imports']),
    ('log-console.exe', 'a runtime DLL imported in place of kernel32.dll',
     renamed_import(b'kernel32.dll', b'libgcc_s.dll'),
     ['log-console.exe: static C and C++ runtime']),
    ('skyglass-ctl.exe', 'ole32.dll imported in place of user32.dll',
     renamed_import(b'user32.dll', b'ole32.dll'),
     ['skyglass-ctl.exe: imports']),
    ('skyglass.exe', 'no manifest', without_manifest,
     ['skyglass.exe: resources are', 'manifest: the bytes', 'manifest: well-formed XML']),
    ('skyglass.exe', 'manifest with uiAccess TRUE', replaced_in_manifest(b'"true"', b'"TRUE"'),
     ['manifest: the bytes', 'manifest: requestedExecutionLevel']),
    ('skyglass.exe', 'one byte of an icon image changed', first_icon_image_changed,
     [f'skyglass.exe: icon group {checker.ICON_GROUPS[0]} images are the bytes']),
]


def failures(run):
    out = io.StringIO()
    with contextlib.redirect_stdout(out):
        run()
    return [line[6:] for line in out.getvalue().splitlines() if line.startswith('FAIL  ')]


def caught(what, found, expected):
    missed = [e for e in expected if not any(f.startswith(e) for f in found)]
    if missed:
        print(f'FAIL  {what}: not caught by {missed}; failed: {found}')
    else:
        print(f'ok    {what}: caught ({"; ".join(found)})')
    return not missed


def with_change(path, change):
    pe = pefile.PE(path)
    change(pe)
    data = pe.write()
    pe.close()
    with open(path, 'wb') as f:
        f.write(data)


def main(build_dir, source_dir, work_dir):
    shutil.rmtree(work_dir, ignore_errors=True)
    shutil.copytree(f'{build_dir}/bin', f'{work_dir}/bin')
    good = 0
    for exe, fault, change, expected in CASES:
        path = f'{work_dir}/bin/{exe}'
        with_change(path, change)
        good += caught(f'{exe} with {fault}',
                       failures(lambda: checker.check_files(work_dir, source_dir)), expected)
        shutil.copyfile(f'{build_dir}/bin/{exe}', path)
    path = f'{work_dir}/bin/skyglass.exe'
    with_change(path, without_certificates)
    good += caught('skyglass.exe without a certificate table',
                   failures(lambda: checker.check_signed(path)), [f'{path}: carries a PKCS#7'])
    return 0 if good == len(CASES) + 1 else 1


if __name__ == '__main__':
    if len(sys.argv) != 4:
        print(__doc__, file=sys.stderr)
        sys.exit(2)
    sys.exit(main(*sys.argv[1:]))
