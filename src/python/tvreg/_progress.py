"""What a call reports between its iterations: the caller's callback and a progress bar."""

import contextlib
import sys


class _Bar:
    """A progress bar on stderr: tqdm's when tqdm is installed, a plain line otherwise."""

    def __init__(self, name):
        self.name = name
        self.tqdm_bar = None
        self.plain = False
        try:
            from tqdm import tqdm
        except ImportError:
            tqdm = None
        self.tqdm = tqdm

    def __call__(self, done, total):
        if self.tqdm is not None:
            if self.tqdm_bar is None:
                self.tqdm_bar = self.tqdm(total=total, desc=self.name, unit="it", file=sys.stderr)
            self.tqdm_bar.update(done - self.tqdm_bar.n)
        else:
            self.plain = True
            sys.stderr.write(f"\r{self.name}: {done}/{total} iterations ({100 * done // total} %)")
            sys.stderr.flush()

    def close(self):
        if self.tqdm_bar is not None:
            self.tqdm_bar.close()
        elif self.plain:
            sys.stderr.write("\n")


@contextlib.contextmanager
def reporter(name, callback, progress):
    """The callback the core calls between iterations (None when nothing is reported):
    the caller's callback and, with progress, a bar that is closed when the call ends."""
    if callback is not None and not callable(callback):
        raise TypeError(f"callback must be callable, got {type(callback).__name__}")
    bar = _Bar(name) if progress else None
    reports = [f for f in (callback, bar) if f is not None]

    def each_report(done, total):
        for report in reports:
            report(done, total)

    try:
        yield each_report if reports else None
    finally:
        if bar is not None:
            bar.close()
