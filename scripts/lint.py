#!/usr/bin/env python3
"""Lint the recorder's own user-space code for the seam rules.

Usage: python3 scripts/lint.py [ROOT]     (ROOT defaults to the repository top)

Scans the C/C++ sources and headers (.c .cc .cpp .h .hpp) under app/, lib/
and tools/ of ROOT. plat/, sim/, tests/, bench/, drivers/ and build*/ are not
scanned: the board side of the seam, the simulated board, the tests, the
benchmarks and the kernel modules may do what these rules forbid.
Comments are stripped and string and char literals are lexed first, so text
inside them never counts as code.

Rules:
  raw-call     A libc call that the seam owns, outside plat: devices and
               descriptors (ioctl mmap munmap open openat creat close read
               write poll), files (fopen freopen stat lstat access mkdir rmdir
               unlink remove rename truncate opendir statfs), durability (fsync
               fdatasync sync syncfs: the host's page cache of the card sits
               behind plat's), processes
               (system popen pclose fork vfork exec* posix_spawn* kill),
               System V IPC (msg*, shm*), clock sets (settimeofday stime
               clock_settime), mount umount umount2 reboot, and wall-clock
               reads (time gettimeofday ftime, clock_gettime on any clock but
               the monotonic and CPU-time ones, std::chrono::system_clock).
               A call is `name(` unqualified, `::name(` or `std::name(`;
               `plat::name(`, member calls (`.`, `->`), other namespaces
               (`foo::name(`) and longer identifiers (`my_open(`) are not.
               `T name(` with a type-like token before the name is taken for
               a declaration.
               select() is allowed (it serves as a sleep), and so are read
               and write on STDIN_FILENO, STDOUT_FILENO and STDERR_FILENO.
  board-path   A string literal naming a board path ("/dev", "/nand1", "/mnt",
               "/tmpdir", "/proc", "/sys", "/fwup_tmp", alone or followed by
               '/'), unless it sits inside the argument list of a plat:: call,
               of the shell-command client (SYSTEM_RUN, send_system_command,
               XApp_SystemCommand, _XApp_SystemCommand) or of a console or log
               call (printf, fprintf, puts, fputs, perror, syslog, the system's
               log calls; not snprintf and its kin, whose buffer may become a
               path) - at any depth of enclosing calls. Board paths named
               elsewhere live in plat/include/plat/board_paths.h.
  host-include #include of plat/host.h, the host-only side of the seam.
  host-ifdef   #if/#ifdef/#ifndef/#elif on the build (HOST, DRVCAP_HOST,
               DRVCAP_TARGET, or an architecture macro): the host/target
               difference lives only in plat/ and sim/.

Prints `path:line: rule: message` per finding and a summary line; exits 0
when clean, 1 on findings, 2 on a usage error.
"""

import argparse
import itertools
import os
import re
import sys
from typing import NamedTuple

SCANNED_TREES = ("app", "lib", "tools")
SOURCE_SUFFIXES = (".c", ".cc", ".cpp", ".h", ".hpp")

# ---- tokenizer ---------------------------------------------------------------

# Comments and literals, found in one pass over the raw text. A quote right
# after a word character is no char literal (digit separators: 1'000), and a
# literal's prefix (u8 u U L R) must start a word. The leading lookahead
# lets the engine skip plain code quickly.
_LEXEME_RE = re.compile(
    r"""
    (?=[/"'uULR])
    (?:
      (?P<comment>//(?:\\\r?\n|[^\n])*|/\*.*?(?:\*/|\Z))
    | (?<![\w$])(?:u8|[uUL])?R"(?P<delim>[^()\\\s"]{0,16})\((?P<raw>.*?)(?:\)(?P=delim)"|\Z)
    | (?:(?<![\w$])(?:u8|[uUL]))?"(?P<str>(?:[^"\\\n]|\\(?:\r?\n|.))*)"?
    | (?:(?<![\w$])(?:u8|[uUL])|(?<![\w$]))'(?:[^'\\\n]|\\(?:\r?\n|.))*'?
    )
    """,
    re.X | re.S,
)
# Code tokens once comments and literals are out: a literal's placeholder
# ("N", N indexing Source.strings), identifiers, numbers, punctuators.
_TOKEN_RE = re.compile(r""""\d+"|[A-Za-z_$][\w$]*|\.?\d(?:[eEpP][+-]|'(?=\w)|[\w.])*|::|->|&&|\|\||[^\s\\]""")
_ID_START = frozenset("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz_$")

BOUNDARY = ""  # frames the body of a #define in the token stream


