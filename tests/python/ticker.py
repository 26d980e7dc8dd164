"""A thread that wakes every 5 ms and notes its longest wait: how long the other threads of its
process were kept from running (by a call that holds the interpreter lock, say)."""
import threading
import time


class Ticker:
    def __init__(self):
        self.longest = 0.0
        self._stop = False
        self._thread = threading.Thread(target=self._tick)
        self._thread.start()

    def _tick(self):
        last = time.perf_counter()
        while not self._stop:
            time.sleep(0.005)
            now = time.perf_counter()
            self.longest = max(self.longest, now - last)
            last = now

    def measure(self, call):
        """The longest wait while `call()` runs (from a short settling before it)."""
        time.sleep(0.05)
        self.longest = 0.0
        call()
        return self.longest

    def stop(self):
        self._stop = True
        self._thread.join()
