#!/usr/bin/python3
"""check-links against small trees whose broken links are known, so that a
checker that passes everything cannot pass the SDK's documents."""

import importlib.machinery
import importlib.util
import os
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
_loader = importlib.machinery.SourceFileLoader("check_links", os.path.join(HERE, "check-links"))
_spec = importlib.util.spec_from_loader("check_links", _loader)
check_links = importlib.util.module_from_spec(_spec)
_loader.exec_module(check_links)

TARGET = "# Title\n\n## Two words, and `code`\n\n## Again\n\n## Again\n"

# (name, the linking document's text, expected problems as (line, why part))
CASES = [
    ("a file beside it", "[t](target.md)\n", []),
    ("a file in a subfolder", "[t](sub/inner.md)\n", []),
    ("a heading of another document", "[t](target.md#two-words-and-code)\n", []),
    ("the second of two equal headings", "[t](target.md#again-1)\n", []),
    ("a heading of its own", "# Here\n[t](#here)\n", []),
    ("a site elsewhere", "[t](https://example.com/x) [m](mailto:a@example.com)\n", []),
    ("a link inside a code span", "`[t](missing.md)`\n", []),
    ("a link inside a fenced block", "```\n[t](missing.md)\n```\n", []),
    ("a reference definition", "[t][r]\n\n[r]: target.md\n", []),
    ("a missing file", "text\n[t](missing.md)\n", [(2, "no such file")]),
    ("out of the tree", "[t](../outside.md)\n", [(1, "leads out")]),
    ("a missing heading", "[t](target.md#nowhere)\n", [(1, "has no heading #nowhere")]),
    ("a missing heading of its own", "[t](#nowhere)\n", [(1, "has no heading #nowhere")]),
    ("a fragment on a file that is no document", "[t](code.c#x)\n", [(1, "not a document")]),
    ("a missing reference target", "[r]: gone.md\n", [(1, "no such file")]),
    ("a missing image", "![i](img/none.png)\n", [(1, "no such file")]),
]


class CheckLinksTest(unittest.TestCase):
    def test_cases(self):
        for name, text, expected in CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                root = os.path.join(top, "root")
                os.makedirs(os.path.join(root, "sub"))
                with open(os.path.join(top, "outside.md"), "w") as f:
                    f.write("# Outside\n")
                for path, content in (("target.md", TARGET), ("sub/inner.md", "# Inner\n"),
                                      ("code.c", "int x;\n"), ("doc.md", text)):
                    with open(os.path.join(root, path), "w") as f:
                        f.write(content)
                _, problems = check_links.check(root)
                self.assertEqual(len(problems), len(expected), problems)
                for problem, (line, why) in zip(problems, expected):
                    self.assertTrue(problem.startswith("doc.md:%d: " % line), problem)
                    self.assertIn(why, problem)


if __name__ == "__main__":
    unittest.main()
