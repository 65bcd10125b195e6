#!/usr/bin/env python3
"""Turns the translators' table (app/l10n/texts.tsv) into the L10n interface and its five
implementations. Fails, naming the row, when a key lacks a language, a text lacks one of its
parameters or names one it does not take, or Persian uses Arabic letters.

Usage: gen_l10n.py TABLE OUT_DIR      writes OUT_DIR/l10n.h and OUT_DIR/l10n_texts.cpp
       gen_l10n.py --check TABLE      only validates
"""
import os
import re
import sys

LANGS = ["fa", "en", "tr", "ar", "ru"]  # the order the app lists them in
COLUMNS = ["key", "params", "en", "fa", "tr", "ar", "ru"]
CLASS = {"fa": "L10nFa", "en": "L10nEn", "tr": "L10nTr", "ar": "L10nAr", "ru": "L10nRu"}
IDENT = re.compile(r"^[A-Za-z_][A-Za-z0-9_]*$")
PLACEHOLDER = re.compile(r"\{([A-Za-z_][A-Za-z0-9_]*)\}")
# Names the interface itself uses, and C++ keywords that keys may share (spelled with "_").
RESERVED = {"languageCode", "keys", "text", "L10n"}
CPP_KEYWORDS = {
    "alignas", "alignof", "and", "asm", "auto", "bool", "break", "case", "catch", "char", "class",
    "const", "constexpr", "continue", "default", "delete", "do", "double", "else", "enum", "explicit",
    "export", "extern", "false", "float", "for", "friend", "goto", "if", "inline", "int", "long",
    "mutable", "namespace", "new", "noexcept", "not", "nullptr", "operator", "or", "private",
    "protected", "public", "register", "return", "short", "signed", "sizeof", "static", "struct",
    "switch", "template", "this", "throw", "true", "try", "typedef", "typename", "union",
    "unsigned", "using", "virtual", "void", "volatile", "while", "xor",
}
ARABIC_YEH_KAF = {"\u064a": "ي (use ی)", "\u0643": "ك (use ک)"}


class TableError(Exception):
    pass


def unescape(cell, where):
    out, i = [], 0
    while i < len(cell):
        c = cell[i]
        if c == "\\":
            nxt = cell[i + 1] if i + 1 < len(cell) else ""
            if nxt == "n":
                out.append("\n")
            elif nxt == "\\":
                out.append("\\")
            else:
                raise TableError(f"{where}: unknown escape '\\{nxt}' (use \\n or \\\\)")
            i += 2
        else:
            out.append(c)
            i += 1
    return "".join(out)


def split_text(text, params, where):
    """The text as a list of ('lit', s) and ('param', name) parts; checks its placeholders."""
    parts, pos, seen = [], 0, set()
    for m in PLACEHOLDER.finditer(text):
        if m.start() > pos:
            parts.append(("lit", text[pos:m.start()]))
        name = m.group(1)
        if name not in params:
            raise TableError(f"{where}: names {{{name}}}, which the key does not take")
        parts.append(("param", name))
        seen.add(name)
        pos = m.end()
    if pos < len(text):
        parts.append(("lit", text[pos:]))
    for kind, s in parts:
        if kind == "lit" and ("{" in s or "}" in s):
            raise TableError(f"{where}: stray brace in {s!r}")
    missing = [p for p in params if p not in seen]
    if missing:
        raise TableError(f"{where}: lacks the parameter(s) {', '.join('{' + p + '}' for p in missing)}")
    return parts


def read_table(path):
    with open(path, encoding="utf-8", newline="") as f:
        raw = f.read()
    if raw.startswith("\ufeff"):
        raw = raw[1:]
    rows, keys, header = [], set(), None
    for no, line in enumerate(raw.split("\n"), 1):
        line = line.rstrip("\r")
        if not line.strip() or line.startswith("#"):
            continue
        cells = line.split("\t")
        where = f"{os.path.basename(path)}:{no}"
        if header is None:
            if cells != COLUMNS:
                raise TableError(f"{where}: the header must be {' | '.join(COLUMNS)}")
            header = cells
            continue
        key = cells[0]
        where += f" ({key})"
        if len(cells) != len(COLUMNS):
            raise TableError(f"{where}: {len(cells)} columns instead of {len(COLUMNS)}"
                             " (a key needs all five languages)")
        if not IDENT.match(key) or key in RESERVED:
            raise TableError(f"{where}: {key!r} cannot be a key")
        if key in keys:
            raise TableError(f"{where}: the key appears twice")
        keys.add(key)
        params = [p.strip() for p in cells[1].split(",")] if cells[1].strip() else []
        for p in params:
            if not IDENT.match(p) or p in CPP_KEYWORDS:
                raise TableError(f"{where}: {p!r} cannot be a parameter name")
        if len(set(params)) != len(params):
            raise TableError(f"{where}: a parameter is listed twice")
        texts = {}
        for lang in LANGS:
            cell = cells[COLUMNS.index(lang)]
            lw = f"{where} [{lang}]"
            if not cell.strip():
                raise TableError(f"{lw}: the text is missing")
            text = unescape(cell, lw)
            if lang == "fa":
                for ch, what in ARABIC_YEH_KAF.items():
                    if ch in text:
                        raise TableError(f"{lw}: Arabic letter {what}")
            texts[lang] = split_text(text, params, lw)
        rows.append({"key": key, "params": params, "texts": texts})
    if header is None:
        raise TableError(f"{path}: empty table")
    return rows


