#!/usr/bin/env python3
"""Checks that quelmar.ini(5) documents every settings key the program reads or writes, and no
key that the program does not know.

The code's keys are found where the settings are read: the readers of the search file and the
controller take the key as a string literal (number("MaxChunk", ...), Value(section, "Host"),
file->GetValue(host, "DataExceededLock", ...), config->GetEntry("ServerPort"), ...). A new kind
of reader must be added to READERS below, or its keys go unchecked. Header names read from
articles (Value(article, "Subject")) are not settings and are left out by their first argument.

The page's keys are the bold names of the tag line of each .TP entry.

Usage: check_man_keys.py SOURCE_DIR     exit 0 when both sides agree, 1 with the differences
       check_man_keys.py --self-test SOURCE_DIR
"""
import os
import re
import sys

READERS = ("number", "flag", "path", "optPath", "quoted", "Value", "PathValue", "GetValue",
           "GetNumber", "GetFlag", "ConfigValue", "Config", "GetEntry", "FindHostEntry",
           "Write", "WriteValue", "SetValue", "HostValue", "ConfigNumber", "ConfigFlag",
           "SettingValue", "SettingNumber", "SettingFlag")
CALL = re.compile(r'\b(' + "|".join(READERS) + r')\(\s*((?:[^,()";]|\([^()]*\))*,\s*)?'
                  r'"([A-Za-z][A-Za-z0-9_]*)"')
# First arguments that name an article or a header list: what is read there is a header.
NOT_SETTINGS = re.compile(r'article|probe|header|^a$|^h$|^art$|^msg$', re.I)
ENGINE = ("platform", "foundation", "nntp", "newsrc", "folders", "search", "proxy", "app", "ui")
# Entries of a search section are classified by their first letter, not read by name.
PREFIX_ENTRIES = {"G", "P", "N", "K"}
PAGE = os.path.join("docs", "man", "quelmar.ini.5")


def code_keys(root):
    keys = {}
    for top in ENGINE:
        for folder, _, files in os.walk(os.path.join(root, top)):
            for name in sorted(files):
                if not name.endswith((".cpp", ".h")):
                    continue
                path = os.path.join(folder, name)
                with open(path, encoding="utf-8", errors="replace") as f:
                    text = f.read()
                for m in CALL.finditer(text):
                    first = (m.group(2) or "").strip().rstrip(",").strip()
                    if first and NOT_SETTINGS.search(first):
                        continue
                    key = m.group(3)
                    if key in ("Config", "Tokens", "XNewsFolders"):  # section names
                        continue
                    line = text.count("\n", 0, m.start()) + 1
                    keys.setdefault(key, "%s:%d" % (os.path.relpath(path, root), line))
    return keys


def page_keys(text):
    keys = set()
    lines = text.splitlines()
    for i, line in enumerate(lines):
        if line.strip() == ".TP" and i + 1 < len(lines):
            tag = lines[i + 1]
            if tag.startswith("\\fB"):
                for name in re.findall(r'\\fB([A-Za-z][A-Za-z0-9_]*)\\fR', tag.split("(")[0]):
                    keys.add(name)
    return keys - PREFIX_ENTRIES


def compare(code, page):
    missing = sorted(k for k in code if k.lower() not in {p.lower() for p in page})
    unknown = sorted(p for p in page if p.lower() not in {k.lower() for k in code})
    out = []
    for k in missing:
        out.append("key %s (read at %s) is not documented in %s: add a .TP entry for it"
                   % (k, code[k], PAGE))
    for p in unknown:
        out.append("key %s is documented in %s but the program never reads it: remove it or "
                   "fix its name" % (p, PAGE))
    return out


def main(argv):
    self_test = len(argv) > 1 and argv[1] == "--self-test"
    root = argv[-1]
    with open(os.path.join(root, PAGE), encoding="utf-8") as f:
        text = f.read()
    code = code_keys(root)
    if len(code) < 40:
        print("only %d keys found in the code: the scan no longer sees the readers" % len(code))
        return 1
    problems = compare(code, page_keys(text))
    if self_test:
        # Taking one documented key out of the page must be reported.
        cut = re.sub(r'\.TP\n\\fBMaxChunk\\fR[^\n]*\n', ".TP\n", text, count=1)
        if cut == text or not any("MaxChunk" in p for p in compare(code, page_keys(cut))):
            print("self-test: a key removed from the page was not reported")
            return 1
        print("self-test: a key removed from the page is reported")
    for p in problems:
        print(p)
    if not problems:
        print("%d keys read by the program, all documented in %s" % (len(code), PAGE))
    return 1 if problems else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