class Directive(NamedTuple):
    name: str  # "include", "if", ... ("" for a null directive)
    line: int
    tokens: list  # the tokens after the name (none for #define: its body is code)


class Source:
    """One file, tokenized.

    tokens[i] is the text of a code token and lines[i] its line. String
    literals appear as placeholders "N" whose text (without quotes and
    prefix) is strings[N]; char literals as 0; comments vanish. The body of
    a #define is code (it lands where the macro is used), framed by BOUNDARY
    tokens; other directives leave nothing in the code stream.
    """

    def __init__(self, text):
        self.strings = []
        self.tokens = []
        self.lines = []
        self.directives = []
        self._split(_LEXEME_RE.sub(self._blank, text))

    def _blank(self, m):
        newlines = "\n" * m.group().count("\n")  # keep the line count
        if m.group("comment") is not None:
            return " " + newlines
        text = m.group("str") if m.group("raw") is None else m.group("raw")
        if text is None:
            return "0" + newlines  # a char literal
        self.strings.append(text)
        return f'"{len(self.strings) - 1}"' + newlines

    def _split(self, code):
        directive = None  # the directive being read (continued lines)
        for number, line in enumerate(code.split("\n"), 1):
            continued = line.rstrip().endswith("\\")
            words = _TOKEN_RE.findall(line)
            if directive is None and words[:1] == ["#"]:
                name = words[1] if len(words) > 1 and is_id(words[1]) else ""
                directive = Directive(name, number, [])
                self.directives.append(directive)
                words = words[2:] if name else words[1:]
                if name == "define":
                    self._code([BOUNDARY], number)
                    words = words[1:] if words and is_id(words[0]) else words  # the macro's name
            if directive is None:
                self._code(words, number)
            elif directive.name == "define":
                self._code(words, number)
                if not continued:
                    self._code([BOUNDARY], number)
            else:
                directive.tokens.extend(words)
            if not continued:
                directive = None

    def _code(self, words, number):
        self.tokens.extend(words)
        self.lines.extend([number] * len(words))

    def string(self, i):
        """The text of the string literal at token i, with the literals right after it joined."""
        parts = []
        while i < len(self.tokens) and is_string(self.tokens[i]):
            parts.append(self.strings[int(self.tokens[i][1:-1])])
            i += 1
        return "".join(parts)


def is_id(token):
    return token[:1] in _ID_START


def is_string(token):
    return token[:1] == '"'


# ---- shared helpers ---------------------------------------------------------------

# Identifiers that may stand right before a call in an expression; any other
# identifier there makes `ident name(` a declaration.
_EXPRESSION_KEYWORDS = frozenset(
    """return else do case throw new delete sizeof alignof typeid decltype noexcept
    co_return co_await co_yield goto and or not xor bitand bitor compl and_eq or_eq
    not_eq xor_eq""".split()
)
# Keywords right before a `{` that opens a block rather than a braced list.
_BLOCK_KEYWORDS = frozenset("else do try const noexcept override final mutable".split())


def _at(tokens, i):
    return tokens[i] if 0 <= i < len(tokens) else BOUNDARY


def qualifier(tokens, i):
    """How the identifier at i is qualified.

    None: unqualified; ".": a member (after . or ->); "": global (::name);
    otherwise the innermost qualifier ("std" for std::name, "chrono" for
    std::chrono::name, ">" for a template's member such as Foo<T>::name).
    """
    prev = _at(tokens, i - 1)
    if prev in (".", "->"):
        return "."
    if prev != "::":
        return None
    before = _at(tokens, i - 2)
    if is_id(before):
        return before
    return ">" if before == ">" else ""


def is_declaration(tokens, i):
    """Whether the unqualified name at i is declared here rather than called.

    `int read(`, `static ssize_t write(`, `FILE* fopen(`, `const char *name(`:
    a type-like identifier (no expression keyword such as return) before the
    name, with pointer or reference marks in between only after a type.
    """
    j = i - 1
    while _at(tokens, j) in ("*", "&"):
        j -= 1
    tok = _at(tokens, j)
    if not is_id(tok) or tok in _EXPRESSION_KEYWORDS:
        return False
    if j == i - 1:
        return True
    # `T * name(` could be a product; take it for a declaration only when T
    # starts the statement or follows another type-like token.
    before = _at(tokens, j - 1)
    if is_id(before):
        return before not in _EXPRESSION_KEYWORDS
    return before in (BOUNDARY, ";", "{", "}", ":", "::", ">")