def method(key):
    return key + "_" if key in CPP_KEYWORDS else key


def cpp_string(s):
    out = []
    for ch in s:
        o = ord(ch)
        if ch == "\\":
            out.append("\\\\")
        elif ch == '"':
            out.append('\\"')
        elif ch == "\n":
            out.append("\\n")
        elif 0x20 <= o < 0x7F:
            out.append(ch)
        elif o <= 0xFFFF:
            out.append(f"\\u{o:04X}")
        else:
            out.append(f"\\U{o:08X}")
    return '"' + "".join(out) + '"'


def signature(row):
    return ", ".join(f"const QString& {p}" for p in row["params"])


def body(parts):
    pieces = []
    for kind, s in parts:
        pieces.append(f"QStringLiteral({cpp_string(s)})" if kind == "lit" else s)
    if len(pieces) == 1 and parts[0][0] == "param":
        pieces = ["QString(" + pieces[0] + ")"]
    return " + ".join(pieces)


def header(rows):
    o = []
    o.append("#pragma once")
    o.append("// Generated by scripts/gen_l10n.py from app/l10n/texts.tsv: edit the table, not this file.")
    o.append("#include <QString>")
    o.append("#include <QStringList>")
    o.append("#include <QStringView>")
    o.append("#include <optional>")
    o.append("#include <span>")
    o.append("")
    o.append("namespace kestro {")
    o.append("")
    o.append("// One key of the table with the names of its parameters, in call order.")
    o.append("struct L10nKey {")
    o.append("  const char* name;")
    o.append("  std::span<const char* const> params;")
    o.append("};")
    o.append("")
    o.append("// Every text the app shows, in one language.")
    o.append("class L10n {")
    o.append(" public:")
    o.append("  virtual ~L10n() = default;")
    o.append("  // \"fa\", \"en\", \"tr\", \"ar\" or \"ru\".")
    o.append("  virtual QString languageCode() const = 0;")
    o.append("")
    for r in rows:
        o.append(f"  virtual QString {method(r['key'])}({signature(r)}) const = 0;")
    o.append("")
    o.append("  // Every key, in table order.")
    o.append("  static std::span<const L10nKey> keys();")
    o.append("  // A text by its key, parameters in the order keys() gives; nothing for an unknown key")
    o.append("  // or the wrong number of parameters.")
    o.append("  std::optional<QString> text(const QString& key, const QStringList& args = {}) const;")
    o.append("};")
    for lang in LANGS:
        o.append("")
        o.append(f"class {CLASS[lang]} final : public L10n {{")
        o.append(" public:")
        o.append("  QString languageCode() const override;")
        for r in rows:
            o.append(f"  QString {method(r['key'])}({signature(r)}) const override;")
        o.append("};")
    o.append("")
    o.append("}  // namespace kestro")
    return "\n".join(o) + "\n"


