"""What the speed scripts may write: a result replaces only a missing path or
a regular file of its own, through a new file renamed over it, and a folder
kept for working files must be new or empty."""
import os
import pathlib
import shutil
import stat
import sys
import tempfile
import unittest

sys.path.insert(0, str(pathlib.Path(__file__).resolve().parents[2] / "scripts"))
import user_files  # noqa: E402


class UserFiles(unittest.TestCase):
    def setUp(self):
        self.dir = pathlib.Path(tempfile.mkdtemp(prefix="user-files-"))

    def tearDown(self):
        shutil.rmtree(self.dir)

    def refused(self, call):
        with self.assertRaises(SystemExit) as caught:
            call()
        return str(caught.exception.code)

    def test_refuses_what_is_not_a_regular_file_and_leaves_it(self):
        os.mkfifo(self.dir / "fifo")
        (self.dir / "folder").mkdir()
        (self.dir / "target").write_text("keep")
        (self.dir / "link").symlink_to(self.dir / "target")
        for name in ("fifo", "folder", "link"):
            message = self.refused(lambda: user_files.replace_file("t", self.dir / name, "new"))
            self.assertIn("is not a regular file", message)
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.dir / "fifo").st_mode))
        self.assertTrue((self.dir / "link").is_symlink())
        self.assertEqual((self.dir / "target").read_text(), "keep")
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["fifo", "folder", "link", "target"])

    def test_refuses_two_outputs_of_one_file(self):
        a = self.dir / "out.md"
        self.assertIn("another output", self.refused(lambda: user_files.check_output("t", a, [self.dir / "." / "out.md"])))
        a.write_text("old")
        os.link(a, self.dir / "hard")
        self.assertIn("another output", self.refused(lambda: user_files.check_output("t", a, [self.dir / "hard"])))

    def test_replaces_a_regular_file_by_rename_with_the_umask_permissions(self):
        target = self.dir / "out.json"
        target.write_text("old")
        os.link(target, self.dir / "hard")
        user_files.replace_file("t", target, "new")
        self.assertEqual(target.read_text(), "new")
        self.assertEqual((self.dir / "hard").read_text(), "old")  # a new file, not the old one rewritten
        umask = os.umask(0)
        os.umask(umask)
        self.assertEqual(stat.S_IMODE(target.stat().st_mode), 0o666 & ~umask)
        self.assertEqual(sorted(p.name for p in self.dir.iterdir()), ["hard", "out.json"])

    def test_a_kept_folder_is_new_or_empty(self):
        (self.dir / "full").mkdir()
        (self.dir / "full" / "mine").write_text("x")
        self.assertIn("new or empty", self.refused(lambda: user_files.working_folder("t", self.dir / "full", "p-")))
        self.assertEqual(user_files.working_folder("t", self.dir / "new", "p-"), self.dir / "new")
        self.assertTrue((self.dir / "new").is_dir())


if __name__ == "__main__":
    unittest.main()