def arguments(tokens, open_index):
    """The top-level arguments (lists of tokens) of the call whose `(` is at open_index."""
    args = [[]]
    depth = 0
    for tok in itertools.islice(tokens, open_index + 1, None):
        if tok == BOUNDARY:
            break
        if tok in ("(", "[", "{"):
            depth += 1
        elif tok in (")", "]", "}"):
            if depth == 0:
                break
            depth -= 1
        elif tok == "," and depth == 0:
            args.append([])
            continue
        args[-1].append(tok)
    return [] if args == [[]] else args


def call_name(tokens, open_index):
    """The qualified name called by the `(` at open_index ("plat::open", "printf"), or None."""
    j = open_index - 1
    if not is_id(_at(tokens, j)):
        return None
    parts = [tokens[j]]
    while _at(tokens, j - 1) == "::":
        before = _at(tokens, j - 2)
        if not is_id(before):
            parts.insert(0, "")
            break
        parts.insert(0, before)
        j -= 2
    return "::".join(parts)


class Finding(NamedTuple):
    path: str
    line: int
    rule: str
    message: str


# ---- raw-call ---------------------------------------------------------------------

RAW_CALLS = frozenset(
    """ioctl mmap munmap system popen pclose fork vfork
    execl execlp execle execv execvp execvpe fexecve kill
    msgget msgsnd msgrcv msgctl shmget shmat shmdt shmctl
    settimeofday stime clock_settime mount umount umount2 reboot
    time gettimeofday ftime clock_gettime
    open openat creat fopen freopen stat lstat access mkdir rmdir unlink remove
    rename truncate opendir statfs close read write poll fsync fdatasync sync syncfs""".split()
)
RAW_CALL_PREFIXES = ("posix_spawn",)
CONSOLE_CALLS = frozenset("read write".split())
CONSOLE_FDS = frozenset("STDIN_FILENO STDOUT_FILENO STDERR_FILENO".split())
STEADY_CLOCKS = frozenset(
    "CLOCK_MONOTONIC CLOCK_MONOTONIC_RAW CLOCK_BOOTTIME CLOCK_PROCESS_CPUTIME_ID "
    "CLOCK_THREAD_CPUTIME_ID".split()
)


def check_raw_calls(src):
    """Yield (line, message) for each raw libc call the seam owns."""
    tokens = src.tokens
    for i, name in enumerate(tokens):
        if name == "system_clock":
            if qualifier(tokens, i) in (None, "", "std", "chrono"):
                yield src.lines[i], "std::chrono::system_clock reads the host's wall clock; use plat's clock"
            continue
        if name not in RAW_CALLS and not name.startswith(RAW_CALL_PREFIXES):
            continue
        if _at(tokens, i + 1) != "(":
            continue
        qual = qualifier(tokens, i)
        if qual not in (None, "", "std"):
            continue
        if qual is None and is_declaration(tokens, i):
            continue
        args = arguments(tokens, i + 1)
        if name == "clock_gettime" and args and len(args[0]) == 1 and args[0][0] in STEADY_CLOCKS:
            continue
        if name == "remove" and len(args) != 1:
            continue  # the <algorithm> remove, not the file call
        if name in CONSOLE_CALLS and args and len(args[0]) == 1 and args[0][0] in CONSOLE_FDS:
            continue  # the console is no board device (and a signal handler may only write(2))
        shown = {None: "", "": "::"}.get(qual, f"{qual}::") + name
        yield src.lines[i], f"raw {shown}() outside plat; go through plat::"


# ---- board-path -------------------------------------------------------------------

BOARD_ROOTS = ("/dev", "/nand1", "/mnt", "/tmpdir", "/proc", "/sys", "/fwup_tmp")
_BOARD_PATH_RE = re.compile(r"(?:%s)(?:/|\Z)" % "|".join(re.escape(r) for r in BOARD_ROOTS))
SHELL_CLIENT_CALLS = frozenset("SYSTEM_RUN send_system_command _XApp_SystemCommand XApp_SystemCommand".split())
PRINT_CALLS = frozenset(
    """printf fprintf puts fputs perror
    dprintf syslog qva_debug qva_printf XApp_LogWrite Debug1PrintF Debug2PrintF""".split()
)


def _may_name_board_paths(name):
    if not name:
        return False
    parts = name.lstrip(":").split("::")
    return parts[0] == "plat" or parts[-1] in SHELL_CLIENT_CALLS or parts[-1] in PRINT_CALLS


def _opens_block(tokens, brace_index):
    prev = _at(tokens, brace_index - 1)
    return prev in (BOUNDARY, ")", "]", ";", "}", ":") or prev in _BLOCK_KEYWORDS