def source(rows):
    o = []
    o.append("// Generated by scripts/gen_l10n.py from app/l10n/texts.tsv: edit the table, not this file.")
    o.append('#include "l10n/l10n.h"')
    o.append("")
    o.append("#include <QHash>")
    o.append("#include <array>")
    o.append("")
    o.append("namespace kestro {")
    o.append("")
    o.append("namespace {")
    for r in rows:
        if r["params"]:
            names = ", ".join(f'"{p}"' for p in r["params"])
            o.append(f"constexpr const char* kParams_{r['key']}[] = {{{names}}};")
    o.append("")
    o.append(f"constexpr std::array<L10nKey, {len(rows)}> kKeys{{{{")
    for r in rows:
        span = f"kParams_{r['key']}" if r["params"] else "{}"
        o.append(f'    {{"{r["key"]}", {span}}},')
    o.append("}};")
    o.append("")
    o.append("using Getter = QString (*)(const L10n&, const QStringList&);")
    o.append("constexpr std::array<Getter, kKeys.size()> kGetters{{")
    for r in rows:
        args = ", ".join(f"a[{i}]" for i in range(len(r["params"])))
        unused = "" if r["params"] else "/*a*/"
        aname = "a" if r["params"] else unused
        o.append(f"    [](const L10n& l, const QStringList& {aname}) {{ return l.{method(r['key'])}({args}); }},")
    o.append("}};")
    o.append("}  // namespace")
    o.append("")
    o.append("std::span<const L10nKey> L10n::keys() { return kKeys; }")
    o.append("")
    o.append("std::optional<QString> L10n::text(const QString& key, const QStringList& args) const {")
    o.append("  static const QHash<QString, qsizetype> index = [] {")
    o.append("    QHash<QString, qsizetype> h;")
    o.append("    for (qsizetype i = 0; i < qsizetype(kKeys.size()); ++i) h.insert(QString::fromLatin1(kKeys[i].name), i);")
    o.append("    return h;")
    o.append("  }();")
    o.append("  const auto it = index.constFind(key);")
    o.append("  if (it == index.constEnd()) return std::nullopt;")
    o.append("  if (args.size() != qsizetype(kKeys[*it].params.size())) return std::nullopt;")
    o.append("  return kGetters[*it](*this, args);")
    o.append("}")
    for lang in LANGS:
        cls = CLASS[lang]
        o.append("")
        o.append(f"// {lang}")
        o.append(f'QString {cls}::languageCode() const {{ return QStringLiteral("{lang}"); }}')
        for r in rows:
            o.append(f"QString {cls}::{method(r['key'])}({signature(r)}) const {{")
            o.append(f"  return {body(r['texts'][lang])};")
            o.append("}")
    o.append("")
    o.append("}  // namespace kestro")
    return "\n".join(o) + "\n"


def qml_header(rows):
    o = []
    o.append("#pragma once")
    o.append("// Generated by scripts/gen_l10n.py from app/l10n/texts.tsv: edit the table, not this file.")
    o.append("#include <QObject>")
    o.append("#include <QString>")
    o.append("#include <QtQml/qqmlregistration.h>")
    o.append("")
    o.append('#include "l10n/lang.h"')
    o.append("")
    o.append("class QQmlEngine;")
    o.append("class QJSEngine;")
    o.append("")
    o.append("namespace kestro {")
    o.append("")
    o.append("// The texts of the current language for the views: a property for each text without")
    o.append("// parameters, a function for each text with them. All of them change with the language.")
    o.append("class Texts : public QObject {")
    o.append("  Q_OBJECT")
    o.append("  QML_ELEMENT")
    o.append("  QML_SINGLETON")
    o.append("  Q_PROPERTY(QString languageCode READ languageCode NOTIFY changed)")
    for r in rows:
        if not r["params"]:
            m = method(r["key"])
            o.append(f"  Q_PROPERTY(QString {m} READ {m} NOTIFY changed)")
    o.append("")
    o.append(" public:")
    o.append("  explicit Texts(Lang& lang) : _lang(lang) { QObject::connect(&lang, &Lang::codeChanged, this, &Texts::changed); }")
    o.append("  // The process's texts, owned by C++.")
    o.append("  static Texts* create(QQmlEngine*, QJSEngine*);")
    o.append("")
    o.append("  QString languageCode() const { return _lang.texts().languageCode(); }")
    for r in rows:
        m = method(r["key"])
        if r["params"]:
            args = ", ".join(r["params"])
            o.append(f"  Q_INVOKABLE QString {m}({signature(r)}) const {{ return _lang.texts().{m}({args}); }}")
        else:
            o.append(f"  QString {m}() const {{ return _lang.texts().{m}(); }}")
    o.append("")
    o.append(" signals:")
    o.append("  void changed();")
    o.append("")
    o.append(" private:")
    o.append("  Lang& _lang;")
    o.append("};")
    o.append("")
    o.append("}  // namespace kestro")
    return "\n".join(o) + "\n"


def write_if_changed(path, text):
    try:
        with open(path, encoding="utf-8") as f:
            if f.read() == text:
                return
    except FileNotFoundError:
        pass
    tmp = path + ".tmp"
    with open(tmp, "w", encoding="utf-8", newline="\n") as f:
        f.write(text)
    os.replace(tmp, path)


def main(argv):
    try:
        if len(argv) == 3 and argv[1] == "--check":
            read_table(argv[2])
            return 0
        if len(argv) != 3:
            print(__doc__, file=sys.stderr)
            return 2
        rows = read_table(argv[1])
    except TableError as e:
        print(f"gen_l10n: error: {e}", file=sys.stderr)
        return 1
    os.makedirs(argv[2], exist_ok=True)
    write_if_changed(os.path.join(argv[2], "l10n.h"), header(rows))
    write_if_changed(os.path.join(argv[2], "l10n_texts.cpp"), source(rows))
    write_if_changed(os.path.join(argv[2], "texts_qml.h"), qml_header(rows))
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
