#!/usr/bin/env python3
"""Fails when a function in the sources is longer than the limit (80 lines unless given).

A function is counted from the first line of its declaration to its closing brace; lambdas and
local classes count towards the function that holds them. A long function is a decision nobody
reads at once: split it into named steps. A script held as a string literal belongs in a resource
file, not in a function.

Usage: function_length_check.py [--limit N] [--list] <folder>...
"""
import os
import re
import sys

SOURCE_SUFFIXES = (".h", ".hpp", ".cpp", ".cc")
QUALIFIERS = re.compile(r"(\s|const\b|volatile\b|noexcept\b|override\b|final\b|mutable\b|try\b|&)*$")
TRAILING_RETURN = re.compile(r"\)\s*(const\b|noexcept\b|mutable\b|\s|&)*->[^;{}]*$")
CONSTRUCTOR_INITIALISERS = re.compile(r"\)\s*(noexcept\b\s*)?:(?!:)")
OPERATOR_NAME = re.compile(r"\boperator\s*(\(\)|\[\]|[^\w\s(]+)")
ACCESS = re.compile(r"^\s*((public|protected|private)\s*:(?!:)\s*)+")
NOEXCEPT_ARGUMENT = re.compile(r"noexcept\s*\([^()]*\)")


def blank(text):
    """The text with comments, preprocessor lines and the insides of literals made spaces.

    Line breaks stay, so that positions keep their line numbers."""
    out = []
    i, n = 0, len(text)
    line_start = True
    while i < n:
        c = text[i]
        if line_start and c == "#":
            # A preprocessor line, with its continuations.
            while i < n and text[i] != "\n":
                if text[i] == "\\" and i + 1 < n and text[i + 1] == "\n":
                    out.append(" \n")
                    i += 2
                    continue
                out.append(" ")
                i += 1
            continue
        if c == "\n":
            out.append(c)
            line_start = True
            i += 1
            continue
        if not c.isspace():
            line_start = False
        if text.startswith("//", i):
            while i < n and text[i] != "\n":
                out.append(" ")
                i += 1
            continue
        if text.startswith("/*", i):
            end = text.find("*/", i + 2)
            end = n if end < 0 else end + 2
            out.append(re.sub(r"[^\n]", " ", text[i:end]))
            i = end
            continue
        raw = re.match(r'(u8|u|U|L)?R"([^()\\\s]{0,16})\(', text[i:i + 24])
        if raw and (i == 0 or not (text[i - 1].isalnum() or text[i - 1] == "_")):
            closing = ")" + raw.group(2) + '"'
            end = text.find(closing, i + raw.end())
            end = n if end < 0 else end + len(closing)
            out.append('"' + re.sub(r"[^\n]", " ", text[i + 1:end - 1]) + '"')
            i = end
            continue
        if c == "'" and i > 0 and text[i - 1].isdigit() and re.search(r"\b\d[\w']*$", text[max(0, i - 40):i]):
            out.append(" ")  # a digit separator
            i += 1
            continue
        if c in "\"'":
            j = i + 1
            while j < n and text[j] != c and text[j] != "\n":
                j += 2 if text[j] == "\\" else 1
            out.append(c + " " * (min(j, n) - i - 1) + (c if j < n else ""))
            i = j + 1
            continue
        out.append(c)
        i += 1
    return "".join(out)


def is_function_head(head):
    """Whether the text before a brace at namespace or class scope opens a function's body."""
    head = NOEXCEPT_ARGUMENT.sub("noexcept", OPERATOR_NAME.sub("operator_", head))
    if CONSTRUCTOR_INITIALISERS.search(head):
        # A brace right after a name among a constructor's initialisers initialises that member.
        return not re.search(r"[\w>]\s*$", head)
    if TRAILING_RETURN.search(head):
        return True
    stripped = QUALIFIERS.sub("", head)
    return stripped.endswith(")")


def scope_kind(head):
    words = ACCESS.sub("", head).split()
    if not words:
        return "block"
    if "namespace" in words[:3] or words[0] == "extern":
        return "namespace"
    body = re.sub(r"^template\s*<.*?>\s*", "", " ".join(words))
    if re.match(r"(typedef\s+)?(class|struct|union|enum)\b", body) and "(" not in body.split(":")[0]:
        return "class"
    return "block"


def functions(text):
    """(first line, last line, first words of the declaration) of each function in the text."""
    code = blank(text)
    line_of = []
    number = 1
    for ch in code:
        line_of.append(number)
        if ch == "\n":
            number += 1
    stack = []  # (kind, start offset of the head, is function)
    head_start = 0
    found = []
    for i, ch in enumerate(code):
        if ch in ";":
            if not stack or stack[-1][0] in ("namespace", "class"):
                head_start = i + 1
        elif ch == "{":
            outer = stack[-1][0] if stack else "namespace"
            if outer in ("namespace", "class"):
                head = code[head_start:i]
                kind = scope_kind(head)
                if kind == "block" and is_function_head(head):
                    stack.append(("function", head_start, True))
                elif kind == "block":
                    stack.append(("initialiser", head_start, False))
                else:
                    stack.append((kind, head_start, False))
                    head_start = i + 1
            else:
                stack.append(("inner", i, False))
        elif ch == "}":
            if not stack:
                continue
            kind, start, is_function = stack.pop()
            outer = stack[-1][0] if stack else "namespace"
            if outer not in ("namespace", "class"):
                continue
            following = code[i + 1:i + 200].lstrip()
            if kind == "initialiser" and following[:1] in (",", "{", "("):
                continue  # a brace among a constructor's initialisers: the head goes on
            if is_function:
                first = start + len(code[start:]) - len(code[start:].lstrip())
                first += len(ACCESS.match(code[first:]).group(0)) if ACCESS.match(code[first:]) else 0
                name = " ".join(text[first:i].split("{")[0].split())[:100]
                found.append((line_of[first], line_of[i], name))
            head_start = i + 1
    return found


def main(argv):
    limit, listing, folders = 80, False, []
    args = iter(argv)
    for arg in args:
        if arg == "--limit":
            limit = int(next(args))
        elif arg == "--list":
            listing = True
        else:
            folders.append(arg)
    if not folders or not all(os.path.isdir(f) for f in folders):
        print(__doc__.strip().splitlines()[-1], file=sys.stderr)
        return 2
    long_ones, counted = [], 0
    for root in folders:
        for folder, _, names in sorted(os.walk(root)):
            for name in sorted(names):
                if not name.endswith(SOURCE_SUFFIXES):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8") as source:
                    text = source.read()
                for first, last, declaration in functions(text):
                    counted += 1
                    length = last - first + 1
                    if listing:
                        print(f"{length:5d} {path}:{first}: {declaration}")
                    if length > limit:
                        long_ones.append(f"{path}:{first}: {length} lines (over {limit}): {declaration}")
    for line in long_ones:
        print(line, file=sys.stderr)
    if long_ones:
        print(f"{len(long_ones)} function(s) over {limit} lines: split them into named steps", file=sys.stderr)
        return 1
    print(f"no function over {limit} lines among {counted} in {' '.join(folders)}")
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
