#!/usr/bin/env python3
"""Checks the package that cpack made of a build, as a user gets it: one check for each test of `ctest -L package`.

    check.py CHECK --OPTION VALUE... [-- COMMAND...]
    check.py in-chroot ROOT COMMAND...

tests/package/CMakeLists.txt gives each check what it expects of the build, the version of project() among it.
A check whose tool is missing here exits with 77, which ctest shows as skipped, and says why; scripts/package
fails on a skip under APPEND_REQUIRE_ALL=1.
"""

import argparse
import gzip
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

SKIPPED = 77


class Failed(Exception):
    pass


class Skipped(Exception):
    pass


def need(tool, package):
    """The path of tool, or a skip that names the Debian package that has it."""
    found = shutil.which(tool)
    if not found:
        raise Skipped("%s is missing; it is in the Debian package %s (scripts/install-deps)" % (tool, package))
    return found


def run(command, check=True, **options):
    """The standard output of command, with standard error after it; a failure shows both."""
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True, errors="replace",
                          **options)
    if check and done.returncode != 0:
        raise Failed("%s exited with %d:\n%s" % (" ".join(command), done.returncode, done.stdout))
    return done.stdout


def files_under(root):
    """Every file and link under root, as relative paths; folders only by what they hold."""
    found = set()
    for folder, folders, files in os.walk(root):
        for name in files + [d for d in folders if os.path.islink(os.path.join(folder, d))]:
            found.add(os.path.relpath(os.path.join(folder, name), root))
    return found


def same_files(what, root, wanted):
    found = files_under(root)
    if found != set(wanted):
        raise Failed("%s holds %s; missing: %s, unexpected: %s" % (what, sorted(found), sorted(set(wanted) - found),
                                                                   sorted(found - set(wanted))))


def made(o):
    """The fixture: cpack makes the one package of the build afresh, which is then unpacked beside the tests."""
    epoch = os.environ.get("SOURCE_DATE_EPOCH", "")
    if not epoch and shutil.which("git"):
        epoch = run(["git", "-C", o.source, "log", "-1", "--format=%ct"], check=False).strip()
    if not epoch.isdigit():
        raise Failed("no SOURCE_DATE_EPOCH and no commit to take the time from: set SOURCE_DATE_EPOCH to the "
                     "seconds since 1970 that the packages should carry")
    folder = os.path.dirname(o.package)
    shutil.rmtree(folder, ignore_errors=True)
    print(run([o.cpack], cwd=o.build, env=dict(os.environ, SOURCE_DATE_EPOCH=epoch)))
    packages = sorted(name for name in os.listdir(folder) if os.path.isfile(os.path.join(folder, name)))
    if packages != [os.path.basename(o.package)]:
        raise Failed("cpack made %s, not %s alone" % (packages, os.path.basename(o.package)))
    shutil.rmtree(o.work, ignore_errors=True)
    unpacked = os.path.join(o.work, "unpacked")
    os.makedirs(unpacked)
    with open(os.path.join(o.work, "epoch"), "w") as f:
        f.write(epoch)
    if o.package.endswith(".deb"):
        run([need("dpkg-deb", "dpkg"), "-x", o.package, unpacked])
    else:
        run([o.cmake, "-E", "tar", "xf", o.package], cwd=unpacked)
    print("%s made at %s and unpacked" % (os.path.basename(o.package), time.strftime("%F %T UTC",
                                                                                     time.gmtime(int(epoch)))))


def layout(o):
    """cmake --install lays out the same files under a prefix and under DESTDIR."""
    with tempfile.TemporaryDirectory() as scratch:
        run([o.cmake, "--install", o.build, "--prefix", os.path.join(scratch, "prefix")])
        run([o.cmake, "--install", o.build, "--prefix", "/usr/local"],
            env=dict(os.environ, DESTDIR=os.path.join(scratch, "destdir")))
        same_files("cmake --install --prefix", os.path.join(scratch, "prefix"), o.files)
        same_files("cmake --install with DESTDIR", os.path.join(scratch, "destdir"),
                   [os.path.join("usr/local", name) for name in o.files])
    print("cmake --install lays out: " + ", ".join(o.files))


