#!/usr/bin/env python3
"""Checks what the Windows DLLs export and import, from their PE headers.

The recorder DLL exports its one class and nothing else; the data library its
own classes and functions; and neither they nor a host link the compiler's
runtime DLLs (libstdc++, libgcc, winpthreads, which are linked in) or the
window manager's dwmapi.dll (which the recorder loads when it runs).
usage: check_dlls.py OBJDUMP vartel-avi.dll VartelDataLib.dll host.exe
"""
import os
import re
import subprocess
import sys


def pe(objdump, path):
    text = subprocess.run([objdump, '-p', path], capture_output=True, text=True, check=True).stdout
    imports = sorted(set(m.lower() for m in re.findall(r'DLL Name: (\S+)', text)))
    exports = []
    table = text.split('[Ordinal/Name Pointer] Table', 1)
    if len(table) == 2:
        for line in table[1].split('\n')[1:]:
            if not line.strip():
                break
            exports.append(line.split()[-1])
    cxxfilt = os.path.join(os.path.dirname(objdump), os.path.basename(objdump).replace('objdump', 'c++filt'))
    if not os.path.exists(cxxfilt):
        cxxfilt = 'c++filt'
    demangled = subprocess.run([cxxfilt], input='\n'.join(exports), capture_output=True, text=True,
                               check=True).stdout.split('\n')
    return imports, [d for d in demangled if d]


def main():
    objdump, recorder, data, host = sys.argv[1:5]
    problems = []
    system = {'kernel32.dll', 'msvcrt.dll'}
    runtime = {'libstdc++-6.dll', 'libgcc_s_seh-1.dll', 'libwinpthread-1.dll'}

    imports, exports = pe(objdump, recorder)
    wanted = system | {'gdi32.dll', 'user32.dll', 'winmm.dll', 'ole32.dll', 'avifil32.dll', 'msvfw32.dll',
                       'varteldatalib.dll'}
    if set(imports) != wanted:
        problems.append('vartel-avi.dll imports %s, not %s' % (imports, sorted(wanted)))
    others = [e for e in exports if not e.startswith('Vartel::Multimedia::Video::Avi::')]
    if others:
        problems.append('vartel-avi.dll exports more than the recorder class: %s' % others)
    for operation in ('Avi()', '~Avi()', 'InitAvi(', 'StartRec(', 'PauseRec()', 'StopRec()', 'AddBitmap(int, void*)',
                      'AddBitmap(HBITMAP__*)', 'AddRLEBitmap(int, void*)', 'ChooseCompression('):
        if not any(e.startswith('Vartel::Multimedia::Video::Avi::' + operation) for e in exports):
            problems.append('vartel-avi.dll does not export Avi::%s' % operation)

    imports, exports = pe(objdump, data)
    if set(imports) != system:
        problems.append('VartelDataLib.dll imports %s, not %s' % (imports, sorted(system)))
    # GCC also marks the standard library's type information for export in a
    # file that defines an exported class and catches one of the library's
    # exceptions (std::bad_alloc here); a copy of its own, harmless to hosts.
    allowed = re.compile(r'^((typeinfo|vtable|typeinfo name) for )?Vartel::Data::Compression::'
                         r'|^typeinfo for std::(bad_alloc|exception)$')
    others = [e for e in exports if not allowed.match(e)]
    if others:
        problems.append('VartelDataLib.dll exports more than the data library: %s' % others)
    for name in ('EncodeRunLength', 'DecodeRunLength', 'CompressionFactory::NewCompression'):
        if not any(name in e for e in exports):
            problems.append('VartelDataLib.dll does not export %s' % name)

    imports, _ = pe(objdump, host)
    if set(imports) != system | {'vartel-avi.dll'}:
        problems.append('%s imports %s' % (os.path.basename(host), imports))

    for path in (recorder, data, host):
        imports, _ = pe(objdump, path)
        for dll in sorted(set(imports) & (runtime | {'dwmapi.dll'})):
            problems.append('%s links %s' % (os.path.basename(path), dll))

    for p in problems:
        print('check_dlls: ' + p)
    if not problems:
        print('check_dlls: exports and imports as they should be')
    return 1 if problems else 0


if __name__ == '__main__':
    sys.exit(main())
