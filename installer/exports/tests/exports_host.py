"""An installer host in Python: loads the installer library with ctypes and calls its six exports.

Usage: exports_host.py LIBRARY LOG_FOLDER ANSWERS_FILE
The machine root, the temporary folder and the region end point come from the environment the
test sets. Writes one JSON object with every answer (and this process's id) to ANSWERS_FILE; exits
0 when the host got through all calls.
"""
import ctypes
import json
import os
import sys


def main():
    library_path, log_folder, answers_file = sys.argv[1], sys.argv[2], sys.argv[3]
    lib = ctypes.CDLL(library_path)

    # BSTRs come back as pointers the host owns: read with SysStringLen, freed with SysFreeString.
    lib.SysStringLen.argtypes = [ctypes.c_void_p]
    lib.SysStringLen.restype = ctypes.c_uint
    lib.SysFreeString.argtypes = [ctypes.c_void_p]
    lib.SysFreeString.restype = None
    for name in ("get_geographic_location", "get_uninstall_temp_folder"):
        getattr(lib, name).argtypes = []
        getattr(lib, name).restype = ctypes.c_void_p
    lib.initialize_installer_logger.argtypes = [ctypes.c_wchar_p]
    lib.initialize_installer_logger.restype = ctypes.c_void_p
    lib.launch_updater_install.argtypes = []
    lib.launch_updater_install.restype = ctypes.c_int32
    lib.launch_updater_install_with_argument.argtypes = [ctypes.c_char_p]
    lib.launch_updater_install_with_argument.restype = ctypes.c_int32
    lib.prepare_updater_folder.argtypes = []
    lib.prepare_updater_folder.restype = ctypes.c_int32

    def take(bstr):
        if not bstr:
            raise SystemExit("a null BSTR came back")
        text = ctypes.wstring_at(bstr, lib.SysStringLen(bstr))
        lib.SysFreeString(bstr)
        return text

    answers = {"pid": os.getpid()}
    answers["logger"] = take(lib.initialize_installer_logger(log_folder))
    answers["second_logger"] = take(lib.initialize_installer_logger(log_folder + "_second"))
    answers["region"] = take(lib.get_geographic_location())
    temp_folder = take(lib.get_uninstall_temp_folder())
    local = temp_folder[2:].replace("\\", "/") if temp_folder.startswith("Z:") else temp_folder
    answers["temp_folder_empty"] = os.path.isdir(local) and not os.listdir(local)
    answers["launch"] = lib.launch_updater_install()
    answers["launch_with_argument"] = lib.launch_updater_install_with_argument(b"--channel=beta")
    answers["launch_with_null"] = lib.launch_updater_install_with_argument(None)
    answers["prepare"] = lib.prepare_updater_folder()
    with open(answers_file, "w", encoding="utf-8") as out:
        json.dump(answers, out)


if __name__ == "__main__":
    main()
