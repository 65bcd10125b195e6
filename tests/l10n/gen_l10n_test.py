#!/usr/bin/env python3
"""The text generator refuses tables the app could not be built from, naming the row."""
import os
import subprocess
import sys
import tempfile
import unittest

GEN = os.path.join(os.path.dirname(__file__), "..", "..", "scripts", "gen_l10n.py")
HEADER = "key\tparams\ten\tfa\ttr\tar\tru"
GOOD = [
    "add\t\tAdd\tافزودن\tEkle\tإضافة\tДобавить",
    "delete\t\tDelete\tحذف\tSil\tحذف\tУдалить",
    "goingTo\tserver\tSwitching to {server}…\tدر حال رفتن به {server}…\t{server} sunucusuna geçiliyor…"
    "\tجارٍ الانتقال إلى {server}…\tПереключаемся на {server}…",
]


def run(rows, *, header=HEADER):
    with tempfile.TemporaryDirectory() as d:
        table = os.path.join(d, "texts.tsv")
        with open(table, "w", encoding="utf-8") as f:
            f.write("\n".join([header] + rows) + "\n")
        out = os.path.join(d, "out")
        p = subprocess.run([sys.executable, GEN, table, out], capture_output=True, text=True)
        files = {}
        if p.returncode == 0:
            for name in os.listdir(out):
                with open(os.path.join(out, name), encoding="utf-8") as f:
                    files[name] = f.read()
        return p.returncode, p.stderr, files


def replace(row, column, value):
    cells = row.split("\t")
    cells[HEADER.split("\t").index(column)] = value
    return "\t".join(cells)


class Generator(unittest.TestCase):
    def test_a_complete_table_gives_the_interface_and_five_sets(self):
        code, err, files = run(GOOD)
        self.assertEqual(code, 0, err)
        header = files["l10n.h"]
        for cls in ("L10nFa", "L10nEn", "L10nTr", "L10nAr", "L10nRu"):
            self.assertIn(f"class {cls} final : public L10n", header)
        self.assertIn("virtual QString goingTo(const QString& server) const = 0;", header)
        self.assertIn("virtual QString delete_() const = 0;", header)  # a C++ keyword as a key
        self.assertIn('{"goingTo", kParams_goingTo}', files["l10n_texts.cpp"])

    def test_refused_tables(self):
        cases = {
            "a language missing": (GOOD[:1] + ["close\t\tClose\tبستن\tKapat\tإغلاق"], "(close)"),
            "an empty text": ([replace(GOOD[0], "tr", " ")] + GOOD[1:], "(add) [tr]: the text is missing"),
            "a parameter missing": (GOOD[:2] + [replace(GOOD[2], "ru", "Переключаемся…")],
                                    "(goingTo) [ru]: lacks the parameter(s) {server}"),
            "an unknown parameter": (GOOD[:2] + [replace(GOOD[2], "ar", "{name} {server}")],
                                     "(goingTo) [ar]: names {name}"),
            "Arabic yeh in Persian": ([replace(GOOD[0], "fa", "افزودني")] + GOOD[1:], "(add) [fa]: Arabic letter ي"),
            "Arabic kaf in Persian": ([replace(GOOD[0], "fa", "ك")] + GOOD[1:], "(add) [fa]: Arabic letter ك"),
            "a key twice": (GOOD + [GOOD[0]], "(add): the key appears twice"),
            "a stray brace": ([replace(GOOD[0], "en", "Add {")] + GOOD[1:], "(add) [en]: stray brace"),
            "a bad escape": ([replace(GOOD[0], "en", "Add\\t")] + GOOD[1:], "(add) [en]: unknown escape"),
        }
        for what, (rows, message) in cases.items():
            with self.subTest(what):
                code, err, files = run(rows)
                self.assertEqual(code, 1)
                self.assertIn(message, err)
                self.assertEqual(files, {})

    def test_a_header_without_a_language_is_refused(self):
        code, err, _ = run(GOOD, header="key\tparams\ten\tfa\ttr\tar")
        self.assertEqual(code, 1)
        self.assertIn("header", err)


if __name__ == "__main__":
    unittest.main()
