# Live 11 embeds Python 3.7: the script's files must parse with that grammar.

import ast
import glob
import os
import unittest

from support import HERE

SCRIPT_FILES = sorted(glob.glob(os.path.join(os.path.dirname(HERE), "Velk", "*.py")))


class SyntaxTest(unittest.TestCase):
    def test_script_files_parse_as_python_3_7(self):
        self.assertIn("__init__.py", [os.path.basename(path) for path in SCRIPT_FILES])
        for path in SCRIPT_FILES:
            with self.subTest(file=os.path.basename(path)):
                with open(path, "r", encoding="utf-8") as source:
                    ast.parse(source.read(), filename=path, feature_version=(3, 7))


if __name__ == "__main__":
    unittest.main()