def enclosing_calls(tokens, i):
    """Yield the names of the calls whose argument lists hold token i, innermost first.

    Walks back to each unclosed `(`; stops at the start of the statement
    (a `;` at the literal's own level, a block's `{`, or a #define's edge).
    Unnamed parentheses (casts, conditions) yield None.
    """
    depth = 0
    for j in range(i - 1, -1, -1):
        tok = tokens[j]
        if tok in (")", "]", "}"):
            depth += 1
        elif tok in ("(", "[", "{"):
            if depth:
                depth -= 1
            elif tok == "(":
                yield call_name(tokens, j)
            elif tok == "{" and _opens_block(tokens, j):
                return
        elif (tok == ";" and depth == 0) or tok == BOUNDARY:
            return


def check_board_paths(src):
    """Yield (line, message) for each board-path literal outside the allowed calls."""
    tokens = src.tokens
    if not any(text.startswith("/") for text in src.strings):
        return
    for i, tok in enumerate(tokens):
        if not is_string(tok) or is_string(_at(tokens, i - 1)):
            continue  # the tail of a joined literal is checked with its head
        text = src.string(i)
        if not _BOARD_PATH_RE.match(text):
            continue
        if any(_may_name_board_paths(name) for name in enclosing_calls(tokens, i)):
            continue
        yield src.lines[i], (
            f'board path "{text}" outside a plat::, shell-command or log call; '
            "name it in plat/include/plat/board_paths.h"
        )


# ---- host-include and host-ifdef ----------------------------------------------------

_HOST_HEADER_RE = re.compile(r"(?:^|/)plat/host\.h$")
BUILD_MACROS = frozenset(
    "HOST DRVCAP_HOST DRVCAP_TARGET __x86_64__ __amd64__ __arm__ __aarch64__ __i386__".split()
)
_CONDITIONALS = frozenset("if ifdef ifndef elif elifdef elifndef".split())


def check_host_includes(src):
    """Yield (line, message) for each include of plat/host.h."""
    for d in src.directives:
        if d.name != "include" or not d.tokens:
            continue
        first = d.tokens[0]
        if is_string(first):
            target = src.strings[int(first[1:-1])]
        elif first == "<":
            target = "".join(d.tokens[1:]).rstrip(">")
        else:
            continue
        if _HOST_HEADER_RE.search(target):
            yield d.line, "plat/host.h is the host-only side of the seam; include plat/plat.h"


def check_host_ifdefs(src):
    """Yield (line, message) for each preprocessor conditional on the build."""
    for d in src.directives:
        if d.name not in _CONDITIONALS:
            continue
        named = sorted(BUILD_MACROS.intersection(d.tokens))
        if named:
            yield d.line, (
                f"#{d.name} on {', '.join(named)}; the host/target difference lives only in plat/ and sim/"
            )


# ---- driver -------------------------------------------------------------------------

RULES = (
    ("raw-call", check_raw_calls),
    ("board-path", check_board_paths),
    ("host-include", check_host_includes),
    ("host-ifdef", check_host_ifdefs),
)


def lint_source(text, path):
    """All findings in one source file's text, in line order."""
    src = Source(text)
    found = [Finding(path, line, rule, message) for rule, check in RULES for line, message in check(src)]
    found.sort(key=lambda f: f.line)
    return found


def source_files(root):
    """Relative paths (with /) of the files to lint under root, sorted."""
    paths = []
    for tree in SCANNED_TREES:
        top = os.path.join(root, tree)
        for folder, _, files in os.walk(top):
            for name in files:
                if name.endswith(SOURCE_SUFFIXES):
                    rel = os.path.relpath(os.path.join(folder, name), root)
                    paths.append(rel.replace(os.sep, "/"))
    return sorted(paths)


def lint_tree(root):
    """(findings, number of files scanned) for the tree at root."""
    findings = []
    files = source_files(root)
    for rel in files:
        with open(os.path.join(root, rel), encoding="utf-8", errors="replace") as f:
            findings.extend(lint_source(f.read(), rel))
    return findings, len(files)


def main(argv=None):
    default_root = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    parser = argparse.ArgumentParser(
        description="Check the recorder's own code (app/, lib/, tools/) for the seam rules."
    )
    parser.add_argument("root", nargs="?", default=default_root, help="repository top (default: %(default)s)")
    args = parser.parse_args(argv)
    if not os.path.isdir(args.root):
        parser.print_usage(sys.stderr)
        print(f"lint.py: not a folder: {args.root}", file=sys.stderr)
        return 2
    findings, count = lint_tree(args.root)
    for f in findings:
        print(f"{f.path}:{f.line}: {f.rule}: {f.message}")
    if findings:
        print(f"lint: {len(findings)} finding{'s' if len(findings) != 1 else ''} in {count} files")
        return 1
    print(f"lint: clean ({count} files)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
