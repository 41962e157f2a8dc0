"""How the speed scripts write what the user names: a result replaces only a
missing path or a regular file of its own (never a directory, a device, a
FIFO or a symbolic link, nor another output of the same run), and it is
written to a new file beside the target that is then renamed over it, so an
interrupted run leaves the old file whole.  A folder to keep working files
in must be new or empty, so that no file of the user's is overwritten."""
import os
import pathlib
import stat
import sys
import tempfile


def refuse(tool, message):
    sys.exit(f"{tool}: {message}")


def check_output(tool, path, others=()):
    """Exits unless `path` may be replaced by a result of this run."""
    p = pathlib.Path(path)
    try:
        mode = os.lstat(p).st_mode
    except FileNotFoundError:
        mode = None
    if mode is not None and not stat.S_ISREG(mode):
        refuse(tool, f"'{p}' is not a regular file; give another name")
    for other in others:
        q = pathlib.Path(other)
        if os.path.abspath(p) == os.path.abspath(q) or (mode is not None and q.exists() and os.path.samefile(p, q)):
            refuse(tool, f"'{p}' names another output of this run; give another name")


def replace_file(tool, path, data):
    """Writes `data` (bytes or text) to a new file beside `path`, then renames it over `path`."""
    check_output(tool, path)
    p = pathlib.Path(path)
    fd, hidden = tempfile.mkstemp(prefix=f".{p.name}.", dir=p.parent if str(p.parent) else ".")
    umask = os.umask(0)
    os.umask(umask)
    try:
        os.fchmod(fd, 0o666 & ~umask)  # as a file the run creates would be, not mkstemp's 0600
        with os.fdopen(fd, "wb") as f:
            f.write(data.encode() if isinstance(data, str) else data)
        os.replace(hidden, p)
    except BaseException:
        pathlib.Path(hidden).unlink(missing_ok=True)
        raise


def working_folder(tool, keep, prefix):
    """The folder for the run's working files: `keep` when it is new or
    empty (created if missing), else a new temporary folder."""
    if not keep:
        return pathlib.Path(tempfile.mkdtemp(prefix=prefix))
    folder = pathlib.Path(keep)
    if folder.is_symlink() or (folder.exists() and (not folder.is_dir() or any(folder.iterdir()))):
        refuse(tool, f"--keep '{folder}' must be a new or empty folder")
    folder.mkdir(parents=True, exist_ok=True)
    return folder
