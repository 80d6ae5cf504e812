"""What every script of the project shares, from the build's data steps to
the organiser's tools: an argument parser that refuses in one line, the one
exception for a refusal, and writing files whole. Standard library only."""

import argparse
import os
import sys
import tempfile


class Refused(Exception):
    """Why a tool does nothing: one line that names the file at fault."""


class Parser(argparse.ArgumentParser):
    """argparse, but a bad command line is one line on stderr, not usage and
    an error, so that every refusal reads alike."""

    def __init__(self, description: str, **kwargs):
        super().__init__(description=description,
                         formatter_class=argparse.RawDescriptionHelpFormatter, **kwargs)

    def error(self, message: str):
        print(f"{self.prog}: {message} (see --help)", file=sys.stderr)
        sys.exit(2)


def read_bytes(path: str, what: str = "a file", missing: str = "no such file") -> bytes:
    """A file's bytes; where it cannot be read, Refused naming the file and
    why (`what` it should be, where it is a folder; `missing` where there is
    none)."""
    try:
        with open(path, "rb") as f:
            return f.read()
    except FileNotFoundError:
        raise Refused(f"{path}: {missing}") from None
    except IsADirectoryError:
        raise Refused(f"{path}: a folder, not {what}") from None
    except OSError as error:
        raise Refused(f"{path}: cannot be read ({error.strerror})") from None


def read_text(path: str, what: str = "a file", missing: str = "no such file") -> str:
    """A UTF-8 file's text, refused as read_bytes refuses, or as not UTF-8."""
    try:
        return read_bytes(path, what, missing).decode("utf-8")
    except UnicodeDecodeError:
        raise Refused(f"{path}: not UTF-8") from None


def refuse(program: str, message: str, status: int = 1):
    """Ends a script with one line on stderr."""
    print(f"{program}: {message}", file=sys.stderr)
    sys.exit(status)


def write_all(folder: str, files: dict, mode: int = 0o644, durable: bool = False) -> None:
    """Writes each file ({name: bytes}) beside its place, then renames them
    in: a reader sees the old file or the new one, never half of one. Where a
    rename fails, the files already renamed are put back as they were (or
    removed, where there was none), so a failure leaves the old files and
    nothing new, short of a crash in the middle of the renames. `durable`
    syncs each file and its folder to the disk before returning, for a file
    that must survive a crash. Raises OSError."""
    temporaries = []
    kept = []  # (target, its old content kept aside, or None)
    try:
        os.makedirs(folder, exist_ok=True)
        for name, data in files.items():
            target = os.path.join(folder, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            handle, temporary = tempfile.mkstemp(dir=os.path.dirname(target),
                                                 prefix=f".{os.path.basename(name)}.")
            temporaries.append((temporary, target))
            with os.fdopen(handle, "wb") as f:
                f.write(data)
                if durable:
                    f.flush()
                    os.fsync(f.fileno())
            os.chmod(temporary, mode)
        for temporary, target in temporaries:
            old = None
            if os.path.lexists(target):
                old = temporary + ".old"
                os.link(target, old)
            try:
                os.replace(temporary, target)
            except BaseException:
                if old is not None:
                    os.remove(old)
                raise
            kept.append((target, old))
        if durable:
            for directory in {os.path.dirname(target) for _, target in temporaries}:
                handle = os.open(directory, os.O_RDONLY)
                try:
                    os.fsync(handle)
                finally:
                    os.close(handle)
    except BaseException:
        for target, old in reversed(kept):
            if old is None:
                os.remove(target)
            else:
                os.replace(old, target)
        for temporary, _ in temporaries:
            if os.path.exists(temporary):
                os.remove(temporary)
        raise
    for _, old in kept:
        if old is not None:
            os.remove(old)


def write_whole(path: str, data: bytes, mode: int = 0o644) -> None:
    """One file, whole or not at all."""
    write_all(os.path.dirname(os.path.abspath(path)), {os.path.basename(path): data}, mode)


def write_if_changed(path: str, data: bytes) -> None:
    """Leaves a file that already holds these bytes as it is, so that the
    build recompiles nothing after a step that changed nothing."""
    try:
        with open(path, "rb") as f:
            if f.read() == data:
                return
    except FileNotFoundError:
        pass
    write_whole(path, data)
