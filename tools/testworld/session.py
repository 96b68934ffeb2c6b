"""qorvsctl session --watch inside a test world's client namespace: commands
in, answer envelopes and pushed Views out, with bounded waits on the Views.
Shared by the lifecycle test and the demo tour."""

import json
import os
import queue
import subprocess
import threading
import urllib.parse
import time

WAIT = 30.0  # seconds any single expectation may take


class Session:
    """qorvsctl session --watch: commands in, envelopes and Views out."""

    def __init__(self, world, data_dir, qorvsctl, env=None, extra=()):
        self.world = world
        env = dict(os.environ if env is None else env)
        env.update(world["client"]["env"])
        args = ["ip", "netns", "exec", world["namespaces"]["client"], qorvsctl, "--data-dir", data_dir,
                "--api-base", world["api"]["base"], "--api-direct", world["api"]["direct"],
                "--ca-file", world["ca_file"],
                # The service double publishes the geo data files too; never the public mirror.
                "--geo-base", urllib.parse.urljoin(world["api"]["base"], "/geodata/")] + list(extra) + ["session", "--watch"]
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     text=True, env=env, bufsize=1)
        self.answers = queue.Queue()
        self.views = []
        self.cond = threading.Condition()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()
        self.err = []
        threading.Thread(target=lambda: self.err.extend(self.proc.stderr), daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            try:
                msg = json.loads(line)
            except ValueError:
                continue
            if "state" in msg:
                with self.cond:
                    self.views.append(msg["state"])
                    self.cond.notify_all()
            else:
                self.answers.put(msg)
        with self.cond:
            self.cond.notify_all()

    def call(self, name, args=None, timeout=WAIT):
        line = name + ("" if args is None else " " + json.dumps(args))
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()
        return self.answers.get(timeout=timeout)

    def latest(self):
        with self.cond:
            return self.views[-1] if self.views else {}

    def wait_view(self, pred, timeout=WAIT, since=0):
        """The first View after index `since` that satisfies pred, or None."""
        deadline = time.monotonic() + timeout
        with self.cond:
            i = since
            while True:
                while i < len(self.views):
                    if pred(self.views[i]):
                        return self.views[i]
                    i += 1
                left = deadline - time.monotonic()
                if left <= 0 or self.proc.poll() is not None:
                    return None
                self.cond.wait(left)

    def mark(self):
        with self.cond:
            return len(self.views)

    def close(self, timeout=20):
        try:
            self.proc.stdin.close()
        except OSError:
            pass
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            return None
