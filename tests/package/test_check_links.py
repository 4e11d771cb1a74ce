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


# (name, the document's text, lines of the expected missing paths). The
# archive holds docs/a.md and tools/x; the source tree has scripts/,
# build/, docs/ and tools/ at its top.
PATH_CASES = [
    ("a path in the archive", "`docs/a.md` and `tools/x`\n", []),
    ("a glob in the archive", "`docs/*.md`\n", []),
    ("not from the top of either tree", "`corvel_devserver/console/` and `a/b`\n", []),
    ("a URL or a placeholder", "`http://h/scripts/x` and `<SDK>/scripts/x`\n", []),
    ("a source-tree path", "Run `scripts/test` here.\n", [1]),
    ("the sentence says so", "In the source tree, `scripts/test`\nruns it.\n", []),
    ("another sentence says so", "It is in the source tree. Then\n`scripts/test` runs.\n", [2]),
    ("three dots for the rest", "`build/win32/...`\n", [1]),
    ("a drive and $PWD", "`Z:$PWD/build/x/ca.der`\n", [1]),
    ("backslashes", "`docs\\a.md` and `scripts\\test`\n", [1]),
    ("a block after a paragraph that says so", "From the source tree:\n\n```sh\nscripts/test\n```\n",
     []),
    ("a block after another paragraph", "Run:\n\n```sh\nscripts/test --x=build/y\n```\n", [4, 4]),
    ("a comment in the block", "```sh\nscripts/test  # in the source tree\n```\n", []),
    ("a section that says so, then another",
     "## S\n\nPaths in this section are those of the Corvel source tree.\n\n`scripts/a`\n\n"
     "### Inner\n\n`scripts/b`\n\n## T\n\n`scripts/c`\n", [13]),
    ("the whole document says so",
     "# Doc\n\nPaths in this document are those of the Corvel source tree.\n\n## S\n\n`scripts/a`\n",
     []),
]


class CheckPathsTest(unittest.TestCase):
    def test_cases(self):
        for name, text, expected in PATH_CASES:
            with self.subTest(name), tempfile.TemporaryDirectory() as top:
                root, source = os.path.join(top, "root"), os.path.join(top, "source")
                for directory in ("root/docs", "root/tools", "source/scripts", "source/build",
                                  "source/docs", "source/tools"):
                    os.makedirs(os.path.join(top, directory))
                for path, content in (("root/docs/a.md", "# A\n"), ("root/tools/x", ""),
                                      ("root/doc.md", text)):
                    with open(os.path.join(top, path), "w") as f:
                        f.write(content)
                problems = check_links.check_paths(root, source)
                lines = [int(p.split(":")[1]) for p in problems if p.startswith("doc.md:")]
                self.assertEqual(lines, expected, problems)
                self.assertEqual(len(problems), len(expected), problems)


if __name__ == "__main__":
    unittest.main()
