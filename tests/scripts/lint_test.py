#!/usr/bin/env python3
"""Checks of scripts/lint.py on small sources and on fixture trees."""

import os
import re
import subprocess
import sys
import tempfile
import unittest

TOP = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LINT = os.path.join(TOP, "scripts", "lint.py")
sys.path.insert(0, os.path.dirname(LINT))
import lint  # noqa: E402

VIOLATION = "int f(int fd) {\n  return fork();\n}\n"


def findings(source, path="app/x.cpp"):
    return [(f.rule, f.line) for f in lint.lint_source(source, path)]


def write_tree(root, files):
    for rel, text in files.items():
        path = os.path.join(root, rel)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "w") as f:
            f.write(text)


def run_lint(*args, cwd=None):
    return subprocess.run(
        [sys.executable, LINT, *args], capture_output=True, text=True, cwd=cwd, check=False
    )


class Violations(unittest.TestCase):
    """Each rule fires where it should, on the right line, and nowhere else in the source."""

    CASES = [
        # raw-call
        ("return ioctl(fd, 1, 0)", "int f(int fd) {\n  return ioctl(fd, 1, 0);\n}\n", [("raw-call", 2)]),
        ("global ::ioctl", "void f() { ::ioctl(fd, 1); }", [("raw-call", 1)]),
        ("std::system", 'int r = std::system("ls");', [("raw-call", 1)]),
        ("std::time and time", "auto a = std::time(nullptr);\nb = time(nullptr);", [("raw-call", 1), ("raw-call", 2)]),
        ("after a condition", "if (ok) close(fd);", [("raw-call", 1)]),
        ("after else", "if (a) x = 1; else unlink(p);", [("raw-call", 1)]),
        ("after &&, not a declarator", "ok && close(fd);", [("raw-call", 1)]),
        ("a product, not a pointer declaration", "n = a * read(fd, b, 1);", [("raw-call", 1)]),
        ("assigned result", 'FILE* f = fopen(p, "r");', [("raw-call", 1)]),
        ("cast result", "(void)write(fd, b, 1);", [("raw-call", 1)]),
        ("a descriptor, not the console", "write(fd, b, 1); write(STDERR_FILENO + 1, b, 1);", [("raw-call", 1), ("raw-call", 1)]),
        (
            "processes",
            "pid_t p = fork();\nexecvp(argv[0], argv);\nposix_spawnp(&p, a, 0, 0, argv, env);\nkill(p, 9);",
            [("raw-call", 1), ("raw-call", 2), ("raw-call", 3), ("raw-call", 4)],
        ),
        ("IPC", "int q = msgget(key, 0);\nvoid* m = shmat(id, 0, 0);", [("raw-call", 1), ("raw-call", 2)]),
        (
            "system-wide effects",
            "settimeofday(&tv, nullptr); mount(a, b, c, 0, 0); umount2(a, 0); reboot(0);",
            [("raw-call", 1)] * 4,
        ),
        ("realtime clock", "clock_gettime(CLOCK_REALTIME, &ts);", [("raw-call", 1)]),
        ("unknown clock id", "clock_gettime(clock_id, &ts);", [("raw-call", 1)]),
        (
            "system_clock",
            "auto now = std::chrono::system_clock::now();\nusing wall = chrono::system_clock;",
            [("raw-call", 1), ("raw-call", 2)],
        ),
        ("file remove", "std::remove(name);", [("raw-call", 1)]),
        ("a sync past the seam", "::fdatasync(fd);\nsync();", [("raw-call", 1), ("raw-call", 2)]),
        ("in a macro body", "#define IOC(fd, r) ioctl(fd, r)\n", [("raw-call", 1)]),
        ("after a block comment", "/* one\n   two */ int x = read(fd, b, 1);", [("raw-call", 2)]),
        ("after // inside a string", 'const char* url = "http://x"; fork();', [("raw-call", 1)]),
        ("after escaped quotes", 'puts("say \\"hi\\" /* no comment"); fork();', [("raw-call", 1)]),
        ("after a raw string", 'auto s = R"(a " b)"; fork();', [("raw-call", 1)]),
        ("after quote char literals", "char q = '\"'; char e = '\\''; fork();", [("raw-call", 1)]),
        ("after a digit separator", "int n = 1'000; fork();", [("raw-call", 1)]),
        ("line continuation in a comment", "// note \\\n still comment\nfork();", [("raw-call", 3)]),
        # board-path
        ("initialiser", 'const char* kFb = "/dev/fb0";', [("board-path", 1)]),
        (
            "array initialiser",
            'const char* kDirs[] = {\n  "/mnt/SD0",\n  "/nand1",\n};',
            [("board-path", 2), ("board-path", 3)],
        ),
        ("std::string initialiser", 'std::string card = "/mnt/SD0";', [("board-path", 1)]),
        ("std::string constructor", 'std::string card("/mnt/SD0");', [("board-path", 1)]),
        ("return value", 'const char* f() {\n  return "/tmpdir/bootend";\n}', [("board-path", 2)]),
        ("argument of open", 'int fd = open("/dev/fb0", O_RDWR);', [("raw-call", 1), ("board-path", 1)]),
        ("argument of strcpy", 'strcpy(buf, "/mnt/SD0");', [("board-path", 1)]),
        (
            "argument of access",
            'if (access("/tmpdir/bootend", 0) == 0) {\n}',
            [("raw-call", 1), ("board-path", 1)],
        ),
        ("argument of a comparison", 'if (strcmp(p, "/proc") == 0) {}', [("board-path", 1)]),
        (
            "roots alone and other roots",
            'a = "/sys";\nb = "/fwup_tmp/fw.bin";\nc = L"/dev";',
            [("board-path", 1), ("board-path", 2), ("board-path", 3)],
        ),
        ("adjacent literals join", 'const char* p = "/mn"\n    "t/SD0";', [("board-path", 1)]),
        ("after a closed plat:: call", 'plat::close(fd); const char* p = "/dev/fb0";', [("board-path", 1)]),
        ("beside a closed plat:: call", 'copy(plat::path(a).c_str(), "/dev/fb0");', [("board-path", 1)]),
        ("macro value", '#define FB_DEV "/dev/fb0"\n', [("board-path", 1)]),
        ("a longer name of a log call", 'my_printf("/dev/fb0");', [("board-path", 1)]),
        (
            "formatting into a buffer builds a path",
            'snprintf(buf, sizeof buf, "/dev/video%d", n);\nstd::sprintf(cmd, "/nand1/dosfsck %s", d);',
            [("board-path", 1), ("board-path", 2)],
        ),
        # host-include
        ("quoted host header", '#include <cstdio>\n\n#include "plat/host.h"\n', [("host-include", 3)]),
        ("angled host header", " #  include <plat/host.h>  // host side\n", [("host-include", 1)]),
        # host-ifdef
        ("ifdef HOST", "int a;\n#ifdef HOST\n#endif\n", [("host-ifdef", 2)]),
        ("if defined arch", "#if defined(__arm__) || defined(__i386__)\n#endif\n", [("host-ifdef", 1)]),
        ("ifndef arch", "#ifndef __x86_64__\n#endif\n", [("host-ifdef", 1)]),
        ("elif target", "#if 0\n#elif DRVCAP_TARGET\n#endif\n", [("host-ifdef", 2)]),
        ("continued condition", "#if defined(A) && \\\n    defined(__aarch64__)\n#endif\n", [("host-ifdef", 1)]),
        ("build macros", "#if DRVCAP_HOST\n#elif __amd64__\n#endif\n", [("host-ifdef", 1), ("host-ifdef", 2)]),
    ]

    def test_cases(self):
        for name, source, expected in self.CASES:
            with self.subTest(name):
                self.assertEqual(sorted(findings(source)), sorted(expected), source)


