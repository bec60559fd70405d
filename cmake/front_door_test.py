#!/usr/bin/env python3
"""Test of QorvFrontDoor.cmake: a small project registers a library's inside, then takes it every way
a target can (a plain add_library linking the handing-out target at creation or later, a shared
library, an interface library, one in a folder below, an executable of no test, an include folder
of the inside given plainly, through a generator expression or below it); its configure must fail
naming exactly those, an inside registered with a handing-out target that does not exist fails,
and the same project without them (a marked test program, the owner, a folder beside the inside)
must configure.

Usage: front_door_test.py [CMAKE MAKE_PROGRAM C_COMPILER CXX_COMPILER] (exits 1 naming each case that
went wrong)
"""
import os
import re
import subprocess
import sys
import tempfile

HERE = os.path.dirname(os.path.abspath(__file__))

ALLOWED = """
add_library(owner STATIC owner.cpp)
target_include_directories(owner PUBLIC include PRIVATE internal/include src)
add_library(owner_internal INTERFACE)
target_include_directories(owner_internal INTERFACE ${CMAKE_SOURCE_DIR}/internal/include)
target_link_libraries(owner_internal INTERFACE owner)
qorv_library_inside(owner owner_internal ${CMAKE_SOURCE_DIR}/internal/include ${CMAKE_SOURCE_DIR}/src)
add_executable(owner_tests main.cpp)
set_target_properties(owner_tests PROPERTIES QORV_SEES_INSIDE ON)
target_link_libraries(owner_tests PRIVATE owner_internal)
target_include_directories(owner_tests PRIVATE ${CMAKE_SOURCE_DIR}/src)
add_library(front_door_user STATIC user.cpp)
target_link_libraries(front_door_user PUBLIC owner)
# A folder whose name starts as the inside's does is not below it.
target_include_directories(front_door_user PRIVATE ${CMAKE_SOURCE_DIR}/src_beside)
"""
# target -> its lines; the check must name each of them.
TAKING = {
    "linked_later": "add_library(linked_later STATIC user.cpp)\n",
    "shared_plain": "add_library(shared_plain SHARED user.cpp)\ntarget_link_libraries(shared_plain PRIVATE owner_internal)\n",
    "interface_plain": "add_library(interface_plain INTERFACE)\ntarget_link_libraries(interface_plain INTERFACE owner_internal)\n",
    "program": "add_executable(program main.cpp)\ntarget_link_libraries(program PRIVATE $<$<CONFIG:Debug>:owner_internal>)\n",
    "included_plainly": "add_library(included_plainly STATIC user.cpp)\n"
                        "target_include_directories(included_plainly PRIVATE ${CMAKE_SOURCE_DIR}/internal/include)\n",
    "included_by_expression": "add_library(included_by_expression STATIC user.cpp)\n"
                              "target_include_directories(included_by_expression PUBLIC "
                              "$<BUILD_INTERFACE:${CMAKE_SOURCE_DIR}/internal/include>)\n",
    "included_below": "add_library(included_below STATIC user.cpp)\n"
                      "target_include_directories(included_below PRIVATE ${CMAKE_SOURCE_DIR}/src/storage)\n",
}
# What comes after every target exists, in a folder of its own, processed last; and a target of
# that folder.
LATER = ("target_link_libraries(linked_later PRIVATE owner_internal)\n"
         "add_library(in_subfolder INTERFACE)\ntarget_link_libraries(in_subfolder INTERFACE owner_internal)\n")
NAMED = set(TAKING) | {"in_subfolder"}


def configure(folder, tools, taking):
    files = {"owner.cpp": "int owner() { return 1; }\n", "user.cpp": "int user() { return 2; }\n",
             "main.cpp": "int main() { return 0; }\n",
             "CMakeLists.txt": "cmake_minimum_required(VERSION 3.25)\nproject(front_door CXX)\n"
                               f"include({HERE}/QorvFrontDoor.cmake)\n"
                               "cmake_language(DEFER CALL qorv_check_front_doors)\n" + ALLOWED
                               + "".join(taking.values()) + "add_subdirectory(later)\n",
             "later/CMakeLists.txt": LATER if taking == TAKING else ""}
    for name, text in files.items():
        os.makedirs(os.path.dirname(os.path.join(folder, name)), exist_ok=True)
        with open(os.path.join(folder, name), "w", encoding="utf-8") as f:
            f.write(text)
    cmake, make, _, cxx = (list(tools) + ["cmake", "ninja", "cc", "c++"][len(tools):])[:4]
    return subprocess.run([cmake, "-S", folder, "-B", os.path.join(folder, "build"), "-G", "Ninja",
                           f"-DCMAKE_MAKE_PROGRAM={make}", f"-DCMAKE_CXX_COMPILER={cxx}"],
                          capture_output=True, text=True)


def main():
    tools, wrong = sys.argv[1:5], []
    with tempfile.TemporaryDirectory() as folder:
        run = configure(folder, tools, {})
        if run.returncode:
            wrong.append(f"the allowed project failed to configure:\n{run.stderr}")
    with tempfile.TemporaryDirectory() as folder:
        run = configure(folder, tools, {"misspelt": "qorv_library_inside(owner owner_internals src)\n"})
        if "owner_internals: no such target" not in run.stderr:
            wrong.append("an inside handed out by no target configured")
    with tempfile.TemporaryDirectory() as folder:
        run = configure(folder, tools, TAKING)
        named = set(re.findall(r"^\s+(\w+) (?:links|sees) ", run.stderr, re.M))
        if run.returncode == 0:
            wrong.append("a project whose targets take the inside configured")
        for target in sorted(NAMED - named):
            wrong.append(f"not refused: {target}")
        for target in sorted(named - NAMED):
            wrong.append(f"refused though allowed: {target}")
    for line in wrong:
        print(line)
    return 1 if wrong else 0


if __name__ == "__main__":
    sys.exit(main())