def contents(o):
    same_files("the package", o.unpacked, o.files)
    print("the package holds: " + ", ".join(o.files))


def fields(o):
    """The fields of the Debian package's control file: what it is, for which architecture, and what it needs."""
    dpkg_deb = need("dpkg-deb", "dpkg")
    wanted = {"Package": "append", "Version": o.version, "Architecture": o.arch, "Section": "utils",
              "Priority": "optional", "Maintainer": o.maintainer}
    faults = []
    for name, value in wanted.items():
        found = run([dpkg_deb, "-f", o.package, name]).strip()
        if found != value:
            faults.append("%s: %r, not %r" % (name, found, value))
    # The C library first, by plain Debian names as a package of that architecture depends on them, and
    # beside it at most the compiler's support library (which armhf and armel need): the program takes no
    # C++ library at run time (its blocks come from malloc, never from operator new).
    depends = run([dpkg_deb, "-f", o.package, "Depends"]).strip()
    entries = depends.split(", ")
    if not (re.fullmatch(r"libc6 \(>= [^()]+\)", entries[0]) and
            all(re.fullmatch(r"libgcc-s1 \(>= [^()]+\)", entry) for entry in entries[1:])):
        faults.append("Depends: %r, not the C library first by its plain name and at most libgcc-s1" % depends)
    if faults:
        raise Failed("%s:\n  %s" % (os.path.basename(o.package), "\n  ".join(faults)))
    print("%s: %s, Depends: %s" % (os.path.basename(o.package), ", ".join("%s: %s" % f for f in wanted.items()),
                                   depends))


def maintainer(o):
    """A cross package names the release build's maintainer, in its control file and in its changelog's entries."""
    dpkg_deb = need("dpkg-deb", "dpkg")
    if not os.path.isfile(o.release_config):
        raise Skipped("no release build to compare with: %s is missing (cmake --preset release)" % o.release_config)
    with open(o.release_config, encoding="utf-8") as f:
        found = re.search(r'^set\(CPACK_DEBIAN_PACKAGE_MAINTAINER "(.*)"\)$', f.read(), re.M)
    if not found:
        raise Failed("%s sets no CPACK_DEBIAN_PACKAGE_MAINTAINER" % o.release_config)
    wanted = found.group(1)
    faults = []
    named = run([dpkg_deb, "-f", o.package, "Maintainer"]).strip()
    if named != wanted:
        faults.append("its Maintainer is %r" % named)
    with gzip.open(o.changelog, "rt", encoding="utf-8") as f:
        trailers = [line for line in f.read().split("\n") if line.startswith(" -- ")]
    if not trailers:
        faults.append("its changelog has no entry")
    faults += ["its changelog's entry is signed %r" % line for line in trailers
               if not line.startswith(" -- %s  " % wanted)]
    if faults:
        raise Failed("%s: the release build's maintainer is %r, but\n  %s" % (os.path.basename(o.package), wanted,
                                                                            "\n  ".join(faults)))
    print("%s and its %d changelog entries name the release build's maintainer, %s" % (
        os.path.basename(o.package), len(trailers), wanted))


def stripped(o):
    """Stripped of its symbols, and of the compilers' names in .comment, as Debian strips its programs."""
    readelf = need(o.readelf, "binutils")
    sections = run([readelf, "-SW", o.program])
    kept = [name for name in (".symtab", ".comment") if re.search(r"\s%s\s" % re.escape(name), sections)]
    if kept:
        raise Failed("%s keeps %s:\n%s" % (o.program, " and ".join(kept), sections))
    print("%s is stripped of .symtab and .comment" % o.program)


def is_static(readelf, program):
    return " INTERP " not in run([readelf, "-lW", program])


def reports(command):
    """hardening-check's report on each file it is given: its lines, by the file's name."""
    found = {}
    for line in run(command, check=False).splitlines():
        if line.startswith(" "):
            found[name].append(line.strip())
        elif line.endswith(":"):
            name = line[:-1]
            found[name] = []
    return found