class AllowedForms(unittest.TestCase):
    """What the seam allows produces no finding."""

    CASES = [
        ("plat:: calls", 'int fd = plat::open("/dev/fb0", O_RDWR);\n::plat::ioctl(fd, 1, 0);\nplat::close(fd);'),
        ("nested in a plat:: call", 'plat::open(make(cat("/dev/x"), 1), 0);'),
        ("the console", "::write(STDERR_FILENO, t, n); write(STDOUT_FILENO, t, n); read(STDIN_FILENO, b, 1);"),
        ("mapped path", 'std::string d = plat::path("/mnt/SD0/NORMAL");'),
        ("member calls", 'file.open("x"); p->close(); s.read(b, 1); obj.time(); q->system(1);'),
        ("longer identifiers", 'fopen_s(&f, "x", "r"); my_open(p); xread(fd); qva_get_time(); reboot_later();'),
        ("other namespaces", "foo::open(p); Foo<int>::read(x); std::filesystem::remove(p);"),
        ("algorithm remove", "v.erase(std::remove(v.begin(), v.end(), 0), v.end());"),
        (
            "declarations",
            "int read(int fd);\nstatic ssize_t write(int fd, const void* b, size_t n);\n"
            "bool remove(const char* p);\nFILE* fopen(const char* p, const char* m);\n"
            'extern "C" int close(int);\ntime_t time(time_t* out);\nconst char *access(int);',
        ),
        ("definitions", "static int open(const char* p) { return plat::open(p, 0); }\n#define close(fd) plat::close(fd)"),
        ("a variable named time", "int time = 0;\ntime += 1;\nn = sizeof(time);"),
        (
            "steady clocks",
            "clock_gettime(CLOCK_MONOTONIC, &ts); clock_gettime(CLOCK_BOOTTIME, &ts);\n"
            "auto t = std::chrono::steady_clock::now();",
        ),
        ("select as a sleep", "select(0, nullptr, nullptr, nullptr, &tv);"),
        (
            "comments",
            '// ioctl(fd, 1); "/dev/fb0"\n/* fork(); system("/nand1/x");\n#ifdef HOST\n*/\n'
            '// #include "plat/host.h"\nint x;',
        ),
        ("call-like text in strings", 'puts("call ioctl(fd) or fork() now");\nauto s = R"(kill(1) "/dev/x")";'),
        (
            "log lines naming paths",
            'printf("open %s failed\\n", "/dev/fb0");\nstd::fprintf(stderr, "/mnt/SD0 is full\\n");\n'
            'qva_debug("mount /mnt/SD0\\n");\n'
            'XApp_LogWrite(1, "/tmpdir/bootend missing");\nperror("/dev/fb0");\n'
            'printf("%s", std::string("/dev").c_str());',
        ),
        (
            "shell-command client",
            'SYSTEM_RUN("/nand1/tools/start.sh");\nsend_system_command("/nand1/x", 1);\n'
            '_XApp_SystemCommand("/nand1/y");\nXApp_SystemCommand("/nand1/z");',
        ),
        ("paths outside the board roots", 'a = "/devices/x"; b = "/mntx"; c = "dev/fb0"; d = "/usr/share"; e = "/";'),
        (
            "other conditionals and includes",
            "#ifdef HOST_NAME_MAX\n#endif\n#define HOST 1\n#if defined(HAVE_ARM_NEON)\n#endif\n"
            '#include "plat/plat.h"\n#include "myplat/host.h"\n#error this host is not supported\n',
        ),
    ]

    def test_cases(self):
        for name, source in self.CASES:
            with self.subTest(name):
                self.assertEqual(findings(source), [], source)