def hardened(o):
    """hardening-check's report on each program: yes, but where the tool cannot tell.

    - Stack clash: no function of append has a frame past a page, so there is no probe to find; the flag is
      looked for in the compile commands instead.
    - Control flow: the linker marks a program only when every object is marked, and the C library's start
      files are not on Debian 12; the tool then says no, and the marks of the archives' objects are checked.
    - A static program imports nothing, and the tool looks for the checked functions among the imports, and
      for a program by its PT_PHDR header, which static-pie lacks: the archives stand in for the first, the
      PIE flag of the dynamic section for the second.
    """
    hardening_check = need("hardening-check", "devscripts")
    readelf = need("readelf", "binutils")
    start = run([o.compiler, "-print-file-name=Scrt1.o"]).strip()
    start_marked = "x86 feature: IBT, SHSTK" in run([readelf, "-n", start])
    faults = []
    for program in o.program:
        static = is_static(readelf, program)
        for line in reports([hardening_check, program]).get(program, ["no report"]):
            if (line.endswith(": yes") or line.endswith(": yes (some protected functions found)") or
                    line == "Stack clash protection: unknown, no -fstack-clash-protection instructions found" or
                    (not start_marked and line == "Control flow integrity: no, not found!")):
                continue
            if static and line == "Position Independent Executable: no, regular shared library (ignored)":
                if not re.search(r"\(FLAGS_1\)\s+Flags:.* PIE", run([readelf, "-dW", program])):
                    faults.append("%s is not PIE" % program)
                continue
            if static and line in ("Stack protected: no, not found!", "Stack protected: unknown, no symbols found",
                                   "Fortify Source functions: unknown, no protectable libc functions used"):
                continue
            faults.append("%s: %s" % (program, line))
    # The archives that the program links: each object protected and marked. An archive is fortified
    # only where one of its calls has a bound that the compiler cannot check at build time, which a
    # small one may lack: the flag is looked for in every compile command, and a fortified call in
    # one archive at least.
    found = reports([hardening_check] + o.archives)
    for archive in o.archives:
        for line in ("Stack protected: yes", "Control flow integrity: yes"):
            if not any(said.startswith(line) for said in found.get(archive, [])):
                faults.append("%s: not \"%s\"" % (archive, line))
    if not any(said.startswith("Fortify Source functions: yes") for archive in o.archives
               for said in found.get(archive, [])):
        faults.append("no archive of %s has a fortified call" % ", ".join(o.archives))
    with open(o.compile_commands) as f:
        commands = [line for line in f if '"command":' in line]
    for flag in ("-fstack-clash-protection", "-D_FORTIFY_SOURCE="):
        without = [line.strip() for line in commands if " %s" % flag not in line]
        if not commands or without:
            faults.append("compile commands without %s: %s" % (flag, without[:3] or "no command"))
    if faults:
        raise Failed("hardening-check:\n  " + "\n  ".join(faults))
    print("hardened: %s, and the objects of %s" % (", ".join(o.program), ", ".join(o.archives)))