class Trees(unittest.TestCase):
    """Only the system's own code (app/, lib/, tools/) is scanned."""

    def test_scanned_files(self):
        scanned = ["app/a.cpp", "app/io/b.h", "app/y.c", "lib/qva/c.hpp", "tools/audio/d.cc"]
        not_scanned = [
            "app/notes.txt",
            "plat/plat_host.cpp",
            "sim/devices/fb.cpp",
            "tests/app/a_test.cpp",
            "bench/b.cpp",
            "drivers/encunit/main.c",
            "build/host/gen.cpp",
            "scripts/x.cpp",
        ]
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {rel: VIOLATION for rel in scanned + not_scanned})
            write_tree(root, {"plat/include/plat/board_paths.h": 'inline constexpr const char* k = "/mnt/SD0";\n'})
            found, count = lint.lint_tree(root)
        self.assertEqual(sorted((f.path, f.line) for f in found), [(rel, 2) for rel in sorted(scanned)])
        self.assertEqual(count, len(scanned))


class CommandLine(unittest.TestCase):
    FINDING = re.compile(r"^[\w/.]+:\d+: [a-z-]+: \S.*$")

    def test_clean_tree(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {"app/a.cpp": "int main() { return 0; }\n"})
            result = run_lint(root)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(len(result.stdout.splitlines()), 1, result.stdout)

    def test_findings(self):
        with tempfile.TemporaryDirectory() as root:
            write_tree(root, {"app/a.cpp": VIOLATION, "lib/b.h": '#ifdef HOST\n#endif\nauto p = "/dev";\n'})
            result = run_lint(root)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        lines = result.stdout.splitlines()
        self.assertEqual(
            [line.split(": ")[0:2] for line in lines[:-1]],
            [["app/a.cpp:2", "raw-call"], ["lib/b.h:1", "host-ifdef"], ["lib/b.h:3", "board-path"]],
        )
        for line in lines[:-1]:
            self.assertRegex(line, self.FINDING)
        self.assertNotRegex(lines[-1], self.FINDING)

    def test_usage_errors(self):
        with tempfile.TemporaryDirectory() as root:
            for args in ([os.path.join(root, "missing")], [root, root]):
                with self.subTest(args=args):
                    self.assertEqual(run_lint(*args).returncode, 2)

    def test_default_root_is_the_repository(self):
        with tempfile.TemporaryDirectory() as elsewhere:
            default = run_lint(cwd=elsewhere)
        explicit = run_lint(TOP)
        self.assertEqual((default.returncode, default.stdout), (explicit.returncode, explicit.stdout))


if __name__ == "__main__":
    unittest.main()