def lintian(o):
    """No error and no warning, pedantic; the infos are shown."""
    command = [need("lintian", "lintian"), "--pedantic", "--display-info", "--tag-display-limit", "0",
               "--fail-on", "error,warning", o.package]
    done = subprocess.run(command, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    tags = "\n".join(line for line in done.stdout.splitlines()
                     if line != "running with root privileges is not recommended!")
    if done.returncode != 0:
        raise Failed("lintian --pedantic finds errors or warnings in %s:\n%s" % (o.package, tags))
    print("lintian --pedantic finds no error or warning in %s%s" % (o.package, tags and "; it notes:\n" + tags))


def static(o):
    """The static program asks nothing of the system: no loader, no library."""
    readelf = need(o.readelf, "binutils")
    faults = []
    if not is_static(readelf, o.program):
        faults.append("it asks for a loader:\n" + run([readelf, "-lW", o.program]))
    dynamic = run([readelf, "-dW", o.program])
    if "(NEEDED)" in dynamic:
        faults.append("it asks for libraries:\n" + dynamic)
    found = run([need("ldd", "libc-bin"), o.program], check=False)
    if "not a dynamic executable" not in found and "statically linked" not in found:
        faults.append("ldd finds what it links: " + found)
    if faults:
        raise Failed("%s: %s" % (o.program, "\n".join(faults)))
    print("%s needs no loader and no library (ldd: %s)" % (o.program, found.strip()))


def runs(o):
    """Some rows of the end-to-end table against the packaged program: as unpacked, or alone in a chroot.
    The command is the program, after its emulator in a cross build."""
    command = o.command
    environment = dict(os.environ)
    if o.chroot:
        if os.geteuid() != 0:
            raise Skipped("a chroot needs root")
        # Nothing but the program, and qemu-user (static too) without its options, and the folder that the
        # cases are made in.
        shutil.rmtree(o.chroot, ignore_errors=True)
        os.makedirs(os.path.join(o.chroot, "bin"))
        os.makedirs(os.path.join(o.chroot, "tmp"))
        command = [sys.executable, os.path.abspath(__file__), "in-chroot", o.chroot]
        for program in dict.fromkeys([o.command[0], o.command[-1]]):
            shutil.copy(program, os.path.join(o.chroot, "bin"))
            command.append("/bin/" + os.path.basename(program))
        environment["TMPDIR"] = os.path.join(o.chroot, "tmp")
    failed = []
    for row in o.rows:
        done = subprocess.run([sys.executable, o.run_py, "-k", row] + ["--emulated"] * o.emulated + ["--"] + command,
                              env=environment, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                              errors="replace")
        print(done.stdout, end="")
        if done.returncode != 0:
            failed.append(row)
    if o.chroot:
        shutil.rmtree(o.chroot, ignore_errors=True)
    if failed:
        raise Failed("rows that fail against %s: %s" % (" ".join(command), failed))
    print("%d rows hold for %s%s" % (len(o.rows), o.command[-1], " in a chroot that holds nothing else" if o.chroot
                                     else ""))


def in_chroot(root, command):
    """Runs the command in a chroot at root, in the same folder below it as outside: the end-to-end runner's case."""
    here = os.path.relpath(os.getcwd(), root)
    if here.startswith(".."):
        print("%s is not below %s" % (os.getcwd(), root), file=sys.stderr)
        return 2
    os.chroot(root)
    os.chdir("/" + here)
    try:
        os.execv(command[0], command)
    except OSError as e:
        print("cannot start %s in the chroot: %s" % (command[0], e.strerror), file=sys.stderr)
        return 127


def portable_executable(o):
    """append.exe: address randomisation with the relocations it needs, no execution of data, and a header time
    of 0 as linked, or of SOURCE_DATE_EPOCH once stripped: strip, as cpack runs it, writes that time there."""
    objdump = need(o.objdump, "binutils-mingw-w64-i686")
    with open(o.epoch) as f:
        epoch = int(f.read())
    faults = []
    for program, times in ((o.linked, [0]), (o.packaged, [0, epoch])):
        headers = run([objdump, "-p", program], env=dict(os.environ, TZ="UTC", LC_ALL="C"))
        stamp = re.search(r"^Time/Date\s+(.*)$", headers, re.M)
        allowed = [time.strftime("%a %b %e %H:%M:%S %Y", time.gmtime(t)) for t in times]
        if not stamp or stamp.group(1) not in allowed:
            faults.append("%s carries the time %s in its header, not %s" % (program, stamp and stamp.group(1),
                                                                           " nor ".join(allowed)))
        for flag in ("DYNAMIC_BASE", "NX_COMPAT"):
            if not re.search(r"^\s+%s$" % flag, headers, re.M):
                faults.append("%s is not %s" % (program, flag))
        if (not re.search(r"^Entry 5 [0-9a-f]+ 0*[1-9a-f][0-9a-f]* Base Relocation Directory", headers, re.M) or
                "relocations stripped" in headers):
            faults.append("%s has no relocations" % program)
    if faults:
        raise Failed("\n".join(faults))
    print("%s and %s: DYNAMIC_BASE, NX_COMPAT, relocated, no time of the link" % (o.linked, o.packaged))


def resources(o):
    """The version resource and the manifest of the packaged append.exe."""
    rc = run([need(o.windres, "binutils-mingw-w64-i686"), "-i", o.program, "-O", "rc"])
    faults = []
    # windres writes each VALUE on a line of its own, and the manifest as C strings with "" for ".
    for key in ("FileVersion", "ProductVersion"):
        found = re.findall(r'^ *VALUE "%s", "(.*)"$' % key, rc, re.M)
        if found != [o.version]:
            faults.append("%s %s, not %r" % (key, found, o.version))
    # The same version in numbers, with a fourth part of 0.
    numbers = ", ".join(o.version.split(".") + ["0"])
    for key in ("FILEVERSION", "PRODUCTVERSION"):
        found = re.findall(r"^ *%s (.*)$" % key, rc, re.M)
        if found != [numbers]:
            faults.append("%s %s, not %r" % (key, found, numbers))
    # The manifest is resource 1 of type 24; its strings are joined back into one text, the \n between
    # attributes as blanks.
    block = re.search(r"^1 24 .*?^END", rc, re.M | re.S)
    manifest = "".join(re.findall(r'^ *"(.*)"$', block.group(0), re.M)) if block else ""
    manifest = re.sub(" +", " ", manifest.replace('""', '"').replace("\\n", " "))
    wanted = ['<requestedExecutionLevel [^>]*level="asInvoker"',
              '<assemblyIdentity [^>]*version="%s.0"' % re.escape(o.version),
              # UTF-8 as the process's code page, so that every file name reaches it, and paths past 259 characters.
              '<activeCodePage xmlns="http://schemas.microsoft.com/SMI/2019/WindowsSettings">UTF-8</activeCodePage>',
              '<longPathAware xmlns="http://schemas.microsoft.com/SMI/2016/WindowsSettings">true</longPathAware>']
    for element in wanted:
        if not re.search(element, manifest):
            faults.append("the manifest has no %s" % element.replace("[^>]*", "... "))
    if faults:
        raise Failed("%s:\n  %s\n%s" % (o.program, "\n  ".join(faults), rc))
    print("%s is version %s (%s), runs asInvoker, takes UTF-8 names and long paths" % (o.program, o.version, numbers))


def manual(o):
    """The manual page formats without a warning."""
    warnings = run([need("groff", "groff-base"), "-man", "-ww", "-z", o.page])
    if warnings:
        raise Failed("%s formats with warnings:\n%s" % (o.page, warnings))
    print("%s formats without a warning" % o.page)


def main():
    # The command that the end-to-end runner starts for each case, with the case's arguments after it.
    if sys.argv[1:2] == ["in-chroot"]:
        return in_chroot(sys.argv[2], sys.argv[3:])
    parser = argparse.ArgumentParser()
    checks = parser.add_subparsers(dest="check", required=True)

    def check(function, name, *options):
        sub = checks.add_parser(name)
        sub.set_defaults(function=function)
        for option in options:
            many = option.endswith("...")
            sub.add_argument("--" + option.rstrip("."), nargs="+" if many else None, required=True)
        return sub

    check(made, "made", "build", "source", "cpack", "cmake", "package", "work")
    check(layout, "layout", "cmake", "build", "files...")
    check(contents, "contents", "unpacked", "files...")
    check(fields, "fields", "package", "version", "arch", "maintainer")
    check(maintainer, "maintainer", "package", "changelog", "release-config")
    check(stripped, "stripped", "readelf", "program")
    check(hardened, "hardened", "compiler", "program...", "archives...", "compile-commands")
    check(lintian, "lintian", "package")
    check(static, "static", "readelf", "program")
    sub = check(runs, "runs", "run-py", "rows...")
    sub.add_argument("--emulated", action="store_true", help="the command runs the program under qemu-user")
    sub.add_argument("--chroot", default="")
    sub.add_argument("command", nargs="+")
    check(portable_executable, "pe", "objdump", "epoch", "linked", "packaged")
    check(resources, "resources", "windres", "version", "program")
    check(manual, "manual", "page")
    options = parser.parse_args()
    try:
        options.function(options)
    except Skipped as reason:
        print("skipped: %s" % reason)
        return SKIPPED
    except Failed as fault:
        print("FAILED: %s" % fault)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
